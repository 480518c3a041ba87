#include "service/LocalService.h"

#include "platform/AppFolders.h"
#include "platform/HttpTransport.h"
#include "platform/LogFile.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/Text.h"
#include "service/HostedError.h"
#include "service/ServiceIdentity.h"
#include "service/StartReport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

extern char** environ;

Q_LOGGING_CATEGORY(lcLocalService, "local-service")

namespace {

// What the started process printed: the service's own reason when it could not start. Refused
// places come as data and are shown whole, commands included; any other reason as one line of
// bounded length. Nothing printed is no reason.
QString startFailure(const QByteArray& printed, std::optional<PrivateFiles::PlacesRefusal>& refusal)
{
    if (printed.trimmed().isEmpty())
        return {};
    const StartReport report = StartReport::read(printed);
    refusal = report.refusal;
    if (refusal)
        return refusal->render();
    return Text::shownLine(report.reason, LocalService::maxFailureCharacters);
}

// Reads what is waiting in `fd` (non-blocking) into `printed`. Kept up to a byte past the report
// and its line end, so that a longer report is known to be longer; the rest is read and dropped,
// so that the service never waits on a full pipe.
void drain(int fd, QByteArray& printed)
{
    constexpr qsizetype kept = StartReport::maxBytes + 2;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        printed.append(buffer, std::clamp<qsizetype>(kept - printed.size(), 0, got));
    }
}

// Says that `executable` could not be started, and why, naming it as every path is shown.
void couldNotStart(const QString& executable, int error)
{
    const LogFile::AsShown shown;
    qCWarning(lcLocalService).noquote()
        << QStringLiteral("could not start “%1”: %2")
               .arg(PrivateFiles::shownPath(executable), QString::fromLocal8Bit(strerror(error)));
}

