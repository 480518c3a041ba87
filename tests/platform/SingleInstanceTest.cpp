#include "platform/SingleInstanceCoordinator.h"

#include "platform/PathBytes.h"
#include "support/FileChecks.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// One started copy and the lines it has printed.
class Copy
{
public:
    Copy(const QString& program, const QStringList& arguments,
         const QProcessEnvironment& environment)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
    }
    ~Copy()
    {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process.processId()), SIGKILL);
            m_process.waitForFinished(5000);
        }
    }

    QStringList lines()
    {
        m_output += m_process.readAllStandardOutput();
        return QString::fromUtf8(m_output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The bounds are for a hang: a copy's start on a loaded machine took over ten seconds.
    bool says(const QString& line, int milliseconds = 60000)
    {
        return waitUntil([&] { return lines().contains(line); }, milliseconds);
    }
    bool ends(int milliseconds = 60000)
    {
        return waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, milliseconds);
    }
    pid_t pid() const { return pid_t(m_process.processId()); }
    // Its lines, and how it ended if it has: for failure messages.
    std::string report()
    {
        QString text = lines().join(QLatin1Char('\n'));
        if (m_process.state() == QProcess::NotRunning)
            text += m_process.exitStatus() == QProcess::CrashExit
                        ? QStringLiteral("\n(ended by a signal)")
                        : QStringLiteral("\n(exited with %1)").arg(m_process.exitCode());
        return text.toStdString();
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

class SingleInstanceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(QDir().mkpath(runtime()));
        ::chmod(QFile::encodeName(runtime()).constData(), 0700);
        m_installed = place(QStringLiteral("home/.local/bin"));
        m_outside = place(QStringLiteral("Downloads"));
        m_elsewhere = place(QStringLiteral("elsewhere"));
    }

    QString runtime() const { return m_root.filePath(QStringLiteral("run")); }
    QString folder() const { return runtime() + QStringLiteral("/Kelvane"); }
    QString file(const QString& name) const { return m_root.filePath(name); }

    std::unique_ptr<Copy> start(const QString& program, QStringList arguments = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_root.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
        return std::make_unique<Copy>(program, arguments, environment);
    }
    // Starts a copy and waits until it listens.
    std::unique_ptr<Copy> running(const QString& program, QStringList arguments = {})
    {
        auto copy = start(program, arguments);
        EXPECT_TRUE(copy->says(QStringLiteral("continue")));
        return copy;
    }

    QString m_installed;
    QString m_outside;
    QString m_elsewhere;

private:
    // The test copy under another name: a hard link, so /proc/self/exe names this path.
    QString place(const QString& folder)
    {
        const QString target = m_root.filePath(folder + QStringLiteral("/ondrel"));
        EXPECT_TRUE(QDir().mkpath(QFileInfo(target).absolutePath()));
        const QString built =
            QStringLiteral(ONDREL_BUILD_DIR "/tests/platform/single_instance_copy");
        const bool linked = ::link(QFile::encodeName(built).constData(),
                                   QFile::encodeName(target).constData()) == 0;
        if (!linked) {
            EXPECT_TRUE(QFile::copy(built, target));
        }
        return QFileInfo(target).canonicalFilePath();
    }

    QTemporaryDir m_root;
};

} // namespace

TEST_F(SingleInstanceTest, ASecondStartOfTheSameExecutableActivatesTheFirstAndExits)
{
    for (const QString* program : {&m_outside, &m_installed}) {
        SCOPED_TRACE(program->toStdString());
        auto first = running(*program);
        auto second = start(*program);
        ASSERT_TRUE(second->says(QStringLiteral("exit")));
        EXPECT_TRUE(first->says(QStringLiteral("activated")));
        EXPECT_FALSE(first->lines().contains(QStringLiteral("quit-requested")));
    }
}

