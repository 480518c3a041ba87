#include "platform/AccessibilityStatus.h"

#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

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

    // Answers that repeat the value change nothing. They come before the switch below: the
    // launcher answers our requests in order.
    status.refresh();
    status.refresh();
    ASSERT_TRUE(setSessionAccessibility(false));
    ASSERT_TRUE(waitUntil([&] { return !status.isEnabled(); }));
    EXPECT_EQ(changes, 2);

    status.requestEnable();
    ASSERT_TRUE(waitUntil([&] { return status.isEnabled(); }));
    EXPECT_EQ(changes, 3);
}

} // namespace
