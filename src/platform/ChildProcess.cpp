/*
 * Starts other programs and sees to their end, in three ways: talking over pipes, run to the end
 * within a limit, or detached. A piped child is an object holding the process id and our two pipe
 * ends: start() fills them in, write() and readLine() use them, and stop(), which the destructor
 * also calls, closes them and reaps the process. m_reaped records that the id is given up, so
 * stop() never signals a process that got the same number later. run() and startDetached() make no
 * object.
 */
#include "platform/ChildProcess.h"

#include "platform/PathBytes.h"
#include "platform/PlaceRefusal.h"

#include <QHash>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

QString reason(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// Leaves -1 behind, so a second call does nothing and cannot close a number that has since been
// given to another file.
void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// posix_spawn's attributes and file actions, released on every way out.
struct SpawnSetup
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

} // namespace

// The bytes live in the exception, so the pointer from what() is valid as long as it is.
ChildProcess::Error::Error(QString message)
    : m_what(message.toUtf8())
{}

void ChildProcess::blockBrokenPipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // A write to a closed pipe then returns EPIPE and leaves the signal pending on this thread,
    // where write() collects it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::unique_ptr<ChildProcess> ChildProcess::start(const QString& program,
                                                  const QStringList& arguments,
                                                  const QStringList& environment)
{
    int in[2];
    int out[2];
    // Close-on-exec from the start: a program launched by another thread meanwhile could otherwise
    // inherit in[1], and this child would not see its input end.
    if (pipe2(in, O_CLOEXEC) != 0)
        throw Error(QStringLiteral("Could not start “%1”: %2")
                        .arg(PrivateFiles::shownPath(program), reason(errno)));
    if (pipe2(out, O_CLOEXEC) != 0) {
        // Saved because close() may change errno.
        const int e = errno;
        close(in[0]);
        close(in[1]);
        throw Error(QStringLiteral("Could not start “%1”: %2")
                        .arg(PrivateFiles::shownPath(program), reason(e)));
    }

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they were added, so the pipe ends are already copied to 0 and
    // 1 when everything from 3 up is closed.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // The child starts with no signal blocked and SIGPIPE at its default, whatever our thread had.
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &pipeSignal);
    // Without these flags the mask and the signal set above would be ignored.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Owns the bytes argv points into, so it must stay alive and unchanged until posix_spawn
    // returns.
    std::vector<QByteArray> argStorage{PathBytes::encode(program)};
    for (const QString& a : arguments)
        argStorage.push_back(PathBytes::encode(a));
    std::vector<char*> argv;
    for (QByteArray& a : argStorage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Keyed by the text before the first "=", so the last entry for a name wins: A=1 and A=2 give
    // the child only A=2.
    QHash<QByteArray, QByteArray> replaced;
    for (const QString& e : environment)
        replaced.insert(PathBytes::encode(e.section(QLatin1Char('='), 0, 0)), PathBytes::encode(e));
    std::vector<QByteArray> envStorage;
    for (char** e = environ; e && *e; ++e) {
        const QByteArray entry(*e);
        if (!replaced.contains(entry.left(entry.indexOf('='))))
            envStorage.push_back(entry);
    }
    for (const QByteArray& e : replaced)
        envStorage.push_back(e);
    std::vector<char*> envp;
    for (QByteArray& e : envStorage)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const QByteArray path = PathBytes::encode(program);
    // The error comes back as the result, not in errno.
    const int spawned = posix_spawn(&pid, path.constData(), &setup.actions, &setup.attributes,
                                    argv.data(), envp.data());
    // The child has its own copies. While we held out[1], readLine() would never see the end of
    // the output; while we held in[0], a write to an exited program would not fail.
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        throw Error(QStringLiteral("Could not start “%1”: %2")
                        .arg(PrivateFiles::shownPath(program), reason(spawned)));
    }
    // Reads never block past the caller's deadline.
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    // The constructor is private, out of reach for make_unique.
    std::unique_ptr<ChildProcess> child(new ChildProcess);
    child->m_pid = pid;
    child->m_input = in[1];
    child->m_output = out[0];
    return child;
}

