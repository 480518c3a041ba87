#include "platform/IdleInhibitor.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Answers Inhibit as logind does: with one end of a pipe that the caller holds while it wants
// the lock. The other end tells us when the lock is released.
class FakeLogind : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    QStringList arguments;
    int released = -1; // our end of the last pipe

    ~FakeLogind() override
    {
        if (released >= 0) {
            ::close(released);
        }
    }

    bool lockReleased() const
    {
        pollfd p{released, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN));
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode)
    {
        arguments = {what, who, why, mode};
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return {};
        }
        released = ends[0];
        QDBusUnixFileDescriptor lock(ends[1]);
        ::close(ends[1]); // the descriptor object keeps a copy
        return lock;
    }
};

} // namespace

TEST(IdleInhibitor, AsksLogindForAnIdleLockAndHandsItBack)
{
    ASSERT_FALSE(TestEnvironment::require("DBUS_SESSION_BUS_ADDRESS").isEmpty());
    QDBusConnection bus = QDBusConnection::sessionBus();
    FakeLogind logind;
    ASSERT_TRUE(
        bus.registerObject("/org/freedesktop/login1", &logind, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService("org.freedesktop.login1"));

    {
        IdleInhibitor inhibitor("Ondrel", "Recording an explicitly started dictation",
                                IdleInhibitor::Bus::session);
        ASSERT_TRUE(waitUntil([&] { return inhibitor.isHeld(); }, 5000));
        // Idle only: a suspend the user asks for is never blocked.
        EXPECT_EQ(
            logind.arguments,
            (QStringList{"idle", "Ondrel", "Recording an explicitly started dictation", "block"}));
        EXPECT_FALSE(logind.lockReleased());
    }
    EXPECT_TRUE(logind.lockReleased());

    // Released before logind answers: the lock is dropped as soon as it arrives.
    std::make_unique<IdleInhibitor>("Ondrel", "brief", IdleInhibitor::Bus::session).reset();
    ASSERT_TRUE(waitUntil([&] { return logind.arguments.value(2) == QString("brief"); }, 5000));
    QTest::qWait(100);
    EXPECT_TRUE(logind.lockReleased());

    bus.unregisterService("org.freedesktop.login1");
    bus.unregisterObject("/org/freedesktop/login1");
}

TEST(IdleInhibitor, WithoutLogindHoldsNothing)
{
    ASSERT_FALSE(TestEnvironment::require("DBUS_SESSION_BUS_ADDRESS").isEmpty());
    IdleInhibitor inhibitor("Ondrel", "nobody answers", IdleInhibitor::Bus::session);
    QTest::qWait(300);
    EXPECT_FALSE(inhibitor.isHeld());
}

#include "IdleInhibitorIntegrationTest.moc"
#include "support/Wait.h"
