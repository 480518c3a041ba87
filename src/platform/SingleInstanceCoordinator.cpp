/*
 * Decides at launch whether this process goes on or hands over to a copy that already runs. Each
 * running copy listens on a Unix socket named after its process id in the runtime folder. decide()
 * connects to those sockets under a launch lock, asks who is there, and then activates a copy and
 * ends this launch, has the others quit, or finds none; when the launch goes on, listen() opens a
 * socket of its own. From then on the event loop drives the other side: serve() reads requests
 * from later launches and answer() replies, one line of JSON each way.
 */
#include "platform/SingleInstanceCoordinator.h"

#include "platform/AppFolders.h"
#include "platform/LogFile.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/PrivateFilesSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

Q_LOGGING_CATEGORY(lcSingleInstance, "single-instance")

namespace {

using Clock = std::chrono::steady_clock;

// Process 1234 listens on "instance-1234.sock"; decide() finds sockets by this pattern and reads
// the process id back out of the name.
const QString socketPrefix = QStringLiteral("instance-");
const QString socketSuffix = QStringLiteral(".sock");
const QString lockName = QStringLiteral("instance.lock");
// Requests and answers are one short JSON line; anything longer is not a copy of ours.
constexpr qsizetype maxMessage = 4096;

// Owns one file descriptor and closes it once; -1 stands for none. It can be moved into a new
// object but not assigned, so lists of them are rebuilt and swapped whole rather than edited in
// place.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    {}
    Descriptor(Descriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// One line of the log naming `path` as every path is shown (a byte that is no text escaped), its
// escapes kept as they are; `sentence` holds "%1" for it, and "%2".. for `rest`.
template <typename... Rest>
void logPath(QtMsgType type, const char* sentence, const QString& path, const Rest&... rest)
{
    const LogFile::AsShown shown;
    // The path and the other values go into one arg() call, so a "%2" that happens to be part of
    // the path is not replaced.
    const QString line = QString::fromUtf8(sentence).arg(PrivateFiles::shownPath(path), rest...);
    if (type == QtInfoMsg)
        qCInfo(lcSingleInstance).noquote() << line;
    else
        qCWarning(lcSingleInstance).noquote() << line;
}

int millisecondsUntil(Clock::time_point deadline)
{
    // Rounded up, so 0.4 ms left gives 1 and not a 0 that would end the wait early; a deadline
    // already past gives 0, and poll() then only looks. Both polling loops take a poll() that
    // times out as the deadline, so 60 seconds without any event is the longest they wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 60'000));
}

QByteArray message(const QJsonObject& object)
{
    // The newline ends the message. Compact JSON holds no raw newline, because one inside a string
    // is written as an escape, so the reader can split on it.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray request(const char* name)
{
    return message({{QStringLiteral("request"), QLatin1String(name)}});
}

std::optional<QJsonObject> parsed(const QByteArray& line)
{
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

QString socketName(pid_t pid)
{
    return socketPrefix + QString::number(pid) + socketSuffix;
}

int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    // On failure -1 comes back with the reason in errno, in both branches; decide() tells a
    // process that is gone (ESRCH) from a system without pidfds by it.
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid)
    errno = ENOSYS;
    return -1;
#endif
}

// Serialises launches, so that two copies started at once do not both miss each other. A holder
// that hangs delays the next launch by the wait's bound only.
class Lock
{
public:
    Lock(const QString& folder, Clock::time_point deadline)
        : m_fd(::open(PathBytes::encode(QDir(folder).filePath(lockName)).constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        while (m_fd.get() >= 0) {
            // flock() has no time-out of its own, so it is tried without blocking every 10 ms. The
            // first try comes before the deadline is looked at, so even a zero wait can get the
            // lock. It is released when the descriptor closes, also if the process dies.
            if (::flock(m_fd.get(), LOCK_EX | LOCK_NB) == 0) {
                m_held = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR)
                break;
            if (Clock::now() >= deadline) {
                qCWarning(lcSingleInstance) << "Another launch holds the lock; going on without it";
                break;
            }
            ::usleep(10'000);
        }
    }
    // False when the lock file could not be opened or the wait ran out. The launch goes on then,
    // but decide() is stricter about which sockets it removes.
    bool held() const { return m_held; }

private:
    Descriptor m_fd;
    bool m_held = false;
};

// A running copy we talk to.
class Peer
{
public:
    Peer(QString path, Descriptor fd, pid_t pid)
        : path(std::move(path))
        , fd(std::move(fd))
        , pid(pid)
    {}

    QString path;
    Descriptor fd;
    pid_t pid; // from the socket's credentials, not from what the peer says
    QString executable;
    // Bytes received but not yet used; it lives here because an answer may arrive in pieces.
    QByteArray input;
    std::optional<QJsonObject> reply;
    // Once set it stays set: later exchanges skip this peer and leave it without a reply.
    bool closed = false;
};

using PeerList = std::vector<Peer*>;

// Sends `bytes` to every peer and collects one answer line from each until the deadline; a peer
// that stays silent (stopped, hung) keeps no reply.
void exchange(const PeerList& peers, const QByteArray& bytes, Clock::time_point deadline)
{
    std::vector<Peer*> waiting;
    for (Peer* peer : peers) {
        // Cleared first, so the answer to an earlier request is never taken for the answer to this
        // one.
        peer->reply.reset();
        if (peer->closed)
            continue;
        const ssize_t sent =
            ::send(peer->fd.get(), bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
        // A request is a few bytes, so a partial or failed send means that the connection is no
        // use any more.
        if (sent == bytes.size())
            waiting.push_back(peer);
        else
            peer->closed = true;
    }
    while (!waiting.empty()) {
        std::vector<pollfd> fds;
        for (Peer* peer : waiting)
            fds.push_back({peer->fd.get(), POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        // At the deadline the peers still waiting simply have no reply; they are not marked
        // closed, so a later request can still be sent to them.
        if (ready <= 0)
            return;
        std::vector<Peer*> still;
        for (size_t i = 0; i < waiting.size(); ++i) {
            Peer* peer = waiting[i];
            if (fds[i].revents == 0) {
                still.push_back(peer);
                continue;
            }
            char buffer[1024];
            // A hang-up also wakes poll(), and recv() then returns 0, which closes the peer below
            // instead of waiting for the deadline.
            const ssize_t got = ::recv(peer->fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                still.push_back(peer);
                continue;
            }
            if (got <= 0) {
                peer->closed = true;
                continue;
            }
            peer->input.append(buffer, got);
            // An answer of 1500 bytes needs at least two rounds with this buffer, so the peer goes
            // on waiting until a newline shows up. A line that is no JSON object ends the wait
            // too, but leaves the reply empty.
            const qsizetype end = peer->input.indexOf('\n');
            if (end >= 0) {
                peer->reply = parsed(peer->input.left(end));
                peer->input.remove(0, end + 1);
            } else if (peer->input.size() > maxMessage) {
                peer->closed = true;
            } else {
                still.push_back(peer);
            }
        }
        waiting = std::move(still);
    }
}

} // namespace

SingleInstanceCoordinator::Settings
SingleInstanceCoordinator::Settings::standard(const QStringList& arguments)
{
    Settings settings;
    settings.runtimeHome = PathBytes::environment("XDG_RUNTIME_DIR");
    settings.executable = AppFolders::executablePath();
    settings.installedExecutable = installedExecutablePath();
    settings.arguments = arguments;
    return settings;
}

QString SingleInstanceCoordinator::installedExecutablePath()
{
    const QString path = PathBytes::home() + QStringLiteral("/.local/bin/ondrel");
    // Resolved so that it can be compared with the executable paths that copies report. When
    // nothing comes back, the plain cleaned path is used.
    const QString canonical = PathBytes::canonical(path);
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

SingleInstanceCoordinator::SingleInstanceCoordinator(Settings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
{}

SingleInstanceCoordinator::~SingleInstanceCoordinator()
{
    // The notifier goes first, so it never watches a closed descriptor. m_listenFd is set only
    // after listen() has fully succeeded, so the path removed here is one this process bound.
    m_listening.reset();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        ::unlink(PathBytes::encode(m_socketPath).constData());
    }
}

// Asks the kernel who is at the other end of a connected socket. A failed query counts as a
// different user.
bool SingleInstanceCoordinator::peerHasUid(int fd, uid_t uid)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           length == sizeof credentials && credentials.uid == uid;
}

QString SingleInstanceCoordinator::socketPath() const
{
    return m_socketPath;
}

// True means that this process should go on starting, false that another copy took over. Not being
// able to look for copies never blocks a start: both handlers below return true, and the process
// then runs without a socket, unseen by later launches.
bool SingleInstanceCoordinator::shouldContinueLaunching()
{
    const QStringList& arguments = m_settings.arguments;
    // The first argument is the program's own name and is skipped; min() keeps that in range for
    // an empty list. A launch with such an option neither looks for other copies nor listens.
    if (std::any_of(arguments.begin() + std::min<qsizetype>(1, arguments.size()), arguments.end(),
                    [](const QString& a) { return a.startsWith(QLatin1String("--qa-")); }))
        return true;
    QString folder;
    try {
        folder = AppFolders(QString(), QString(), m_settings.runtimeHome, QString(), QString())
                     .runtimeFolder();
    } catch (const PrivateFiles::Untrusted&) {
        // A place others could change: the start's one refusal names it with the rest.
        return true;
    } catch (const FileError& error) {
        LogFile::warn(lcSingleInstance(), "Cannot look for other copies:", error);
        return true;
    }
    return decide(folder);
}

// If a copy of the same executable runs, it is activated and this launch ends. If this is not the
// installed executable but some other copy runs, the installed one is activated, or else the first
// that answered. If this is the installed executable and only others run, they are asked to quit
// and this one takes their place.
bool SingleInstanceCoordinator::decide(const QString& folder)
{
    // Held until this function returns, so it covers listen() as well; the removal of stale
    // sockets below relies on that.
    const Lock lock(folder, Clock::now() + m_settings.answerTimeout);

    // Every socket in the folder but our own name (a leftover of an earlier process with our id,
    // which listen() replaces).
    std::vector<std::unique_ptr<Peer>> peers;
    const QStringList names = PathBytes::names(
        folder, {socketPrefix + QLatin1Char('*') + socketSuffix}, PathBytes::Kind::files);
    const uid_t uid = ::geteuid();
    for (const QString& name : names) {
        if (name == socketName(::getpid()))
            continue;
        const QString path = QDir(folder).filePath(name);
        const QByteArray native = PathBytes::encode(path);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address has to keep room for the ending null byte. listen() refuses to make a path
        // this long, so no copy can be behind it.
        if (size_t(native.size()) >= sizeof address.sun_path)
            continue;
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
        Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0)
            continue;
        // The socket does not block, so a copy that has stopped accepting cannot hold up the
        // launch here.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (errno != ECONNREFUSED) {
                // EAGAIN: a full backlog, a copy that does not accept. Not stale.
                logPath(QtInfoMsg, "Cannot reach “%1”: %2", path, PrivateFiles::describe(errno));
                continue;
            }
            // Nobody listens. While we hold the lock no copy is between binding and listening,
            // so the socket is a leftover; without the lock, only when its process is gone.
            const pid_t named = name.mid(socketPrefix.size()).chopped(socketSuffix.size()).toInt();
            if (lock.held() || (named > 0 && ::kill(named, 0) != 0 && errno == ESRCH)) {
                ::unlink(native.constData());
                logPath(QtInfoMsg, "Removed the stale socket “%1”", path);
            }
            continue;
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (!peerHasUid(fd.get(), uid) ||
            ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
            logPath(QtWarningMsg, "Ignoring “%1”: it belongs to another user", path);
            continue;
        }
        peers.push_back(std::make_unique<Peer>(path, std::move(fd), credentials.pid));
    }

    PeerList all;
    for (const auto& peer : peers)
        all.push_back(peer.get());
    // Asked all at once, so several hung copies together cost one time-out and not one each.
    exchange(all, request("who"), Clock::now() + m_settings.answerTimeout);
    PeerList copies;
    for (Peer* peer : all) {
        const QString executable =
            peer->reply ? peer->reply->value(QStringLiteral("executable")).toString() : QString();
        // Covers silence, a broken line and an answer without the field alike. Such a copy is left
        // running and has no say in what follows.
        if (executable.isEmpty()) {
            logPath(QtWarningMsg, "No answer from “%1”; ignoring it", peer->path);
            continue;
        }
        peer->executable = executable;
        copies.push_back(peer);
    }
    if (copies.empty()) {
        listen(folder);
        return true;
    }

    const auto copyOf = [&](const QString& executable) -> Peer* {
        const auto found = std::find_if(copies.begin(), copies.end(), [&](const Peer* peer) {
            return peer->executable == executable;
        });
        return found == copies.end() ? nullptr : *found;
    };
    const auto activate = [&](Peer* peer) {
        // The reply is not looked at: this launch ends even when the copy does not answer in time.
        exchange(PeerList{peer}, request("activate"), Clock::now() + m_settings.answerTimeout);
        qCInfo(lcSingleInstance) << "Activated the running copy" << peer->pid << "and exiting";
        return false;
    };

    // Checked before the replacement below, so starting the installed copy twice brings the first
    // one forward instead of making it quit.
    if (Peer* same = copyOf(m_settings.executable))
        return activate(same);
    if (m_settings.executable != m_settings.installedExecutable) {
        Peer* installed = copyOf(m_settings.installedExecutable);
        return activate(installed ? installed : copies.front());
    }

    // The installed copy replaces the others.
    exchange(copies, request("quit"), Clock::now() + m_settings.answerTimeout);
    PeerList quitting;
    // A single refusal ends this launch and brings the refusing copy forward. An answer without
    // the field reads as false and so counts as a refusal, too.
    for (Peer* peer : copies) {
        if (peer->reply && !peer->reply->value(QStringLiteral("quitting")).toBool())
            return activate(peer);
        // A copy that did not answer gets the same time to end as one that agreed.
        quitting.push_back(peer);
    }
    // One deadline for all of them, however many are quitting.
    const Clock::time_point deadline = Clock::now() + m_settings.quitTimeout;
    std::vector<Descriptor> ends;
    for (Peer* peer : quitting) {
        // A pidfd becomes readable when its process ends, even though the process is no child of
        // ours. ESRCH means that it has ended already, so there is nothing to wait for.
        Descriptor pidfd(openPidfd(peer->pid));
        if (pidfd.get() >= 0)
            ends.push_back(std::move(pidfd));
        else if (errno != ESRCH) // no pidfds: the connection closes when the process ends
            ends.push_back(Descriptor(::dup(peer->fd.get())));
    }
    while (!ends.empty()) {
        std::vector<pollfd> fds;
        for (const Descriptor& end : ends)
            fds.push_back({end.get(), POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            qCWarning(lcSingleInstance) << ends.size() << "other copies did not end in time";
            break;
        }
        std::vector<Descriptor> still;
        // An event of any kind is taken as the end of that process; its descriptor is left behind
        // in the old list and closed with it.
        for (size_t i = 0; i < ends.size(); ++i)
            if (fds[i].revents == 0)
                still.push_back(std::move(ends[i]));
        ends = std::move(still);
    }
    // Also reached after the time-out above, so copies that are slow to end delay this launch but
    // do not stop it.
    listen(folder);
    return true;
}

// Opens this process's socket and starts accepting. Each failure is logged and leaves m_listenFd
// unset; the launch goes on, but later launches will not find this copy.
void SingleInstanceCoordinator::listen(const QString& folder)
{
    const QString path = QDir(folder).filePath(socketName(::getpid()));
    // A socket's path has room for 107 bytes; a longer one would be cut, or refused with no
    // word of why.
    if (const qsizetype length = PathBytes::encode(path).size();
        length >= qsizetype(sizeof(sockaddr_un::sun_path))) {
        const LogFile::AsShown shown;
        qCWarning(lcSingleInstance).noquote()
            << QStringLiteral("Cannot listen on “%1”: the path is %2 bytes, and a socket's may "
                              "have at most %3. Set XDG_RUNTIME_DIR, or XDG_STATE_HOME to a "
                              "shorter path.")
                   .arg(PrivateFiles::shownPath(path))
                   .arg(length)
                   .arg(sizeof(sockaddr_un::sun_path) - 1);
        return;
    }
    // Bound by its bytes: QLocalServer would name a twin of a folder whose name is no UTF-8.
    const QByteArray native = PathBytes::encode(path);
    ::unlink(native.constData());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Only this user may connect: the folder is theirs alone, and so is the socket.
    const bool bound =
        fd.get() >= 0 &&
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // The order matters: until listen() is called every connection is refused, so the mode is
    // already narrowed to the owner when the first one can get in.
    if (!bound || ::chmod(native.constData(), S_IRUSR | S_IWUSR) != 0 ||
        ::listen(fd.get(), 50) != 0) {
        // Kept before unlink(), which may overwrite errno.
        const int error = errno;
        if (bound)
            ::unlink(native.constData());
        logPath(QtWarningMsg, "Cannot listen on “%1”: %2", path, PrivateFiles::describe(error));
        return;
    }
    // Ownership moves from the local guard to this object, whose destructor closes the descriptor
    // and removes the socket file.
    m_listenFd = fd.release();
    m_socketPath = path;
    // Needs a running event loop. Launches that connect earlier wait in the backlog and take this
    // copy for silent if their time-out runs out first.
    m_listening = std::make_unique<QSocketNotifier>(m_listenFd, QSocketNotifier::Read);
    connect(m_listening.get(), &QSocketNotifier::activated, this, [this] {
        // One notification may stand for several waiting connections, so it accepts until none is
        // left; this depends on the listening socket not blocking.
        for (;;) {
            const int connection =
                ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connection < 0)
                return;
            auto* socket = new QLocalSocket(this);
            // The socket object did not take the descriptor, so it has to be closed by hand.
            if (!socket->setSocketDescriptor(connection)) {
                ::close(connection);
                delete socket;
                continue;
            }
            serve(socket);
        }
    });
}

void SingleInstanceCoordinator::serve(QLocalSocket* socket)
{
    if (!peerHasUid(int(socket->socketDescriptor()), ::geteuid())) {
        qCWarning(lcSingleInstance) << "Refused a connection from another user";
        // The deletion on disconnect is not wired up yet at this point, so it is requested
        // explicitly.
        socket->abort();
        socket->deleteLater();
        return;
    }
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // The buffer is shared because the handler is copied: one copy belongs to the signal
    // connection and another is called directly below, and both must add to the same partial line.
    const auto read = [this, socket, input = std::make_shared<QByteArray>()] {
        input->append(socket->readAll());
        // Answers every complete line, so two requests that arrive together get two replies; an
        // unfinished line stays for the next read.
        for (qsizetype end = input->indexOf('\n'); end >= 0; end = input->indexOf('\n')) {
            const QByteArray line = input->left(end);
            input->remove(0, end + 1);
            socket->write(answer(line));
        }
        if (input->size() > maxMessage)
            socket->abort();
        else
            socket->flush();
    };
    connect(socket, &QLocalSocket::readyRead, this, read);
    // Data that came in before the handler was connected may bring no further signal, so it is
    // read now.
    if (socket->bytesAvailable() > 0)
        read();
}

// Builds the reply to one request line. Broken JSON and a missing or non-text name give an empty
// name and end in the error reply.
QByteArray SingleInstanceCoordinator::answer(const QByteArray& line)
{
    const std::optional<QJsonObject> object = parsed(line);
    const QString name = object ? object->value(QStringLiteral("request")).toString() : QString();
    if (name == QLatin1String("who"))
        return message({{QStringLiteral("pid"), qint64(::getpid())},
                        {QStringLiteral("executable"), m_settings.executable}});
    if (name == QLatin1String("activate")) {
        // After the answer has gone out: the asking copy is waiting to exit.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Tested when the queued call runs, not when the request arrives.
                if (onActivate)
                    onActivate();
            },
            Qt::QueuedConnection);
        return message({{QStringLiteral("activated"), true}});
    }
    if (name == QLatin1String("quit")) {
        // Unlike activation, the handler runs before the reply is sent, so it has to return
        // promptly for the asker to hear it. Without a handler the answer is false, and the asking
        // launch then activates this copy and exits.
        const bool quitting = onQuitRequested && onQuitRequested();
        return message({{QStringLiteral("quitting"), quitting}});
    }
    return message({{QStringLiteral("error"), QStringLiteral("unknown request")}});
}
