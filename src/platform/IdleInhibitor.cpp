/*
 * Takes a logind lock against idle sleep through an asynchronous D-Bus call and gives it up on
 * destruction. The constructor only sends the request; the answer arrives later and is stored in a
 * State that the object and the reply handler share. That sharing lets the object die before the
 * answer comes, and the released flag tells the handler not to keep a lock nobody wants.
 */
#include "platform/IdleInhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcInhibitor, "ondrel.inhibitor")

struct IdleInhibitor::State
{
    bool released = false;
    // Holding the descriptor holds the lock; closing it releases the lock.
    QDBusUnixFileDescriptor lock;
};

IdleInhibitor::IdleInhibitor(const QString& who, const QString& why, Bus bus)
    : m_state(std::make_shared<State>())
{
    QDBusConnection connection =
        bus == Bus::system ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
    if (!connection.isConnected()) {
        qCInfo(lcInhibitor) << "no bus for logind: idle sleep is not inhibited";
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << who << why << QStringLiteral("block");
    auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(call));
    // The lambda captures the shared state, not this, because the inhibitor may already be gone
    // when the answer arrives.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [state = m_state](QDBusPendingCallWatcher* finished) {
                         // The watcher has no parent, so it must delete itself, on the error path
                         // too.
                         finished->deleteLater();
                         const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
                         if (reply.isError()) {
                             qCInfo(lcInhibitor)
                                 << "idle sleep not inhibited:" << reply.error().message();
                             return;
                         }
                         if (!state->released) {
                             state->lock = reply.value();
                         }
                     });
}

IdleInhibitor::~IdleInhibitor()
{
    // Set for an answer still under way: the handler then leaves lock empty.
    m_state->released = true;
    m_state->lock = QDBusUnixFileDescriptor();
}

bool IdleInhibitor::isHeld() const
{
    // Stays false until the answer has been handled, so a check right after construction gives
    // false.
    return m_state->lock.isValid();
}
