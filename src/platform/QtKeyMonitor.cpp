/*
 * Reports key presses inside the application to registered monitors, which may swallow them. One
 * event filter, shared by all monitors, sits on the application only while at least one is
 * registered. It turns each press into a KeyPress with a key code, modifier mask and label, then
 * offers it to the monitors in the order they were added until one returns true.
 */
#include "platform/KeyCodes.h"
#include "platform/KeyMonitor.h"

#include <QCoreApplication>
#include <QKeyEvent>

#include "platform/X11Support.h"

#include <vector>

namespace {

// The keysym of the key without Shift, Caps Lock or a second group, so that Shift+1 is still the
// 1 key; zero off X11 (the offscreen platform of widget tests).
quint32 baseKeysym(const QKeyEvent& event)
{
    return event.nativeScanCode() == 0 ? 0 : X11::baseKeysym(event.nativeScanCode());
}

// A shortcut label wants the key's own character.
QString keyText(quint32 keysym, int qtKey)
{
    // In these two printable ranges a keysym equals its Latin-1 character, so 0x61 gives "a".
    // Others, such as Escape at 0xff1b, give an empty label.
    if ((keysym >= 0x20 && keysym < 0x7f) || (keysym >= 0xa0 && keysym <= 0xff))
        return QString(QChar(char16_t(keysym)));
    // Without a keysym the Qt key stands in. Qt names letters by their capitals, so 0x41 is
    // lowered to "a".
    if (keysym == 0 && qtKey >= 0x20 && qtKey < 0x7f)
        return QString(QChar(char16_t(qtKey))).toLower();
    return {};
}

} // namespace

class QtKeyMonitor::Filter final : public QObject
{
public:
    std::vector<std::pair<int, Monitor>> monitors;
    int nextToken = 1;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress || monitors.empty())
            return QObject::eventFilter(watched, event);
        auto* keyEvent = static_cast<QKeyEvent*>(event);
        const quint32 keysym = baseKeysym(*keyEvent);
        std::optional<quint16> keyCode;
        if (keysym != 0)
            keyCode = KeyCodes::keyCodeForKeysym(keysym);
        // Qt's key is the fallback when there is no keysym or it maps to no key code. If that
        // fails too, the press goes on unseen by the monitors.
        if (!keyCode)
            keyCode = KeyCodes::keyCodeForQtKey(keyEvent->key());
        if (!keyCode)
            return false;
        KeyPress press;
        press.keyCode = *keyCode;
        const Qt::KeyboardModifiers mods = keyEvent->modifiers();
        // Qt names the physical Control key ControlModifier and Super MetaModifier on Linux.
        if (mods & Qt::ControlModifier)
            press.carbonModifiers |= KeyCodes::controlMask;
        if (mods & Qt::AltModifier)
            press.carbonModifiers |= KeyCodes::optionMask;
        if (mods & Qt::ShiftModifier)
            press.carbonModifiers |= KeyCodes::shiftMask;
        if (mods & Qt::MetaModifier)
            press.carbonModifiers |= KeyCodes::commandMask;
        // Qt's own modifier flags do not include Caps Lock, so it is read from the native state.
        press.capsLock = (keyEvent->nativeModifiers() & 0x2) != 0;
        press.characters = keyText(keysym, keyEvent->key());
        press.isAutoRepeat = keyEvent->isAutoRepeat();
        // A monitor may add or remove monitors while it runs, which would invalidate iteration
        // over the live vector. Such changes take effect from the next press.
        const auto current = monitors;
        for (const auto& [token, monitor] : current)
            if (monitor && monitor(press))
                return true;
        return false;
    }
};

QtKeyMonitor::QtKeyMonitor()
    : m_filter(new Filter)
{}

QtKeyMonitor::~QtKeyMonitor()
{
    delete m_filter;
}

std::optional<int> QtKeyMonitor::addMonitor(Monitor monitor)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return std::nullopt;
    // Installed with the first monitor only; removeMonitor takes the filter off again with the
    // last. Without an application no token is given out.
    if (m_filter->monitors.empty())
        app->installEventFilter(m_filter);
    const int token = m_filter->nextToken++;
    m_filter->monitors.emplace_back(token, std::move(monitor));
    return token;
}

void QtKeyMonitor::removeMonitor(int token)
{
    // Tokens are not reused, so an old or unknown one removes nothing.
    std::erase_if(m_filter->monitors, [token](const auto& entry) { return entry.first == token; });
    if (m_filter->monitors.empty())
        if (auto* app = QCoreApplication::instance())
            app->removeEventFilter(m_filter);
}
