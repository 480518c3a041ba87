#include "TargetProcess.h"

#include "platform/AtSpiAccessibility.h"
#include "support/TestEnvironment.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

bool mapsLibrary(qint64 pid, const QByteArray& library)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
}

} // namespace

// Restarting an application that stays out of accessibility brings it in only where its toolkit
// takes part: GTK and Qt do (Chromium's case is in the browser road test), Xaw never does.
TEST(ApplicationToolkit, a_restart_brings_in_gtk_and_qt_applications_and_never_xmessage)
{
    TestEnvironment::require("DISPLAY");
    AtSpiAccessibility accessibility;

    TargetProcess qt(QStringLiteral(ONDREL_TARGET_APP), {});
    ASSERT_TRUE(qt.waitReady());
    EXPECT_TRUE(accessibility.joinsOnceRestarted(qt.pid));
    TargetProcess gtk(QStringLiteral("/usr/bin/python3"), {QStringLiteral(ONDREL_GTK_TARGET)});
    ASSERT_TRUE(gtk.waitReady());
    EXPECT_TRUE(accessibility.joinsOnceRestarted(gtk.pid));

    QProcess xmessage;
    xmessage.start(QStringLiteral("/usr/bin/xmessage"), {QStringLiteral("No fields here.")});
    ASSERT_TRUE(xmessage.waitForStarted());
    const qint64 pid = xmessage.processId();
    // Its toolkit is loaded, so nothing more will be.
    ASSERT_TRUE(waitUntil([&] { return mapsLibrary(pid, "/libXaw"); }));
    EXPECT_FALSE(accessibility.joinsOnceRestarted(qint32(pid)));
    xmessage.kill();
    ASSERT_TRUE(xmessage.waitForFinished(5000));
    // A process that has ended tells nothing.
    EXPECT_FALSE(accessibility.joinsOnceRestarted(qint32(pid)));
}
