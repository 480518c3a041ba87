/*
 * Holds one global shortcut and brings its presses, from the global handler or the local key
 * monitor, to onPressed. registerShortcut installs the handler, swaps the registration and then
 * adds the monitor; handler and monitor are installed once and stay until destruction. Their
 * callbacks reach the manager through a weak pointer to m_self.
 */
#include "desktop/HotKeyManager.h"

#include "platform/GlobalHotKeys.h"
#include "platform/KeyCodes.h"
#include "platform/KeyMonitor.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>

namespace {

DictationShortcut::ModifierFlags flagsOf(const KeyPress& press)
{
    using Flag = DictationShortcut::ModifierFlag;
    DictationShortcut::ModifierFlags flags;
    if (press.carbonModifiers & KeyCodes::commandMask)
        flags |= Flag::command;
    if (press.carbonModifiers & KeyCodes::shiftMask)
        flags |= Flag::shift;
    if (press.carbonModifiers & KeyCodes::optionMask)
        flags |= Flag::option;
    if (press.carbonModifiers & KeyCodes::controlMask)
        flags |= Flag::control;
    if (press.capsLock)
        flags |= Flag::capsLock;
    return flags;
}

} // namespace

HotKeyManager::HotKeyManager(quint32 hotKeyID, GlobalHotKeys& hotKeys, KeyMonitor& keyMonitor,
                             QStringList arguments)
    : m_hotKeyID(hotKeyID)
    , m_hotKeys(hotKeys)
    , m_keyMonitor(keyMonitor)
    , m_arguments(std::move(arguments))
    , m_self(std::make_shared<HotKeyManager*>(this))
{}

HotKeyManager::~HotKeyManager()
{
    if (m_hotKeyRegistered)
        m_hotKeys.unregisterHotKey({signature, m_hotKeyID});
    if (m_handler)
        m_hotKeys.removeHandler(*m_handler);
    if (m_localMonitor)
        m_keyMonitor.removeMonitor(*m_localMonitor);
}

void HotKeyManager::registerShortcut(const DictationShortcut& shortcut)
{
    // Comes first, so that a failure to install the handler throws before the shortcut already
    // held is given up.
    installHandler();
    if (m_hotKeyRegistered) {
        if (m_registeredShortcut && *m_registeredShortcut == shortcut)
            return;
        // Old and new shortcut share one identifier, so the old one is released first. The state
        // is cleared as well, so a throw below leaves no shortcut recorded.
        m_hotKeys.unregisterHotKey({signature, m_hotKeyID});
        m_hotKeyRegistered = false;
        m_registeredShortcut.reset();
    }
    if (!m_hotKeys.registerHotKey({signature, m_hotKeyID}, shortcut.keyCode,
                                  shortcut.carbonModifiers))
        throw HotKeyError::unavailable();
    m_hotKeyRegistered = true;
    m_registeredShortcut = shortcut;
    installLocalMonitor();
    if (m_arguments.contains(QStringLiteral("--qa-hotkey-log"))) {
        const QByteArray line = "qa registered shortcut=" + shortcut.displayName().toUtf8() + "\n";
        std::fputs(line.constData(), stderr);
        std::fflush(stderr);
    }
}

void HotKeyManager::installHandler()
{
    if (m_handler)
        return;
    std::weak_ptr<HotKeyManager*> weak = m_self;
    m_handler = m_hotKeys.addHandler([weak](GlobalHotKeys::HotKeyId id) {
        auto self = weak.lock();
        // The signature is common to all managers; the number tells whose press it is.
        if (!self || id.signature != signature || id.id != (*self)->m_hotKeyID)
            return false;
        // Never inside the event filter that saw the key: on the next turn of the event loop.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak] {
                // Locked again because the manager may be destroyed between queueing and running.
                if (auto self = weak.lock(); self && (*self)->onPressed)
                    (*self)->onPressed();
            },
            Qt::QueuedConnection);
        return true;
    });
    if (!m_handler)
        throw HotKeyError::unavailable();
}

void HotKeyManager::installLocalMonitor()
{
    // One monitor serves every later shortcut, because handleLocalKey compares with the current
    // one.
    if (m_localMonitor)
        return;
    std::weak_ptr<HotKeyManager*> weak = m_self;
    m_localMonitor = m_keyMonitor.addMonitor([weak](const KeyPress& press) {
        auto self = weak.lock();
        return self && (*self)->handleLocalKey(press);
    });
}

bool HotKeyManager::handleLocalKey(const KeyPress& press)
{
    // The monitor stays after a failed change of shortcut, when there is nothing to match.
    if (!m_registeredShortcut)
        return false;
    const std::optional<QString> characters =
        press.characters.isEmpty() ? std::nullopt : std::optional(press.characters);
    const auto captured =
        DictationShortcut::capture(press.keyCode, flagsOf(press), characters).shortcut();
    // Only key code and modifiers decide the match, not the characters typed.
    if (!captured || captured->keyCode != m_registeredShortcut->keyCode ||
        captured->carbonModifiers != m_registeredShortcut->carbonModifiers)
        return false;
    // A repeat calls nothing but still returns true like the first press, so holding the keys
    // counts once.
    if (!press.isAutoRepeat && onPressed)
        onPressed();
    return true;
}