TEST_F(SingleInstanceTest, ACopyFromElsewhereActivatesARunningCopyAndExits)
{
    // Beside the installed copy, and beside another copy from elsewhere: two copies would
    // overwrite each other's settings.
    for (const QString* runningProgram : {&m_installed, &m_elsewhere}) {
        SCOPED_TRACE(runningProgram->toStdString());
        auto first = running(*runningProgram);
        auto outside = start(m_outside);
        ASSERT_TRUE(outside->says(QStringLiteral("exit")));
        EXPECT_TRUE(first->says(QStringLiteral("activated")));
        EXPECT_FALSE(first->lines().contains(QStringLiteral("quit-requested")));
    }
}

TEST_F(SingleInstanceTest, TheInstalledCopyWaitsForOtherCopiesToEndBeforeGoingOn)
{
    const QString ended = file(QStringLiteral("ended"));
    auto outside = running(
        m_outside, {QStringLiteral("--quit-delay=400"), QStringLiteral("--ended-file=") + ended});
    auto installed = start(m_installed, {QStringLiteral("--check-file=") + ended});
    ASSERT_TRUE(installed->says(QStringLiteral("continue")));
    EXPECT_TRUE(installed->lines().contains(QStringLiteral("check-file=yes")))
        << "went on before the other copy had written its last settings";
    EXPECT_TRUE(outside->says(QStringLiteral("quit-requested")));
    EXPECT_TRUE(outside->ends());

    // The new copy now answers later starts.
    auto again = start(m_outside);
    EXPECT_TRUE(again->says(QStringLiteral("exit")));
    EXPECT_TRUE(installed->says(QStringLiteral("activated")));
}

TEST_F(SingleInstanceTest, ACopyThatStaysIsActivatedAndTheInstalledOneExits)
{
    auto recording = running(m_outside, {QStringLiteral("--refuse-quit")});
    auto installed = start(m_installed);
    ASSERT_TRUE(installed->says(QStringLiteral("exit")));
    EXPECT_TRUE(recording->says(QStringLiteral("quit-requested")));
    EXPECT_TRUE(recording->says(QStringLiteral("activated")));
    EXPECT_FALSE(recording->ends(200));
}

TEST_F(SingleInstanceTest, QaSwitchesTurnTheRuleOff)
{
    auto first = running(m_installed);
    auto preview = start(m_outside, {QStringLiteral("--qa-state-log")});
    ASSERT_TRUE(preview->says(QStringLiteral("continue")));
    // Not announced either: a later start still finds only the first copy.
    auto second = start(m_installed);
    ASSERT_TRUE(second->says(QStringLiteral("exit")));
    EXPECT_TRUE(first->says(QStringLiteral("activated")));
    EXPECT_FALSE(preview->lines().contains(QStringLiteral("activated")));
}

TEST_F(SingleInstanceTest, StaleSocketsAndStoppedCopiesDelayALaunchOnlyUpToTheBound)
{
    // The copies' own bounds: an answer within 1.5 s, and 20 s for a copy that quits to end.
    const QStringList bounds{QStringLiteral("--answer-ms=1500"), QStringLiteral("--quit-ms=20000")};
    auto first = running(m_outside, bounds);
    // A stopped copy cannot answer: each later launch goes on after the answer's bound.
    ::kill(first->pid(), SIGSTOP);
    // A socket nobody listens on any more, as a crashed copy leaves it, beside the stopped copy:
    // the launch that meets both may take one answer's bound, not that and a wait of the socket's
    // own.
    const QString stale = folder() + QStringLiteral("/instance-999999.sock");
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(stale);
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // The copy measures its decision, not its start. It decided in 1,505-1,524 ms at a load of
    // 8-25, 1,511-1,596 ms beside two busy loops a core; a launch that waits a second more on a
    // stale socket took 2,510-2,652 ms, and a wait the rule does not bound (the end of a copy that
    // did not answer, a second round of questions) takes twice the answer's bound or more.
    const auto decides = [&](const QString& program) {
        SCOPED_TRACE(program.toStdString());
        auto next = start(program, bounds);
        EXPECT_TRUE(next->says(QStringLiteral("continue"))) << next->report();
        const QStringList decided = next->lines().filter(QStringLiteral("decided-ms="));
        EXPECT_EQ(decided.size(), 1) << next->report();
        const qint64 milliseconds = decided.value(0).section(u'=', 1).toLongLong();
        std::printf("decided beside a stopped copy and a stale socket in %lld ms\n", milliseconds);
        EXPECT_GE(milliseconds, 1500);
        EXPECT_LT(milliseconds, 2000);
        return next;
    };
    // The planted socket; then the socket of that launch's copy, killed as a crash leaves it,
    // met by a launch of the installed copy.
    auto elsewhere = decides(m_elsewhere);
    EXPECT_FALSE(QFile::exists(stale)) << "the stale socket was not removed";
    const pid_t crashed = elsewhere->pid();
    elsewhere.reset();
    EXPECT_TRUE(QFileInfo::exists(folder() + QStringLiteral("/instance-%1.sock").arg(crashed)));
    decides(m_installed);
    ::kill(first->pid(), SIGCONT);
}

