// ondrel-test-reaper: runs one test and ends whatever the test left running once it ends.
//
//   ondrel-test-reaper COMMAND [ARGS...]
//
// A test starts processes that leave their parent on purpose (the local service detaches into a
// session of its own and keeps running after the program quits, as users have it). Such a
// process would outlive the test, and ctest's kill at a timeout, which ends the test's tree of
// processes, would miss it. The reaper is the nearest "subreaper" of all it starts: whatever
// leaves its parent becomes the reaper's child, so it stays in the tree that ctest kills, and
// when the test ends the reaper stops what is left (SIGTERM, then SIGKILL) before it exits with
// the test's status.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Time a leftover gets to end on SIGTERM, as a service that writes its files out.
constexpr auto gracePeriod = std::chrono::seconds(3);

// The processes whose parent is this one, from /proc.
std::vector<pid_t> children()
{
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE* stat = std::fopen(path, "re");
        if (!stat)
            continue;
        char text[512];
        const size_t n = std::fread(text, 1, sizeof text - 1, stat);
        std::fclose(stat);
        text[n] = '\0';
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const char* afterName = std::strrchr(text, ')');
        char state = 0;
        long parent = 0;
        if (afterName && std::sscanf(afterName + 1, " %c %ld", &state, &parent) == 2 &&
            parent == self)
            found.push_back(pid_t(pid));
    }
    ::closedir(proc);
    return found;
}

// Reaps every child that has ended; false once no child is left.
bool reapEnded(pid_t test, int& testStatus)
{
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(-1, &status, WNOHANG);
        if (done == 0)
            return true;
        if (done < 0)
            return errno != ECHILD;
        if (done == test)
            testStatus = status;
    }
}

// Waits for a signal of `set` (SIGCHLD among them) for up to `limit`; the signal, or 0.
int waitSignal(const sigset_t& set, std::chrono::milliseconds limit)
{
    timespec timeout{time_t(limit.count() / 1000), long(limit.count() % 1000) * 1'000'000};
    const int signal = ::sigtimedwait(&set, nullptr, &timeout);
    return signal > 0 ? signal : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("ondrel-test-reaper: PR_SET_CHILD_SUBREAPER");
        return 2;
    }
    const pid_t starter = ::getppid();
    // Whoever ran the test gone (ctest itself killed), the test ends too.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);

    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&handled, signal);
    sigset_t original;
    ::sigprocmask(SIG_BLOCK, &handled, &original);
    if (::getppid() != starter)
        return 2;

    const pid_t test = ::fork();
    if (test < 0) {
        std::perror("ondrel-test-reaper: fork");
        return 2;
    }
    if (test == 0) {
        ::sigprocmask(SIG_SETMASK, &original, nullptr);
        ::execvp(argv[1], argv + 1);
        std::fprintf(stderr, "ondrel-test-reaper: could not run %s: %s\n", argv[1],
                     std::strerror(errno));
        std::_Exit(127);
    }

    // The test runs; a stop signal goes on to it.
    int testStatus = -1;
    while (testStatus == -1) {
        const int signal = waitSignal(handled, std::chrono::seconds(1));
        if (signal != 0 && signal != SIGCHLD)
            ::kill(test, signal);
        if (!reapEnded(test, testStatus) && testStatus == -1)
            return 2; // cannot happen: the test is a child until it is reaped
    }

    // What the test left: asked to end, then killed. Whatever leaves one of them joins them.
    const auto killAt = std::chrono::steady_clock::now() + gracePeriod;
    std::vector<pid_t> asked;
    int unused = 0;
    while (reapEnded(test, unused)) {
        const bool late = std::chrono::steady_clock::now() >= killAt;
        for (const pid_t child : children()) {
            if (late) {
                ::kill(child, SIGKILL);
            } else if (std::find(asked.begin(), asked.end(), child) == asked.end()) {
                ::kill(child, SIGTERM);
                asked.push_back(child);
            }
        }
        waitSignal(handled, std::chrono::milliseconds(50));
    }

    if (WIFSIGNALED(testStatus)) {
        // Ended as the test ended, so that ctest reports the same.
        const int signal = WTERMSIG(testStatus);
        std::signal(signal, SIG_DFL);
        ::prctl(PR_SET_DUMPABLE, 0);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signal);
        return 128 + signal;
    }
    return WEXITSTATUS(testStatus);
}
