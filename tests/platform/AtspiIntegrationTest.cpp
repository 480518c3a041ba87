// GLib's headers come before Qt's, whose "signals" keyword would break them.
#include "GLibHandles.h"
#include <atspi/atspi.h>

#include "support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QThread>
#include <QWidget>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

class AtspiIntegrationTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // 0 on the first call, 1 when already done: both leave the library ready.
        initResult = atspi_init();
    }
    void SetUp() override
    {
        if (TestEnvironment::require("DBUS_SESSION_BUS_ADDRESS").isEmpty())
            GTEST_SKIP_("no session bus"); // stops the test body; the failure is already recorded
    }

    static inline int initResult = -1;
};

TEST_F(AtspiIntegrationTest, AccessibilityIsSwitchedOnForTheSession)
{
    QDBusInterface properties("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                              QDBusConnection::sessionBus());
    const QDBusReply<QDBusVariant> enabled =
        properties.call("Get", QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"));
    ASSERT_TRUE(enabled.isValid()) << enabled.error().message().toStdString();
    EXPECT_EQ(enabled.value().variant(), QVariant(true));

    QDBusInterface bus("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                       QDBusConnection::sessionBus());
    const QDBusReply<QString> address = bus.call("GetAddress");
    ASSERT_TRUE(address.isValid()) << address.error().message().toStdString();
    EXPECT_TRUE(address.value().startsWith("unix:")) << address.value().toStdString();
}

TEST_F(AtspiIntegrationTest, RegistryAnswersForTheDesktop)
{
    ASSERT_GE(initResult, 0) << "atspi_init failed";
    const GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    ASSERT_TRUE(desktop) << "no desktop object";

    GError* error = nullptr;
    const GText name(atspi_accessible_get_name(desktop.get(), &error));
    EXPECT_EQ(takeError(error), "");
    EXPECT_STREQ(name.get(), "main");
    const int children = atspi_accessible_get_child_count(desktop.get(), &error);
    EXPECT_EQ(takeError(error), "");
    EXPECT_GE(children, 0);
}

// What the desktop layer relies on: a Qt application with accessibility on shows up among the
// registry's applications. Only the bus is asked for its process id, since a call into this
// application's own objects would wait on the event loop that this test holds.
TEST_F(AtspiIntegrationTest, QtApplicationJoinsTheRegistry)
{
    QWidget window;
    window.setWindowTitle("accessible window");
    window.show();
    const auto registered = [] {
        const GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
        GError* error = nullptr;
        const int children = atspi_accessible_get_child_count(desktop.get(), &error);
        takeError(error);
        for (int i = 0; i < children; ++i) {
            const GObjectPtr<AtspiAccessible> app(
                atspi_accessible_get_child_at_index(desktop.get(), i, &error));
            takeError(error);
            const guint pid = app ? atspi_accessible_get_process_id(app.get(), &error) : 0;
            takeError(error);
            if (pid == guint(getpid()))
                return true;
        }
        return false;
    };
    const QDeadlineTimer deadline(5000);
    bool found = false;
    while (!(found = registered()) && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    EXPECT_TRUE(found);
}

} // namespace