std::optional<int> ChildProcess::run(const QString& program, const QStringList& arguments,
                                     std::chrono::milliseconds limit)
{
    std::vector<QByteArray> argStorage{PathBytes::encode(program)};
    for (const QString& a : arguments)
        argStorage.push_back(PathBytes::encode(a));
    std::vector<char*> argv;
    for (QByteArray& a : argStorage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &pipeSignal);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ) != 0)
        return std::nullopt;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Lets poll wait for the program's end and the time limit together, which waitpid cannot do.
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            break;
        // Rounded up: 0.4 ms left counts as 1 ms, where truncating to 0 would kill the program
        // before its limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            // Reaps the killed program, which would otherwise stay as a zombie.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (pidfd >= 0)
                close(pidfd);
            return std::nullopt;
        }
        // Woken when it ends; without a pidfd (an old kernel), looked at again shortly.
        pollfd p{pidfd, POLLIN, 0};
        // One wait lasts at most a minute, which also keeps the number within an int: a limit of
        // 150 s is waited as 60, 60 and 30 s.
        if (pidfd < 0 || poll(&p, 1, int(std::min<qint64>(left.count(), 60'000))) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pidfd >= 0)
        close(pidfd);
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

bool ChildProcess::startDetached(const QString& program, const QStringList& arguments)
{
    // Built before the fork: allocating in the child could hang on a lock that another thread held
    // at that moment.
    std::vector<QByteArray> argStorage{PathBytes::encode(program)};
    for (const QString& a : arguments)
        argStorage.push_back(PathBytes::encode(a));
    std::vector<char*> argv;
    for (QByteArray& a : argStorage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The grandchild says why it could not run the program on this pipe; it closes on a run.
    int failed[2];
    if (pipe2(failed, O_CLOEXEC) != 0)
        return false;
    // Between fork and exec only what is safe in a child of a threaded process.
    const pid_t first = fork();
    if (first == 0) {
        // Signals from our terminal, such as a hang-up, no longer reach the program.
        setsid();
        const int nothing = open("/dev/null", O_RDWR);
        if (nothing >= 0) {
            dup2(nothing, STDIN_FILENO);
            dup2(nothing, STDOUT_FILENO);
            dup2(nothing, STDERR_FILENO);
        }
        // A signal mask outlives exec, so the program would start with ours.
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // The middle process exits at once, so the program is adopted by init or a subreaper,
        // which reaps it.
        const pid_t second = fork();
        if (second == 0) {
            execve(argv[0], argv.data(), environ);
            const int error = errno;
            [[maybe_unused]] const ssize_t said = ::write(failed[1], &error, sizeof error);
            // Skips the exit handlers and unwritten stdio buffers copied from our process.
            _exit(127);
        }
        _exit(second < 0 ? 1 : 0);
    }
    // Must come before the read below, which would otherwise wait forever for our own end to
    // close.
    close(failed[1]);
    bool started = false;
    if (first > 0) {
        int status = 0;
        while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        int error = 0;
        ssize_t got = 0;
        do {
            // Blocks until exec closes the last write end (got is 0: the program runs) or the
            // error number arrives (got is its size).
            got = read(failed[0], &error, sizeof error);
        } while (got < 0 && errno == EINTR);
        started = WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == 0;
    }
    close(failed[0]);
    return started;
}

ChildProcess::~ChildProcess()
{
    stop(std::chrono::seconds(1));
}

void ChildProcess::killNow(qint64 processId)
{
    // Zero and negative ids address whole process groups, and -1 nearly every process we may
    // signal.
    if (processId > 0)
        kill(pid_t(processId), SIGKILL);
}

bool ChildProcess::isRunning()
{
    if (m_reaped)
        return false;
    int status = 0;
    const pid_t r = waitpid(pid_t(m_pid), &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as ended too.
    if (r == pid_t(m_pid) || (r < 0 && errno == ECHILD)) {
        m_reaped = true;
        return false;
    }
    return true;
}

void ChildProcess::write(const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // May take only part of the bytes; the loop goes on from there.
        const ssize_t n = ::write(m_input, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            // A broken pipe left pending on this thread would be delivered once unblocked.
            if (e == EPIPE) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGPIPE);
                const timespec now{0, 0};
                // With a zero timeout it takes the signal if it is pending and never waits.
                sigtimedwait(&set, nullptr, &now);
            }
            throw Error(QStringLiteral("Could not write to the worker: %1").arg(reason(e)));
        }
        done += n;
    }
}

ChildProcess::Line ChildProcess::readLine(qsizetype maxBytes,
                                          std::chrono::steady_clock::time_point deadline)
{
    Line line;
    // Tested before each read, so a line of exactly maxBytes is cut too: with a limit of 3, "abc"
    // and a line feed give "abc" as cut, and the next call an empty line.
    while (line.bytes.size() < maxBytes) {
        // One byte at a time: nothing beyond the line feed leaves the pipe.
        char c = 0;
        const ssize_t n = read(m_output, &c, 1);
        if (n == 1) {
            if (c == '\n')
                return line;
            line.bytes.append(c);
            continue;
        }
        if (n == 0) {
            // Bytes of a last line without a line feed are still returned.
            line.ending = Line::Ending::endOfFile;
            return line;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            throw Error(QStringLiteral("Could not read from the worker: %1").arg(reason(errno)));
        // Reached only when the pipe is empty: output already waiting is read even after the
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            line.ending = Line::Ending::timedOut;
            return line;
        }
        pollfd p{m_output, POLLIN, 0};
        // What poll found is not examined; the next read tells data, end of file and an empty pipe
        // apart.
        if (poll(&p, 1, int(std::min<qint64>(left.count(), 1000))) < 0 && errno != EINTR)
            throw Error(QStringLiteral("Could not read from the worker: %1").arg(reason(errno)));
    }
    line.ending = Line::Ending::cut;
    return line;
}

bool ChildProcess::hasPendingOutput() const
{
    pollfd p{m_output, POLLIN, 0};
    // A closed and drained pipe reports POLLHUP without POLLIN, so it reads false here.
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void ChildProcess::stop(std::chrono::milliseconds grace)
{
    // Closed first, so a program that reads to the end of its input can finish by itself.
    closeFd(m_input);
    closeFd(m_output);
    if (m_reaped || m_pid <= 0)
        return;
    kill(pid_t(m_pid), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // A grace of zero skips the loop, and SIGKILL follows at once.
    while (std::chrono::steady_clock::now() < deadline) {
        // Also reaps the program and sets m_reaped when it has ended.
        if (!isRunning())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_t(m_pid), SIGKILL);
    int status = 0;
    while (waitpid(pid_t(m_pid), &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
}
