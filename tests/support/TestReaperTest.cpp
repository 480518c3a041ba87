#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace {

// Also while it has ended and no one has reaped it yet.
bool running(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH);
}

// What a test leaves running, each in a session of its own as the local service leaves itself:
// one that takes a second to end on SIGTERM (as a service that writes its files out), which
// notes that it did; and one that ignores SIGTERM, which only SIGKILL ends.
constexpr const char* slowLeftover = "trap 'sleep 1; echo > \"$2\"; exit 0' TERM\n"
                                     "sleep 600 &\n"
                                     "echo $$ > \"$1\"\n"
                                     "wait\n";
constexpr const char* stubbornLeftover = "trap '' TERM\n"
                                         "echo $$ > \"$1\"\n"
                                         "exec sleep 600\n";

bool write(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

qint64 readPid(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

struct Case
{
    const char* name;
    const char* end; // how the test ends, once it has left its processes running
    const char* result;
};

// Whether ctest's report gives the case the result it expects.
bool endedAs(const QString& report, const Case& c)
{
    return report.contains(QRegularExpression(QStringLiteral("%1 \\.+ *%2").arg(c.name, c.result)));
}

// One test of its own under the reaper, in a ctest run of its own in `path` (a folder of the
// test's folder): the report, or empty when ctest did not end.
QString runUnderReaper(const QString& path, const Case& c, int timeout)
{
    const QString reaper =
        TestEnvironment::buildPath(QStringLiteral("tests/support/ondrel-test-reaper"));
    const QString name = QString::fromLatin1(c.name);
    QDir().mkpath(path);
    const QString test = QStringLiteral("for kind in slow stubborn; do\n"
                                        "    (setsid /bin/sh %1/../$kind.sh %1/$kind.pid "
                                        "%1/$kind.ended >/dev/null 2>&1 &)\n"
                                        "    while [ ! -s %1/$kind.pid ]; do sleep 0.01; done\n"
                                        "done\n"
                                        "%2\n")
                             .arg(path, QString::fromLatin1(c.end));
    const QString testFile = QStringLiteral("add_test(\"%1\" \"%2\" /bin/sh \"%3/test.sh\")\n"
                                            "set_tests_properties(\"%1\" PROPERTIES TIMEOUT %4)\n")
                                 .arg(name, reaper, path)
                                 .arg(timeout);
    if (!write(path + QStringLiteral("/test.sh"), test.toUtf8()) ||
        !write(path + QStringLiteral("/CTestTestfile.cmake"), testFile.toUtf8()))
        return {};
    QProcess ctest;
    ctest.setWorkingDirectory(path);
    ctest.start(QStandardPaths::findExecutable(QStringLiteral("ctest")),
                {QStringLiteral("--output-on-failure")});
    if (!ctest.waitForFinished(180'000)) {
        ctest.kill();
        ctest.waitForFinished();
        return {};
    }
    return QString::fromUtf8(ctest.readAllStandardOutput());
}

// Ends what a faulty reaper left: each leftover leads a process group of its own.
void killLeft(qint64 pid)
{
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
}

class TestReaper : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("ctest")).isEmpty());
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(write(dir.filePath(QStringLiteral("slow.sh")), slowLeftover));
        ASSERT_TRUE(write(dir.filePath(QStringLiteral("stubborn.sh")), stubbornLeftover));
    }

    static qint64 left(const QString& path, const char* kind)
    {
        return readPid(QStringLiteral("%1/%2.pid").arg(path, kind));
    }

    QTemporaryDir dir;
};

} // namespace

// ctest runs every test under the reaper: what the test left running ends before ctest sees the
// end of the test, whether the test passed, failed, or died of a signal (as a crash or the
// kernel's kill ends it), so that the next test starts without it. The reaper asks first, and
// what does not end within its grace it kills. Each case is judged as its ctest run ends.
TEST_F(TestReaper, WhatATestLeftRunningEndsWithIt)
{
    const Case cases[] = {
        {"passed", "exit 0", "Passed"},
        {"failed", "exit 3", "\\*\\*\\*Failed"},
        {"killed", "kill -KILL $$", "Subprocess killed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A reaper that never kills hangs to this bound, which its test meets in seconds.
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        const QString report = runUnderReaper(path, c, 20);
        const qint64 slow = left(path, "slow");
        const qint64 stubborn = left(path, "stubborn");
        EXPECT_FALSE(report.isEmpty()) << "ctest did not end";
        EXPECT_TRUE(endedAs(report, c)) << report.toStdString();
        if (slow <= 0 || stubborn <= 0) {
            ADD_FAILURE() << "the test did not leave both running";
            killLeft(slow);
            killLeft(stubborn);
            continue;
        }
        EXPECT_FALSE(running(slow)) << "running after its test ended";
        EXPECT_FALSE(running(stubborn)) << "running after its test ended";
        // Asked to end before it was killed, and given the time to.
        EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("%1/slow.ended").arg(c.name))));
        killLeft(slow);
        killLeft(stubborn);
    }
}

// At its timeout ctest kills the test's tree of processes, which the reaper's subreaper setting
// keeps what the test left in, though it left its parent and its session. The reaper itself is
// killed with them. The timeout is doubled until the test had started what it leaves before
// ctest killed it, which a loaded machine may delay by seconds.
TEST_F(TestReaper, WhatATimedOutTestLeftRunningEndsWithIt)
{
    const Case timedOut{"timedout", "exec sleep 600", "\\*\\*\\*Timeout"};
    QString report;
    QString path;
    // Each try in a folder of its own: one killed as it left a process may have left it outside
    // the tree, as ctest's walk of the tree raced its start, and is not judged.
    QStringList tries;
    for (int timeout = 2; timeout <= 32 && (path.isEmpty() || left(path, "stubborn") <= 0);
         timeout *= 2) {
        path = dir.filePath(QStringLiteral("timedout-%1").arg(timeout));
        tries.append(path);
        report = runUnderReaper(path, timedOut, timeout);
    }
    const auto killTries = qScopeGuard([&] {
        for (const QString& earlier : tries) {
            killLeft(left(earlier, "slow"));
            killLeft(left(earlier, "stubborn"));
        }
    });
    const qint64 slow = left(path, "slow");
    const qint64 stubborn = left(path, "stubborn");
    ASSERT_GT(slow, 0) << "the test left nothing running";
    ASSERT_GT(stubborn, 0) << "the test left nothing running";
    EXPECT_TRUE(endedAs(report, timedOut)) << report.toStdString();
    // The kill reaches them as ctest sees the test end; only a hang reaches this bound.
    EXPECT_TRUE(waitUntil([&] { return !running(slow) && !running(stubborn); }, 60'000));
}
