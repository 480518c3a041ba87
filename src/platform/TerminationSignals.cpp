/*
 * Carries a termination signal from the handler, which may interrupt the program at any moment, to
 * ordinary Qt code through a pipe. The handler finds the pipe in a process-wide atomic, a socket
 * notifier sees the read end become readable, and `readPending` emits one signal for each byte.
 * Set-up and tear-down mirror each other: pipe before handlers when starting, handlers before pipe
 * when ending.
 */
#include "platform/TerminationSignals.h"

#include <QPointer>
#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace {

constexpr std::array<int, 3> handledSignals{SIGTERM, SIGINT, SIGHUP};

std::atomic<bool> instanceExists{false};
// The pipe's write end as the handler sees it; -1 while no instance listens.
std::atomic<int> writeEnd{-1};
// A handler may interrupt the thread that holds a lock, so the atomic it reads must work without
// one.
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onTerminationSignal(int signalNumber)
{
    // `write` may change errno, and the interrupted code may be about to read it.
    const int savedErrno = errno;
    const int fd = writeEnd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full pipe already holds requests enough to end the program.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

std::system_error systemError(const char* what)
{
    return std::system_error(errno, std::generic_category(), what);
}

} // namespace

// The pipe and the handlers that were there before ours, released in reverse order.
struct TerminationSignals::Handlers
{
    int readEnd = -1;
    int writeEndFd = -1;
    std::array<struct sigaction, handledSignals.size()> previous{};
    size_t installed = 0;

    Handlers()
    {
        int ends[2];
        // Non-blocking at both ends: the handler must not hang on a full pipe, and `readPending`
        // relies on a failing read to end its loop.
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            throw systemError("termination signal pipe");
        readEnd = ends[0];
        writeEndFd = ends[1];
        writeEnd.store(writeEndFd);

        struct sigaction action
        {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (; installed < handledSignals.size(); ++installed) {
            if (::sigaction(handledSignals[installed], &action, &previous[installed]) != 0) {
                // Taken before `release`, whose calls may overwrite errno. The destructor does not
                // run for a constructor that throws, so the clean-up is called by hand.
                const auto error = systemError("termination signal handler");
                release();
                throw error;
            }
        }
    }

    ~Handlers() { release(); }

    void release()
    {
        while (installed > 0) {
            --installed;
            ::sigaction(handledSignals[installed], &previous[installed], nullptr);
        }
        writeEnd.store(-1);
        if (writeEndFd >= 0)
            ::close(writeEndFd);
        if (readEnd >= 0)
            ::close(readEnd);
        writeEndFd = readEnd = -1;
    }

    Handlers(const Handlers&) = delete;
    Handlers& operator=(const Handlers&) = delete;
};

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent)
{
    // `exchange` tests and claims in one step. This throw leaves the flag set, since it belongs to
    // the other instance; the catch below gives back our own claim.
    if (instanceExists.exchange(true))
        throw std::logic_error("termination signals are already being handled");
    try {
        m_handlers = std::make_unique<Handlers>();
    } catch (...) {
        instanceExists = false;
        throw;
    }
    m_notifier = new QSocketNotifier(m_handlers->readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPending);
}

TerminationSignals::~TerminationSignals()
{
    delete m_notifier; // before its descriptor closes
    m_handlers.reset();
    instanceExists = false;
}

void TerminationSignals::readPending()
{
    unsigned char numbers[16];
    ssize_t count;
    // A receiver may delete this object while we are still reporting.
    const QPointer<TerminationSignals> alive(this);
    while ((count = ::read(m_handlers->readEnd, numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            emit received(numbers[i]);
            if (!alive)
                return;
        }
    }
}
