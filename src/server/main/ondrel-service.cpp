// ondrel-service: this user's own local web service for Ondrel. Started by the program when
// nothing answers; one per user, held by a lock in the runtime folder.
#include "audio/LocalQwen.h"
#include "platform/AppFolders.h"
#include "platform/LogFile.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/PrivateFilesSupport.h"
#include "server/HostedServer.h"
#include "service/ConnectionStore.h"
#include "service/LocalServiceEndpoint.h"
#include "service/ServiceIdentity.h"
#include "service/StartReport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString serviceFolderName = QStringLiteral("service");
const QString localRequestFolderName = QStringLiteral("Service Worker");

const char usage[] =
    "Usage: ondrel-service [--background [--report-json]]\n"
    "Runs this user's own local web service for Ondrel until it is stopped (SIGTERM, SIGINT or\n"
    "SIGHUP). The program starts it when nothing answers.\n"
    "\n"
    "  --background  return once the service is ready, and leave it running on its own; a start\n"
    "                that fails prints its reason and exits with status 1\n"
    "  --report-json with --background: print that reason as one JSON object (\"reason\", and\n"
    "                \"places\" when folders others could change are refused), for the program\n"
    "  --help        print this and exit\n";

// With --background the started process returns as soon as the service is ready or has failed,
// leaving the service in a session of its own; `ready` is the pipe that reports it. A failure
// carries its reason, which the started process prints as one line on its standard output for
// whoever started it (the program shows it).
int ready = -1;
bool reportJson = false;

// The service's log in the user's state folder, for as long as the process lives (threads may
// still log while it exits); null when it could not be kept.
LogFile* serviceLog = nullptr;

// One line on the standard error, as the log has it.
void printLine(const QString& line)
{
    std::fprintf(stderr, "%s\n", LogFile::boundedLine(line).toLocal8Bit().constData());
}

void logMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QString line = qFormatLogMessage(type, context, message);
    printLine(line);
    if (serviceLog)
        serviceLog->append(line);
}

// Why no log is kept, until it is said: a place refused for it joins the start's one refusal
// when the start is refused, and is said alone only when it is not.
std::optional<FileError> noLog;
std::optional<PrivateFiles::RefusedPlace> logPlace;

void openLog()
{
    // Bounded lines on the standard error even when no log is kept.
    qInstallMessageHandler(logMessage);
    try {
        serviceLog = new LogFile(LogFile::stateFolder(), LogFile::serviceLogName);
    } catch (const PrivateFiles::Untrusted& e) {
        noLog = e;
        logPlace = e.place();
    } catch (const FileError& e) {
        noLog = e;
    }
}

// Says why no log is kept, once; nothing when it is kept or was said.
void tellNoLog()
{
    if (!noLog)
        return;
    // The program says where the log is, or why there is none; a command in it as shown.
    const LogFile::AsShown shown;
    printLine(QStringLiteral("ondrel-service: ") + noLog->message());
    noLog.reset();
}

// Points `fd` at /dev/null.
void toNothing(int fd, int flags)
{
    const int nothing = ::open("/dev/null", flags | O_CLOEXEC);
    if (nothing < 0)
        return;
    if (nothing != fd) {
        ::dup2(nothing, fd);
        ::close(nothing);
    }
}

// Writes all of `bytes` to `fd`, waiting while a pipe is full as long as its reader reads, and
// never longer than `limit` in all: a reader that stops reading does not hold the start. A blocking
// descriptor too (another process's standard output, whose mode is not ours to change): only what
// poll() says has room goes, at most PIPE_BUF at a time, which a pipe with room takes at once.
bool writeWhole(int fd, const QByteArray& bytes, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (qsizetype at = 0; at < bytes.size();) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd room{fd, POLLOUT, 0};
        const int polled = ::poll(&room, 1, int(left.count()));
        if (polled < 0 && errno != EINTR)
            return false;
        if (polled <= 0)
            continue;
        if ((room.revents & POLLOUT) == 0)
            return false; // closed or failed
        const ssize_t wrote = ::write(fd, bytes.constData() + at,
                                      size_t(std::min<qsizetype>(bytes.size() - at, PIPE_BUF)));
        if (wrote > 0)
            at += wrote;
        else if (wrote < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
    }
    return true;
}

// How long the background start waits on whoever reads its report.
constexpr std::chrono::seconds reportLimit{10};

void reportReady(bool ok, const QByteArray& reason = {})
{
    if (ready < 0)
        return;
    // The started process returns on this report, and whoever waits for what it prints (a
    // shell's "$(ondrel-service --background 2>&1)") waits for every copy of its standard error:
    // from here on the service says what it has to say in its log.
    toNothing(STDERR_FILENO, O_WRONLY);
    const QByteArray report = (ok ? "1" : "0") + reason;
    writeWhole(ready, report, reportLimit);
    ::close(ready);
    ready = -1;
}