TEST_F(SingleInstanceTest, CopiesOfAnotherUserAreIgnoredBothWays)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a copy as another user";
    auto first = running(m_outside);
    // Open the folder and the socket to the other user, as a careless setup could.
    for (const QString& above : {file(QString()), runtime()})
        ::chmod(QFile::encodeName(above).constData(), 0711);
    ::chmod(QFile::encodeName(folder()).constData(), 0777);
    for (const QString& name :
         QDir(folder()).entryList({QStringLiteral("instance-*.sock")}, QDir::System | QDir::Files))
        ::chmod(QFile::encodeName(folder() + QLatin1Char('/') + name).constData(), 0777);

    auto other = start(m_elsewhere,
                       {QStringLiteral("--impostor=") + folder(), QStringLiteral("--uid=65534")});
    ASSERT_TRUE(other->says(QStringLiteral("listening"))) << other->report();
    EXPECT_TRUE(other->lines().contains(QStringLiteral("quit-reply=none")));
    EXPECT_FALSE(first->lines().contains(QStringLiteral("quit-requested")));

    // The other user's socket claims to be the installed copy; it is never asked anything.
    first.reset();
    auto next = start(m_outside);
    ASSERT_TRUE(next->says(QStringLiteral("continue")));
    EXPECT_FALSE(other->lines()
                     .filter(QStringLiteral("request="))
                     .contains(QStringLiteral("request={\"request\":\"activate\"}")));
    EXPECT_TRUE(other->lines().filter(QStringLiteral("who")).isEmpty()) << other->report();
}

// Without a runtime dir (su, ssh, cron) copies meet in a folder of the user's own state, and
// nothing is made in the temporary directory, where another account could take a name first.
TEST_F(SingleInstanceTest, WithoutARuntimeDirCopiesMeetInTheUsersStateFolder)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    environment.insert(QStringLiteral("HOME"), file(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), file(QStringLiteral("state")));
    environment.insert(QStringLiteral("TMPDIR"), file(QStringLiteral("tmp")));
    ASSERT_TRUE(QDir().mkpath(file(QStringLiteral("tmp"))));
    Copy first(m_outside, {}, environment);
    ASSERT_TRUE(first.says(QStringLiteral("continue"))) << first.report();
    EXPECT_TRUE(QFileInfo::exists(
        file(QStringLiteral("state/Kelvane/run/instance-%1.sock").arg(first.pid()))));
    Copy second(m_outside, {}, environment);
    EXPECT_TRUE(second.says(QStringLiteral("exit"))) << second.report();
    EXPECT_TRUE(first.says(QStringLiteral("activated"))) << first.report();
    EXPECT_TRUE(QDir(file(QStringLiteral("tmp"))).isEmpty());
}

namespace {

QStringList warnings;

} // namespace

