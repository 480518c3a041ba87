#pragma once

#include "desktop/HotKeyError.h"
#include "records/DictationShortcut.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class GlobalHotKeys;
class KeyMonitor;
struct KeyPress;

// Turns one shortcut into a system-wide one, and also catches it when it is pressed in one of
// the program's own windows (where the system-wide grab does not fire). Each press ends in one
// call of `onPressed` on the main thread; holding the keys is one press.
class HotKeyManager
{
public:
    // "KLVN", first character in the most significant byte; the same for every manager.
    static constexpr quint32 signature =
        (quint32('K') << 24) | (quint32('L') << 16) | (quint32('V') << 8) | quint32('N');

    // hotKeyID: 1 for dictation, 2 for recording notes. The arguments decide the trace line.
    HotKeyManager(quint32 hotKeyID, GlobalHotKeys& hotKeys, KeyMonitor& keyMonitor,
                  QStringList arguments);
    ~HotKeyManager();
    HotKeyManager(const HotKeyManager&) = delete;
    HotKeyManager& operator=(const HotKeyManager&) = delete;

    // Makes the shortcut this manager's global one ("register" is a C++ keyword). Registering
    // the shortcut already held does nothing. Throws HotKeyError::unavailable when the shortcut
    // cannot be had; the previous one is then already given up.
    void registerShortcut(const DictationShortcut& shortcut);

    quint32 hotKeyID() const { return m_hotKeyID; }
    const std::optional<DictationShortcut>& registeredShortcut() const
    {
        return m_registeredShortcut;
    }
    bool hasLocalMonitor() const { return m_localMonitor.has_value(); }

    std::function<void()> onPressed;

private:
    void installHandler();
    void installLocalMonitor();
    bool handleLocalKey(const KeyPress& press);

    quint32 m_hotKeyID;
    GlobalHotKeys& m_hotKeys;
    KeyMonitor& m_keyMonitor;
    QStringList m_arguments;
    bool m_hotKeyRegistered = false;
    std::optional<DictationShortcut> m_registeredShortcut;
    std::optional<int> m_handler;
    std::optional<int> m_localMonitor;
    // Pending presses hold it weakly, so a press queued before the manager went away is dropped.
    std::shared_ptr<HotKeyManager*> m_self;
};