// Why the service cannot start: through the pipe when started in the background (as JSON, with
// the refused places as data when there are any), else on the standard error.
int fail(const QByteArray& reason, const PrivateFiles::PlacesRefusal& refusal = {})
{
    if (ready < 0) {
        // A refusal's commands are printed whole: the log's escaping would change them.
        if (refusal.isEmpty())
            printLine("ondrel-service: " + QString::fromUtf8(reason));
        else
            std::fprintf(stderr, "ondrel-service: %s\n", reason.constData());
    }
    if (serviceLog) {
        std::optional<LogFile::AsShown> shown;
        if (!refusal.isEmpty())
            shown.emplace();
        serviceLog->append(QStringLiteral("could not start: ") + QString::fromUtf8(reason));
    }
    QJsonObject report =
        refusal.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(refusal.toJson()).object();
    report.insert(QStringLiteral("reason"), QString::fromUtf8(reason));
    reportReady(false, QJsonDocument(report).toJson(QJsonDocument::Compact));
    return 1;
}

int detach()
{
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child > 0) {
        ::close(pipeEnds[1]);
        // Its status, then its report: read up to a byte past the bound the program reads too,
        // so that a longer report is known to be cut.
        QByteArray report;
        char buffer[4096];
        for (ssize_t got = 0; report.size() <= 1 + StartReport::maxBytes &&
                              (got = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
            if (got > 0)
                report.append(buffer, got);
            else if (errno != EINTR)
                break;
        }
        if (report.startsWith('1'))
            std::_Exit(0);
        const StartReport read = StartReport::read(report.mid(1));
        // For the program, the report as JSON (which escapes every control character). For a
        // person, one line: a refusal rendered whole, its paths escaped where they are shown and
        // quoted for a shell in its commands; anything else escaped as the log writes it, so a
        // planted name cannot move the cursor, ring, reorder the text or forge a line.
        const QByteArray printed = reportJson     ? read.json
                                   : read.refusal ? read.refusal->render().toUtf8()
                                                  : LogFile::boundedLine(read.reason).toUtf8();
        // Whole: the program's end of the pipe may be one that does not wait.
        writeWhole(STDOUT_FILENO, printed + '\n', reportLimit);
        std::_Exit(1);
    }
    ::close(pipeEnds[0]);
    ::setsid();
    // The service keeps none of its caller's descriptors, so whoever reads what the started
    // process prints sees its end once that process exits. The standard output and input go
    // now; the standard error carries what the start says until the service is ready.
    ready = pipeEnds[1];
    if (ready <= STDERR_FILENO) {
        // Started with a standard descriptor closed, the pipe took its place.
        ready = ::fcntl(pipeEnds[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(pipeEnds[1]);
        if (ready < 0)
            return -1;
    }
    toNothing(STDIN_FILENO, O_RDONLY);
    toNothing(STDOUT_FILENO, O_WRONLY);
    if (ready > STDERR_FILENO + 1)
        ::close_range(STDERR_FILENO + 1, unsigned(ready) - 1, 0);
    ::close_range(unsigned(ready) + 1, ~0U, 0);
    return 0;
}

// The status to exit with at once (the usage asked for, or an argument not known), or nothing to
// start the service.
std::optional<int> readArguments(int argc, char* argv[], bool& background)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return EXIT_SUCCESS;
        }
        if (argument == "--report-json") {
            reportJson = true;
            continue;
        }
        if (argument != "--background") {
            std::fprintf(
                stderr, "ondrel-service: unknown argument “%s”\n\n%s",
                LogFile::boundedLine(QString::fromLocal8Bit(argument)).toLocal8Bit().constData(),
                usage);
            return 2;
        }
        background = true;
    }
    return std::nullopt;
}

// Another process holds the service's lock: a service of this executable (maybe still starting)
// announces itself, and the start has nothing to do; anything else is named, and left alone.
int lockHeld(const QString& lockFile)
{
    const auto self = ServiceIdentity::ofThisProcess();
    // The holder writes who it is right after it takes the lock.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        const auto holder = ServiceIdentity::read(lockFile);
        if (holder && holder->isRunning()) {
            if (self && holder->runs(self->executable)) {
                qInfo("already running as process %lld", holder->processId);
                reportReady(true);
                return 0;
            }
            return fail(QStringLiteral("another copy of the service, “%1” (process %2), holds "
                                       "its lock in “%3”")
                            .arg(PrivateFiles::shownPath(holder->executable))
                            .arg(holder->processId)
                            .arg(PrivateFiles::shownPath(QFileInfo(lockFile).path()))
                            .toUtf8());
        }
        if (std::chrono::steady_clock::now() >= until)
            break;
        QThread::msleep(20);
    }
    const qint64 pid = ServiceIdentity::lockHolder(lockFile);
    return fail(QStringLiteral("%1 holds the service's lock “%2” but does not show that it is "
                               "the service, so it was not stopped")
                    .arg(pid > 0 ? ServiceIdentity::describeProcess(pid)
                                 : QStringLiteral("another process"),
                         PrivateFiles::shownPath(lockFile))
                    .toUtf8());
}

} // namespace