// A runtime folder too long for a socket's path is named with the limit, and the launch goes on
// without a socket rather than with one cut short.
TEST(SingleInstanceCoordinatorTest, ARuntimeFolderTooLongForASocketIsNamed)
{
    QTemporaryDir root;
    const QString runtime = root.filePath(QString(100, u'r'));
    ASSERT_TRUE(QDir().mkpath(runtime));
    ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
    auto settings = SingleInstanceCoordinator::Settings::standard({QStringLiteral("copy")});
    settings.runtimeHome = runtime;
    SingleInstanceCoordinator coordinator(settings);
    warnings.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg)
                warnings.append(text);
        });
    EXPECT_TRUE(coordinator.shouldContinueLaunching());
    qInstallMessageHandler(previous);
    EXPECT_TRUE(coordinator.socketPath().isEmpty());
    const QString socket = runtime + QStringLiteral("/Kelvane/instance-%1.sock").arg(::getpid());
    EXPECT_TRUE(warnings.contains(
        QStringLiteral("Cannot listen on “%1”: the path is %2 bytes, and a socket's may have at "
                       "most 107. Set XDG_RUNTIME_DIR, or XDG_STATE_HOME to a shorter path.")
            .arg(socket)
            .arg(socket.size())))
        << warnings.join(u'\n').toStdString();
}

TEST(SingleInstanceCoordinatorTest, PeerUidCheck)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_TRUE(SingleInstanceCoordinator::peerHasUid(fds[0], ::geteuid()));
    EXPECT_FALSE(SingleInstanceCoordinator::peerHasUid(fds[0], ::geteuid() + 1));
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(SingleInstanceCoordinator::peerHasUid(-1, ::geteuid())) << "not a socket";
}

namespace {

QStringList logged;

} // namespace

// A runtime folder named in bytes that are no text: the copy listens there, never in a folder of
// a look-alike name, a stale socket there is removed, and the log names it as every path is shown.
// The installed copy is found through a link in a home so named.
TEST(SingleInstanceCoordinatorTest, FoldersNamedInBytesThatAreNoTextAreUsedAndShownAsThemselves)
{
    QTemporaryDir root;
    const QByteArray cafe = QFile::encodeName(root.path()) + "/caf\xE9";
    const QByteArray alike = QFile::encodeName(root.path()) + "/caf?";
    for (const QByteArray& folder : {cafe, cafe + "/Kelvane", alike, alike + "/Kelvane"})
        ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
    const QByteArray stale = cafe + "/Kelvane/instance-999999.sock";
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, stale.constData(), size_t(stale.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto settings = SingleInstanceCoordinator::Settings::standard({QStringLiteral("copy")});
    settings.runtimeHome = PathBytes::decode(cafe);
    const QByteArray own = cafe + "/Kelvane/instance-" + QByteArray::number(::getpid()) + ".sock";
    {
        SingleInstanceCoordinator coordinator(settings);
        logged.clear();
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& text) { logged.append(text); });
        EXPECT_TRUE(coordinator.shouldContinueLaunching());
        qInstallMessageHandler(previous);
        EXPECT_EQ(PathBytes::encode(coordinator.socketPath()), own);
        struct stat status = {};
        ASSERT_EQ(::lstat(own.constData(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_NE(::lstat(stale.constData(), &status), 0);
        EXPECT_TRUE(FileChecks::namesIn(alike + "/Kelvane").isEmpty());
        EXPECT_TRUE(logged.contains(
            QStringLiteral(R"(Removed the stale socket “%1/caf\xE9/Kelvane/instance-999999.sock”)")
                .arg(root.path())))
            << logged.join(u'\n').toStdString();
    }
    struct stat status = {};
    EXPECT_NE(::lstat(own.constData(), &status), 0) << "the socket outlived its copy";

    // The installed copy, as the link in the home's own folder names it.
    const QByteArray bin = cafe + "/.local/bin";
    ASSERT_EQ(::mkdir((cafe + "/.local").constData(), 0700), 0);
    ASSERT_EQ(::mkdir(bin.constData(), 0700), 0);
    ASSERT_TRUE(FileChecks::writeFileAt(cafe + "/ondrel\xEF\xBB\xBF", "#!/bin/sh\n"));
    ASSERT_EQ(::symlink("../../ondrel\xEF\xBB\xBF", (bin + "/ondrel").constData()), 0);
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", cafe);
    const QString installed = SingleInstanceCoordinator::installedExecutablePath();
    qputenv("HOME", home);
    EXPECT_EQ(
        PathBytes::encode(installed).toHex().toStdString(),
        (PathBytes::encode(PathBytes::canonical(PathBytes::decode(cafe))) + "/ondrel\xEF\xBB\xBF")
            .toHex()
            .toStdString());
}
