#include "platform/SleepWatcher.h"

#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

void announceSleep(QDBusConnection& from, bool goingToSleep)
{
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("PrepareForSleep"));
    signal << goingToSleep;
    from.send(signal);
}

// A round trip through the bus daemon from each connection: everything sent before has been
// routed, and whatever reached the watcher's connection is delivered by the following turn.
void settle(const QList<QDBusConnection>& connections)
{
    for (const QDBusConnection& connection : connections) {
        const QDBusMessage ping = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
        connection.call(ping);
    }
    QCoreApplication::processEvents();
}

TEST(SleepWatcher, ReportsWakingUpAnnouncedByLogindOnly)
{
    ASSERT_FALSE(TestEnvironment::require("DBUS_SESSION_BUS_ADDRESS").isEmpty());
    QDBusConnection logind =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-logind"));
    QDBusConnection impostor =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("impostor"));
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

    SleepWatcher watcher(QDBusConnection::sessionBus());
    int resumed = 0;
    QObject::connect(&watcher, &SleepWatcher::resumed, [&] { ++resumed; });

    // Until the watcher's subscription has reached the bus, announcements can pass it by.
    QElapsedTimer sinceLast;
    ASSERT_TRUE(waitUntil([&] {
        if (!sinceLast.isValid() || sinceLast.elapsed() > 200) {
            announceSleep(logind, false);
            sinceLast.start();
        }
        return resumed > 0;
    }));
    settle({logind, QDBusConnection::sessionBus()});
    resumed = 0;

    // Going to sleep is no waking up, and only logind speaks for logind.
    announceSleep(logind, true);
    announceSleep(impostor, false);
    settle({logind, impostor, QDBusConnection::sessionBus()});
    EXPECT_EQ(resumed, 0);

    announceSleep(logind, false);
    EXPECT_TRUE(waitUntil([&] { return resumed == 1; }));

    logind.unregisterService(QStringLiteral("org.freedesktop.login1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
}

TEST(SleepWatcher, WithoutABusStaysQuiet)
{
    SleepWatcher watcher(QDBusConnection(QStringLiteral("never-connected")));
    int resumed = 0;
    QObject::connect(&watcher, &SleepWatcher::resumed, [&] { ++resumed; });
    QCoreApplication::processEvents();
    EXPECT_EQ(resumed, 0);
}

} // namespace
