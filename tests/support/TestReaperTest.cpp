#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace {

bool running(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH);
}

} // namespace

// ctest runs every test under the reaper: a process the test left in a session of its own, as
// the local service leaves itself, ends with the test, whether the test passed, failed, or was
// killed by ctest at its timeout. Only a hang of the first two reaches their timeout; the third's
// is doubled until its test had started what it leaves before ctest killed it, which a loaded
// machine may delay by seconds.
TEST(TestReaper, WhatATestLeftRunningEndsWithIt)
{
    const QString ctest = QStandardPaths::findExecutable(QStringLiteral("ctest"));
    ASSERT_FALSE(ctest.isEmpty());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString reaper =
        TestEnvironment::buildPath(QStringLiteral("tests/support/ondrel-test-reaper"));
    struct Case
    {
        const char* name;
        const char* end; // how the test ends, once it has left its process running
        const char* result;
        int timeout; // seconds
    };
    Case cases[] = {
        {"passed", "exit 0", "Passed", 60},
        {"failed", "exit 3", "Failed", 60},
        {"killed", "exec sleep 600", "Timeout", 2},
    };
    const auto leftBy = [&](const Case& c) {
        QFile pid(dir.filePath(QString::fromLatin1(c.name) + ".pid"));
        return pid.open(QIODevice::ReadOnly) ? pid.readAll().trimmed().toLongLong() : 0;
    };
    // Runs the cases not yet run to the end; their reports.
    QMap<QString, QString> reports;
    const auto run = [&] {
        QByteArray tests;
        for (const Case& c : cases) {
            if (leftBy(c) > 0)
                continue;
            // The left process writes its own pid, then sleeps.
            const QString left = dir.filePath(QString::fromLatin1(c.name) + ".pid");
            tests += QStringLiteral("add_test(%1 \"%2\" /bin/sh -c \"(setsid /bin/sh -c 'echo $$ > "
                                    "%3; exec sleep 600' >/dev/null 2>&1 &); while [ ! -s %3 ]; do "
                                    "sleep 0.01; done; %4\")\n"
                                    "set_tests_properties(%1 PROPERTIES TIMEOUT %5)\n")
                         .arg(QString::fromLatin1(c.name), reaper, left, QString::fromLatin1(c.end))
                         .arg(c.timeout)
                         .toUtf8();
        }
        QFile file(dir.filePath("CTestTestfile.cmake"));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(tests);
        file.close();
        QProcess ctestRun;
        ctestRun.setWorkingDirectory(dir.path());
        ctestRun.start(ctest, {QStringLiteral("--output-on-failure")});
        if (!ctestRun.waitForFinished(180'000))
            return false;
        const QString report = QString::fromUtf8(ctestRun.readAllStandardOutput());
        for (const Case& c : cases)
            if (!reports.contains(QString::fromLatin1(c.name)) && leftBy(c) > 0)
                reports.insert(QString::fromLatin1(c.name), report);
        return true;
    };
    Case& killed = cases[2];
    ASSERT_TRUE(run());
    while (leftBy(killed) <= 0 && killed.timeout < 32) {
        killed.timeout *= 2;
        ASSERT_TRUE(run());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 left = leftBy(c);
        ASSERT_GT(left, 0) << "the test left nothing running";
        const QString report = reports.value(QString::fromLatin1(c.name));
        EXPECT_TRUE(report.contains(
            QRegularExpression(QStringLiteral("%1 \\.+ *(\\*\\*\\*)?%2").arg(c.name, c.result))))
            << report.toStdString();
        // Ended before ctest saw the end of the test, but for the kill of a test by ctest, whose
        // tree ends as the signal reaches it; only a hang reaches the bound of that wait.
        if (&c == &killed)
            EXPECT_TRUE(waitUntil([&] { return !running(left); }, 60'000));
        else
            EXPECT_FALSE(running(left));
        if (running(left)) {
            ::kill(pid_t(left), SIGKILL);
        }
    }
}