int main(int argc, char* argv[])
{
    bool background = false;
    if (const auto status = readArguments(argc, argv, background))
        return *status;
    // Before any thread exists: the background start forks here.
    if (background && detach() != 0) {
        std::fprintf(stderr, "ondrel-service: could not start in the background\n");
        return 1;
    }
    // Handled by sigwait below; blocked before any thread starts, so every thread inherits it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Large blocks (a library's read, a recording) come from the system and go back to it when
    // freed: left to itself the allocator raises these limits after the first such block and
    // keeps the peak of every later one.
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    // A write past the file size limit then fails like one on a full disk, and the call that
    // made it answers so, instead of the whole service being killed.
    std::signal(SIGXFSZ, SIG_IGN);
    openLog();

    try {
#if ONDREL_SERVICE_TEST_HOOKS
        // A report of exactly this many bytes ({"reason":"…"}), for a test of the way a report
        // takes to the program.
        if (const int bytes = qEnvironmentVariableIntValue("ONDREL_SERVICE_TEST_REPORT_BYTES");
            bytes > 13)
            return fail(QByteArray(bytes - 13, 'r'));
#endif
        const AppFolders folders = AppFolders::standard();
        folders.ensureForStart();
        tellNoLog();
        const QString runtime = folders.runtimeFolder();
        const QString lockFile = QDir(runtime).filePath(ServiceIdentity::lockFileName);
        const int lock = ::open(PathBytes::encode(lockFile).constData(),
                                O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock < 0) {
            const int error = errno;
            return fail(QStringLiteral("Could not open the lock file in “%1”: %2.")
                            .arg(PrivateFiles::shownPath(runtime),
                                 QString::fromLocal8Bit(std::strerror(error)))
                            .toUtf8());
        }
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0)
            return lockHeld(lockFile);
        // Who holds it, for the program: it may not read this process's executable. The program
        // reads it only from a file no one else may read (another program may have made it).
        struct stat lockStatus = {};
        if (::fstat(lock, &lockStatus) == 0 && (lockStatus.st_mode & 0077) != 0 &&
            ::fchmod(lock, S_IRUSR | S_IWUSR) == 0)
            qInfo("the lock file %s was open to others: it is private again",
                  PathBytes::encode(lockFile).constData());
        if (const auto self = ServiceIdentity::ofThisProcess()) {
            const QByteArray identity = self->toJson();
            if (::ftruncate(lock, 0) != 0 ||
                ::pwrite(lock, identity.constData(), size_t(identity.size()), 0) != identity.size())
                qWarning("could not write the lock file %s: %s",
                         PathBytes::encode(lockFile).constData(), std::strerror(errno));
            qInfo("started as process %lld from %s", self->processId,
                  PathBytes::encode(self->executable).constData());
        }

        HostedServer::Options options;
        // Made and checked by the service itself: it must see the folder as it was found.
        options.dataFolder = QDir(folders.dataFolder()).filePath(serviceFolderName);
        options.endpointFile = QDir(runtime).filePath(LocalServiceEndpoint::fileName);
        options.uid = ::getuid();
        options.resourceFolder = AppFolders::resourceFolder();
        ConnectionStore connections;
        options.engineKey = OutsideSpeechService::keyFromKeyring(connections);
        // The settings page's key: the one item of the program's that the service writes.
        options.storeEngineKey = [&connections](const QString& key) {
            connections.save(key, OutsideSpeechService::keyItem);
        };
        options.removeEngineKey = [&connections] {
            return connections.remove(OutsideSpeechService::keyItem);
        };
        // The local worker, when installed; its recordings go to a folder of the service's own
        // (the program's worker clears its folder when it starts).
        LocalQwen::Options local;
        local.supportFolder = folders.dataFolder();
        local.resourceFolder = options.resourceFolder;
        // Not needed to start: each local request tries again and reports it.
        local.requestFolder = QDir(folders.cachePath()).filePath(localRequestFolderName);
        try {
            folders.cacheFolder();
            PrivateFiles::ensureFolder(local.requestFolder);
        } catch (const FileError& e) {
            const LogFile::AsShown shown;
            qWarning("%s", e.what());
        }
        LocalQwen localQwen(local);
        options.localInstalled = [support = local.supportFolder] {
            return LocalQwen::installed(support);
        };
        options.localTranscribe = [&localQwen](const QString& file, const QString& language) {
            return localQwen.transcribe(file, language).result();
        };
        HostedServer server(options);
        server.start();
        reportReady(true);

        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stop();
        qInfo("stopped by signal %d", signal);
        return 0;
    } catch (const PlacesRefused& e) {
        // One refusal: the log's folder among the places, when it was refused too.
        PrivateFiles::PlacesRefusal refusal = e.refusal();
        if (logPlace)
            refusal.add(*logPlace);
        noLog.reset();
        return fail(refusal.render().toUtf8(), refusal);
    } catch (const FileError& e) {
        tellNoLog();
        // The window's sentence: a command in it as shown.
        const LogFile::AsShown shown;
        return fail(e.what());
    } catch (const std::exception& e) {
        tellNoLog();
        return fail(e.what());
    }
}