// Starts the service in the background; the started process returns once the service has
// announced itself or failed, so it is reaped here and no zombie is left. Its standard output
// carries the reason of a failure.
bool spawnAndWait(const QString& executable, std::chrono::steady_clock::time_point deadline,
                  QString& failure, std::optional<PrivateFiles::PlacesRefusal>& refusal)
{
    // Only the program's end waits on nothing: the service writes its report as a blocking pipe
    // lets it, whole.
    int printedPipe[2];
    if (::pipe2(printedPipe, O_CLOEXEC) != 0) {
        couldNotStart(executable, errno);
        return false;
    }
    if (::fcntl(printedPipe[0], F_SETFL, O_NONBLOCK) != 0) {
        couldNotStart(executable, errno);
        ::close(printedPipe[0]);
        ::close(printedPipe[1]);
        return false;
    }
    const QByteArray path = PathBytes::encode(executable);
    const QByteArray background = "--background";
    const QByteArray json = "--report-json";
    char* argv[] = {const_cast<char*>(path.constData()), const_cast<char*>(background.constData()),
                    const_cast<char*>(json.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, printedPipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, path.constData(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(printedPipe[1]);
    if (error != 0) {
        ::close(printedPipe[0]);
        failure =
            QStringLiteral("“%1” could not be run: %2")
                .arg(PrivateFiles::shownPath(executable), QString::fromLocal8Bit(strerror(error)));
        return false;
    }
    QByteArray printed;
    bool started = false;
    for (;;) {
        drain(printedPipe[0], printed);
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            started = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            break;
        }
        if (done < 0)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            // Never left behind: it is ours and not yet reaped.
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        pollfd wait{printedPipe[0], POLLIN, 0};
        ::poll(&wait, 1, 20);
    }
    drain(printedPipe[0], printed);
    ::close(printedPipe[0]);
    if (!started)
        failure = startFailure(printed, refusal);
    return started;
}

// The executable `pid` runs; empty when it is gone, another user's, or run from a file its user
// may not read, whose process does not show it. The file of a program replaced by an update while
// it runs reads "<path> (deleted)": the path is given.
QString executableOf(qint64 pid)
{
    if (pid <= 0)
        return {};
    QString exe = PathBytes::linkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (exe.endsWith(QLatin1String(" (deleted)")))
        exe.chop(10);
    return exe;
}

QString lockFileOf(const LocalService::Options& options)
{
    return QFileInfo(options.endpointFile).dir().filePath(ServiceIdentity::lockFileName);
}

// Who runs the announced service, as far as the program can prove it.
enum class Announcer
{
    // The executable the program would start itself.
    ours,
    // A copy of the service elsewhere (another build, a file of that name elsewhere).
    otherCopy,
    // Nothing shows that it is the service: never stopped.
    unproven,
};

// The service tells who it is in its lock file, which the program can read even when the
// process does not show its executable. Another program of this user may have taken the pid of
// a service that is gone.
Announcer announcer(const LocalServiceEndpoint& endpoint, const LocalService::Options& options)
{
    const auto identity = ServiceIdentity::read(lockFileOf(options));
    if (identity && identity->processId == endpoint.processId && identity->isRunning())
        return identity->runs(options.executable) ? Announcer::ours : Announcer::otherCopy;
    // A service of an earlier version tells nothing: its executable, where it shows it.
    const QString exe = executableOf(endpoint.processId);
    const QString expected = PathBytes::canonical(options.executable);
    return !exe.isEmpty() && exe == expected ? Announcer::ours : Announcer::unproven;
}

// Another copy of the service of this user's holds the service's lock while it runs, so ours
// could not start: it is asked to stop first, and given a moment to. Only a process that shows
// it is a copy of the service is stopped.
void stopOtherCopy(const LocalService::Options& options)
{
    const auto endpoint = LocalServiceEndpoint::read(options.endpointFile);
    if (!endpoint || announcer(*endpoint, options) != Announcer::otherCopy)
        return;
    if (!LocalService::askOtherCopyToStop(options, endpoint->processId))
        return;
    const auto identity = ServiceIdentity::read(lockFileOf(options));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (identity && identity->isRunning() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The announced service, when the process named is the program's own service and answers there
// with the announced certificate.
std::optional<LocalServiceEndpoint> trustedAnnouncement(const LocalService::Options& options)
{
    auto endpoint = LocalServiceEndpoint::read(options.endpointFile);
    if (endpoint && announcer(*endpoint, options) == Announcer::ours &&
        LocalService::answers(*endpoint))
        return endpoint;
    return std::nullopt;
}

// Why no service of the program's answered in time, for a start that said nothing itself.
QString whyNoneAnswered(const LocalService::Options& options)
{
    const auto endpoint = LocalServiceEndpoint::read(options.endpointFile);
    const auto who = endpoint ? announcer(*endpoint, options) : Announcer::unproven;
    if (endpoint && who == Announcer::unproven)
        return QStringLiteral("the service announced by %1 does not show that it runs “%2”, so it "
                              "is not used, and it was not stopped")
            .arg(ServiceIdentity::describeProcess(endpoint->processId),
                 PrivateFiles::shownPath(options.executable));
    if (endpoint && who == Announcer::ours)
        return QStringLiteral("it does not answer on port %1").arg(endpoint->port);
    return QStringLiteral("it did not announce itself within %1 seconds")
        .arg(std::chrono::duration_cast<std::chrono::seconds>(options.startLimit).count());
}

// The places the program needs itself that others could change, then those of `service`: one
// refusal, whichever process found each place.
PrivateFiles::PlacesRefusal withOwnPlaces(const LocalService::Options& options,
                                          const PrivateFiles::PlacesRefusal& service)
{
    PrivateFiles::PlacesRefusal all;
    if (options.checkFolders)
        all = options.checkFolders().value_or(PrivateFiles::PlacesRefusal());
    for (const PrivateFiles::RefusedPlace& place : service.places)
        all.add(place);
    return all;
}

bool sameService(const LocalServiceEndpoint& a, const LocalServiceEndpoint& b)
{
    return a.processId == b.processId && a.port == b.port && a.pagePort == b.pagePort &&
           a.certificateSha256 == b.certificateSha256;
}

// Why the service will keep no log at `log` as things are now; nothing when it will. A folder in
// the file's place is one thing the service cannot replace.
std::optional<QString> noLogAt(const QString& log)
{
    if (std::optional<QString> why = LogFile::refusal(QFileInfo(log).path()))
        return why;
    struct stat status = {};
    if (::lstat(PathBytes::encode(log).constData(), &status) == 0 && S_ISDIR(status.st_mode))
        return QStringLiteral("“%1” is a folder, not a file").arg(PrivateFiles::shownPath(log));
    return std::nullopt;
}

} // namespace

bool LocalService::askOtherCopyToStop(const Options& options, qint64 processId)
{
    // Pinned first, then proven: the signal reaches the process proven or none. Without pidfds
    // (before Linux 5.3) a plain kill() right after the proof is the best there is.
    const int pidfd = int(::syscall(SYS_pidfd_open, pid_t(processId), 0));
    const int openError = errno;
    if (pidfd < 0 && openError != ENOSYS)
        return false; // gone already
    // Read again just before the signal: the lock may have changed hands since it was first read.
    const auto identity = ServiceIdentity::read(lockFileOf(options));
    const bool proven = identity && identity->processId == processId && identity->isRunning() &&
                        !identity->runs(options.executable);
    bool sent = false;
#if ONDREL_SERVICE_TEST_HOOKS
    if (proven && afterProofForTests)
        afterProofForTests();
#endif
    if (proven)
        sent = pidfd >= 0 ? ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0
                          : ::kill(pid_t(processId), SIGTERM) == 0;
    if (pidfd >= 0)
        ::close(pidfd);
    if (sent) {
        const LogFile::AsShown shown;
        qCWarning(lcLocalService).noquote()
            << QStringLiteral("asked another copy of the service to stop: “%1”, process %2")
                   .arg(PrivateFiles::shownPath(identity->executable))
                   .arg(processId);
    }
    return sent;
}

LocalService::Options LocalService::standard(const QString& runtimeFolder)
{
    Options options;
    options.endpointFile = QDir(runtimeFolder).filePath(LocalServiceEndpoint::fileName);
    // Beside the program's own file, named by its bytes.
    options.executable = QFileInfo(AppFolders::executablePath()).dir().filePath(executableName);
    return options;
}

LocalService::LocalService(Options options)
    : m_options(std::move(options))
{
    m_pool.setMaxThreadCount(1);
}

LocalService::~LocalService()
{
    m_pool.waitForDone();
}

std::optional<LocalServiceEndpoint> LocalService::endpoint() const
{
    return LocalServiceEndpoint::read(m_options.endpointFile);
}

HostedClient::EndpointSource LocalService::endpointSource() const
{
    // The announcement last proven to answer with its certificate: a request to the same
    // service is not preceded by another check each time.
    struct Proven
    {
        std::mutex mutex;
        std::optional<LocalServiceEndpoint> endpoint;
    };
    auto proven = std::make_shared<Proven>();
    return [options = m_options, proven]() -> std::optional<LocalServiceEndpoint> {
        auto endpoint = LocalServiceEndpoint::read(options.endpointFile);
        if (endpoint && announcer(*endpoint, options) == Announcer::ours) {
            {
                std::lock_guard lock(proven->mutex);
                if (proven->endpoint && sameService(*proven->endpoint, *endpoint))
                    return endpoint;
            }
            if (answers(*endpoint)) {
                std::lock_guard lock(proven->mutex);
                proven->endpoint = endpoint;
                return endpoint;
            }
        }
        // Gone, or its pid now names another process: started again.
        QString failure;
        std::optional<PrivateFiles::PlacesRefusal> refusal;
        endpoint = ensureRunningNow(options, &failure, &refusal);
        // Said as the program says it elsewhere: with the places it needs itself.
        if (!endpoint && refusal)
            failure = withOwnPlaces(options, *refusal).render();
        {
            std::lock_guard lock(proven->mutex);
            proven->endpoint = endpoint;
        }
        if (!endpoint && !failure.isEmpty())
            throw HostedError::offline(failure);
        return endpoint;
    };
}

QCoro::Task<LocalService::Reached> LocalService::reach()
{
    // Named: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    QFuture<Reached> started = QtConcurrent::run(&m_pool, [options = m_options] {
        Reached reached;
        // The program's own places first: one refusal names every place a start needs, whichever
        // process found it.
        std::optional<PrivateFiles::PlacesRefusal> service;
        reached.endpoint = ensureRunningNow(options, &reached.failure, &service);
        // Another program of this user may have started it meanwhile: then it is there.
        if (reached.endpoint) {
            reached.failure.clear();
            service.reset();
        }
        PrivateFiles::PlacesRefusal all =
            withOwnPlaces(options, service.value_or(PrivateFiles::PlacesRefusal()));
        if (!all.isEmpty())
            reached.refusal = all;
        if (service)
            reached.failure = all.render();
        return reached;
    });
    co_return co_await started;
}

bool LocalService::answers(const LocalServiceEndpoint& endpoint)
{
    HttpTransport::Options options;
    options.connectTimeout = std::chrono::seconds(2);
    options.maxConcurrentTransfers = 1;
    HttpTransport transport(options);
    HttpRequest request;
    QUrl url = endpoint.baseURL();
    url.setPath(url.path() + QStringLiteral("account"));
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = R"({"action":"me"})";
    request.idleTimeout = std::chrono::seconds(3);
    request.trustedCertificate = endpoint.certificatePem;
    // Without a session the service refuses the call, which proves it is there.
    const HttpResponse response = transport.post(request);
    return response.outcome == HttpResponse::Outcome::answered && response.status == 401;
}

std::optional<LocalServiceEndpoint>
LocalService::ensureRunningNow(const Options& options, QString* failure,
                               std::optional<PrivateFiles::PlacesRefusal>* refusal)
{
    if (auto endpoint = trustedAnnouncement(options))
        return endpoint;
    stopOtherCopy(options);
    const auto deadline = std::chrono::steady_clock::now() + options.startLimit;
    const QString log = LogFile::servicePath();
    const std::optional<QString> noLog = noLogAt(log);
    {
        // Why it keeps no log as the window would show it, its command included.
        const LogFile::AsShown shown;
        qCInfo(lcLocalService).noquote()
            << "starting" << PrivateFiles::shownPath(options.executable)
            << (noLog ? QStringLiteral("(it keeps no log: %1)").arg(*noLog)
                      : QStringLiteral("(its log: %1)").arg(PrivateFiles::shownPath(log)));
    }
    QString reason;
    std::optional<PrivateFiles::PlacesRefusal> refused;
    if (!spawnAndWait(options.executable, deadline, reason, refused)) {
        // A refusal as the window shows it, its commands whole; any other reason is the service's
        // text, maybe an exception's words, and is escaped as every line is.
        std::optional<LogFile::AsShown> shown;
        if (refused)
            shown.emplace();
        qCWarning(lcLocalService).noquote()
            << "the local service did not start:"
            << (reason.isEmpty() ? QStringLiteral("it gave no reason") : reason);
        // It said why: nothing will answer, unless another program started one meanwhile.
        if (!reason.isEmpty()) {
            if (failure)
                *failure = reason;
            if (refusal)
                *refusal = refused;
            return trustedAnnouncement(options);
        }
    }
    // Another program of this user may have started it at the same moment: whichever won, the
    // file names the one that answers.
    do {
        if (auto endpoint = trustedAnnouncement(options))
            return endpoint;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    // Given up: the alert and the connection check say why.
    reason = whyNoneAnswered(options);
    qCWarning(lcLocalService).noquote() << "gave up on the local service:" << reason;
    if (failure)
        *failure = reason;
    return std::nullopt;
}
