#pragma once

#include <QtGlobal>

#include <functional>
#include <optional>

// System-wide shortcuts. A registration is named by a (signature, identifier) pair; a press of a
// registered shortcut goes to the installed handlers in the order they were added until one of
// them takes it. Key codes and modifiers are those of stored shortcuts (platform/KeyCodes.h).
// Everything runs on the main thread; handlers are called from the event loop.
class GlobalHotKeys
{
public:
    struct HotKeyId
    {
        quint32 signature = 0;
        quint32 id = 0;
        friend bool operator==(const HotKeyId&, const HotKeyId&) = default;
    };
    // Returns true when it handled the press; false passes it on to the next handler.
    using Handler = std::function<bool(HotKeyId)>;

    virtual ~GlobalHotKeys() = default;

    // A token for removeHandler; none when presses cannot be delivered at all.
    virtual std::optional<int> addHandler(Handler handler) = 0;
    virtual void removeHandler(int token) = 0;

    // False when the key has no place on this keyboard or another program holds the shortcut.
    virtual bool registerHotKey(HotKeyId id, quint32 keyCode, quint32 carbonModifiers) = 0;
    virtual void unregisterHotKey(HotKeyId id) = 0;
};
