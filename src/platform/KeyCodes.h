#pragma once

#include <QtGlobal>

#include <optional>

// Stored shortcuts keep the virtual key codes of a US keyboard's key positions and the four
// modifier bits below, so a shortcut file moves between machines unchanged. The X11 side speaks
// keysyms and modifier masks; these tables translate at that boundary.
namespace KeyCodes {

inline constexpr quint32 commandMask = 0x100;
inline constexpr quint32 shiftMask = 0x200;
inline constexpr quint32 optionMask = 0x800;
inline constexpr quint32 controlMask = 0x1000;

// The keysym of the key at that position; none for a code outside the table.
std::optional<quint32> keysymForKeyCode(quint32 keyCode);
// The key code whose key produces that keysym (letters in either case); none when unknown.
std::optional<quint16> keyCodeForKeysym(quint32 keysym);
// The key code for a Qt::Key value (used where no keysym is at hand); none when unknown.
std::optional<quint16> keyCodeForQtKey(int qtKey);

} // namespace KeyCodes
