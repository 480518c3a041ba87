#include "LocalServiceFixture.h"

#include <QFile>

#include <csignal>
#include <linux/sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child that takes the pid `pid`, which must be free, and waits with SIGTERM blocked, so that
// a SIGTERM sent to it stays pending where /proc shows it. -1 when the pid could not be had.
pid_t childWithPid(pid_t pid)
{
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Blocked before the child exists: it inherits the mask, with no moment unblocked.
    pthread_sigmask(SIG_BLOCK, &term, &before);
    clone_args args = {};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<quint64>(&pid);
    args.set_tid_size = 1;
    const long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child == 0)
        for (;;)
            ::pause();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return pid_t(child);
}

// Whether `pid` has a SIGTERM sent to it pending.
bool termPending(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("ShdPnd:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

} // namespace

// The copy of the service proven to be the one to stop exits, and its pid is taken by another
// process of the user's, between the proof and the signal: the signal reaches the copy or none,
// never the newcomer.
TEST(ServiceStop, APidTakenOverAfterTheProofGetsNoSignal)
{
    // Choosing a pid takes CAP_SYS_ADMIN (or CAP_CHECKPOINT_RESTORE).
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a process a chosen pid";
    // The copy detaches from the process that started it; adopted here, it is reaped here, so
    // that its pid is free the moment it is.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    QTemporaryDir home;
    QTemporaryDir elsewhere;
    const LocalService::Options options = serviceIn(home);
    const auto started = startCopy(options, elsewhere);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(started);
    const pid_t copy = pid_t(started->processId);
    ASSERT_EQ(::waitpid(copy, nullptr, WNOHANG), 0) << "the copy is not this process's child";

    pid_t newcomer = -1;
    LocalService::afterProofForTests = [&] {
        ::kill(copy, SIGKILL);
        if (::waitpid(copy, nullptr, 0) == copy)
            newcomer = childWithPid(copy);
    };
    const bool asked = LocalService::askOtherCopyToStop(options, copy);
    LocalService::afterProofForTests = nullptr;
    ASSERT_EQ(newcomer, copy) << "the pid was not taken over: " << strerror(errno);

    EXPECT_FALSE(asked);
    EXPECT_FALSE(termPending(newcomer));
    ::kill(newcomer, SIGKILL);
    ::waitpid(newcomer, nullptr, 0);
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_STATE_HOME");
}
