#include "platform/AccessibilityStatus.h"

#include "support/HeldAccessibilityLauncher.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

// Flips the session's switch as another program would, waiting for the launcher's answer.
bool setSessionAccessibility(bool enabled)
{
    QDBusMessage set = QDBusMessage::createMethodCall(
        QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    set << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled")
        << QVariant::fromValue(QDBusVariant(enabled));
    return QDBusConnection::sessionBus().call(set).type() == QDBusMessage::ReplyMessage;
}

// The other tests of this run expect accessibility on, whatever happens here.
struct SwitchedOnAfterwards
{
    ~SwitchedOnAfterwards() { setSessionAccessibility(true); }
};

TEST(AccessibilityStatus, FollowsTheSessionSwitchWithoutWaiting)
{
    ASSERT_FALSE(TestEnvironment::require("DBUS_SESSION_BUS_ADDRESS").isEmpty());
    SwitchedOnAfterwards restore;
    ASSERT_TRUE(setSessionAccessibility(true));

    AccessibilityStatus status;
    int changes = 0;
    QObject::connect(&status, &AccessibilityStatus::changed, [&] { ++changes; });
    // Nothing has been answered before the event loop runs.
    EXPECT_FALSE(status.isEnabled());
    ASSERT_TRUE(waitUntil([&] { return status.isEnabled(); }));
    EXPECT_EQ(changes, 1);

    // Answers that repeat the value change nothing. Asked before the switch below, they can
    // still be handed to us after its announcement: they must not undo it. Many of them make
    // that order likely.
    for (int i = 0; i < 50; ++i)
        status.refresh();
    ASSERT_TRUE(setSessionAccessibility(false));
    ASSERT_TRUE(waitUntil([&] { return !status.isEnabled(); }));
    EXPECT_EQ(changes, 2);

    status.requestEnable();
    ASSERT_TRUE(waitUntil([&] { return status.isEnabled(); }));
    EXPECT_EQ(changes, 3);
}

TEST(AccessibilityStatus, AReadAskedBeforeAnAnnouncementDoesNotUndoIt)
{
    SwitchedOnAfterwards restore;
    ASSERT_TRUE(setSessionAccessibility(true));
    AccessibilityStatus status;
    ASSERT_TRUE(waitUntil([&] { return status.isEnabled(); }));

    // The launcher's announcement that the switch went off overtakes the answer to a read
    // asked before it, as it can on a loaded machine.
    status.refresh();
    const QVariantMap off{{QStringLiteral("IsEnabled"), false}};
    ASSERT_TRUE(QMetaObject::invokeMethod(&status, "onPropertiesChanged",
                                          Q_ARG(QString, QStringLiteral("org.a11y.Status")),
                                          Q_ARG(QVariantMap, off), Q_ARG(QStringList, {})));
    ASSERT_FALSE(status.isEnabled());

    // A read of our own, asked after that one, is answered after it.
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    QDBusPendingCallWatcher later(QDBusConnection::sessionBus().asyncCall(get));
    bool handed = false;
    QObject::connect(&later, &QDBusPendingCallWatcher::finished, [&] { handed = true; });
    ASSERT_TRUE(waitUntil([&] { return handed; }));
    EXPECT_FALSE(status.isEnabled()) << "the older answer undid the announcement";
}

// Just after a start the launcher's first answer may be slow to come: a wait for it ends with
// the answer, and, when none comes, after its bound with the value still unknown.
TEST(AccessibilityStatus, AWaitForTheFirstAnswerEndsWithItOrAtItsBound)
{
    SwitchedOnAfterwards restore;
    ASSERT_TRUE(setSessionAccessibility(true));
    const auto waitFor = [](AccessibilityStatus& status, bool& done) -> QCoro::Task<void> {
        co_await status.waitUntilKnown();
        done = true;
    };

    {
        HeldAccessibilityLauncher held;
        ASSERT_TRUE(held.isHeld());
        AccessibilityStatus status;
        bool done = false;
        QCoro::Task<void> waiting = waitFor(status, done);
        // While the launcher is held, the wait goes on: it does not take "no answer" for off.
        QElapsedTimer held300;
        held300.start();
        while (held300.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_FALSE(done);
        EXPECT_FALSE(status.isKnown());
        ASSERT_TRUE(held.release());
        ASSERT_TRUE(waitUntil([&] { return done; }, 10000));
        EXPECT_TRUE(status.isKnown());
        EXPECT_TRUE(status.isEnabled());
    }
    {
        HeldAccessibilityLauncher held;
        ASSERT_TRUE(held.isHeld());
        AccessibilityStatus status;
        bool done = false;
        QCoro::Task<void> waiting = waitFor(status, done);
        // Never answered while held: the wait still ends, without a value.
        ASSERT_TRUE(waitUntil([&] { return done; }, 10000));
        EXPECT_FALSE(status.isKnown());
        EXPECT_FALSE(status.isEnabled());
        ASSERT_TRUE(held.release());
        ASSERT_TRUE(waitUntil([&] { return status.isEnabled(); }));
    }
}

} // namespace
