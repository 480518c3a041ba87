/*
 * Subscribes over D-Bus to logind's PrepareForSleep and passes on only its waking half as
 * `resumed`. A subscription that fails is logged at info level and leaves the object idle rather
 * than throwing.
 */
#include "platform/SleepWatcher.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSleep, "ondrel.sleep")

namespace {

const QString service = QStringLiteral("org.freedesktop.login1");
const QString path = QStringLiteral("/org/freedesktop/login1");
const QString interface = QStringLiteral("org.freedesktop.login1.Manager");
const QString signalName = QStringLiteral("PrepareForSleep");
const char* const slot = SLOT(onPrepareForSleep(bool));

} // namespace

SleepWatcher::SleepWatcher(QObject* parent)
    : SleepWatcher(QDBusConnection::systemBus(), parent)
{}

SleepWatcher::SleepWatcher(const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
{
    if (!bus.isConnected()) {
        qCInfo(lcSleep) << "no system bus: waking from sleep goes unnoticed";
        return;
    }
    auto connection = std::make_unique<QDBusConnection>(bus);
    // Only logind's own signal counts: on the system bus nobody else can own its name.
    if (!connection->connect(service, path, interface, signalName, this, slot)) {
        qCInfo(lcSleep) << "cannot follow logind's sleep signal:"
                        << connection->lastError().message();
        return;
    }
    // Kept only once the subscription stands, so a null `m_bus` tells the destructor that there is
    // nothing to undo.
    m_bus = std::move(connection);
}

SleepWatcher::~SleepWatcher()
{
    if (m_bus)
        m_bus->disconnect(service, path, interface, signalName, this, slot);
}

void SleepWatcher::onPrepareForSleep(bool goingToSleep)
{
    // logind sends the signal twice per sleep: true just before it, false after waking. Only the
    // second matters here.
    if (!goingToSleep)
        emit resumed();
}
