#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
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
// killed by ctest at its timeout.
TEST(TestReaper, WhatATestLeftRunningEndsWithIt)
{
    const QString ctest = QStandardPaths::findExecutable(QStringLiteral("ctest"));
    ASSERT_FALSE(ctest.isEmpty());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString reaper =
        TestEnvironment::buildPath(QStringLiteral("tests/support/ondrel-test-reaper"));
    const struct
    {
        const char* name;
        const char* end; // how the test ends, once it has left its process running
        const char* result;
    } cases[] = {
        {"passed", "exit 0", "Passed"},
        {"failed", "exit 3", "Failed"},
        {"killed", "exec sleep 600", "Timeout"},
    };
    QByteArray tests;
    for (const auto& c : cases) {
        // The left process writes its own pid, then sleeps.
        const QString left = dir.filePath(QString::fromLatin1(c.name) + ".pid");
        tests += QStringLiteral("add_test(%1 \"%2\" /bin/sh -c \"(setsid /bin/sh -c 'echo $$ > %3; "
                                "exec sleep 600' >/dev/null 2>&1 &); while [ ! -s %3 ]; do sleep "
                                "0.01; done; %4\")\n"
                                "set_tests_properties(%1 PROPERTIES TIMEOUT 2)\n")
                     .arg(QString::fromLatin1(c.name), reaper, left, QString::fromLatin1(c.end))
                     .toUtf8();
    }
    QFile file(dir.filePath("CTestTestfile.cmake"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(tests);
    file.close();

    QProcess run;
    run.setWorkingDirectory(dir.path());
    run.start(ctest, {QStringLiteral("--output-on-failure")});
    ASSERT_TRUE(run.waitForFinished(60'000));
    const QString report = QString::fromUtf8(run.readAllStandardOutput());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(report.contains(
            QRegularExpression(QStringLiteral("%1 \\.+ *(\\*\\*\\*)?%2").arg(c.name, c.result))))
            << report.toStdString();
        QFile pid(dir.filePath(QString::fromLatin1(c.name) + ".pid"));
        ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
        const qint64 left = pid.readAll().trimmed().toLongLong();
        EXPECT_TRUE(waitUntil([&] { return !running(left); }, 5'000));
        if (running(left)) {
            ::kill(pid_t(left), SIGKILL);
        }
    }
}
