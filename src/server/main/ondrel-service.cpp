// ondrel-service: this user's own local web service for Ondrel. Started by the program when
// nothing answers; one per user, held by a lock in the runtime folder.
#include "audio/LocalQwen.h"
#include "platform/AppFolders.h"
#include "platform/PrivateFiles.h"
#include "server/HostedServer.h"
#include "service/ConnectionStore.h"
#include "service/LocalServiceEndpoint.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <exception>

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QString lockFileName = QStringLiteral("ondrel-service.lock");
const QString serviceFolderName = QStringLiteral("service");
const QString localRequestFolderName = QStringLiteral("Service Worker");

// With --background the started process returns as soon as the service is ready or has failed,
// leaving the service in a session of its own; `ready` is the pipe that reports it.
int ready = -1;

void reportReady(bool ok)
{
    if (ready < 0)
        return;
    const char byte = ok ? '1' : '0';
    (void)!::write(ready, &byte, 1);
    ::close(ready);
    ready = -1;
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
        char byte = '0';
        const bool got = ::read(pipeEnds[0], &byte, 1) == 1;
        std::_Exit(got && byte == '1' ? 0 : 1);
    }
    ::close(pipeEnds[0]);
    ::setsid();
    ready = pipeEnds[1];
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    // Before any thread exists: the background start forks here.
    if (argc > 1 && QByteArray(argv[1]) == "--background" && detach() != 0) {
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

    try {
        const AppFolders folders = AppFolders::standard();
        const QString runtime = folders.runtimeFolder();
        const int lock = ::open(QFile::encodeName(QDir(runtime).filePath(lockFileName)).constData(),
                                O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock < 0) {
            std::fprintf(stderr, "ondrel-service: cannot open its lock file\n");
            reportReady(false);
            return 1;
        }
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            // Another service of this user runs; it announces itself.
            std::fprintf(stderr, "ondrel-service: already running\n");
            reportReady(true);
            return 0;
        }

        HostedServer::Options options;
        // Made and checked by the service itself: it must see the folder as it was found.
        options.dataFolder = QDir(folders.dataFolder()).filePath(serviceFolderName);
        options.endpointFile = QDir(runtime).filePath(LocalServiceEndpoint::fileName);
        options.uid = ::getuid();
        options.resourceFolder = AppFolders::resourceFolder();
        ConnectionStore connections;
        options.engineKey = OutsideSpeechService::keyFromKeyring(connections);
        // The local worker, when installed; its recordings go to a folder of the service's own
        // (the program's worker clears its folder when it starts).
        LocalQwen::Options local;
        local.supportFolder = folders.dataFolder();
        local.resourceFolder = options.resourceFolder;
        local.requestFolder = QDir(folders.cacheFolder()).filePath(localRequestFolderName);
        try {
            PrivateFiles::ensureFolder(local.requestFolder, PrivateFiles::Existing::MustBeOwn);
        } catch (const FileError& e) {
            // Each local request tries again and reports it.
            std::fprintf(stderr, "ondrel-service: %s\n", e.what());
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
        return 0;
    } catch (const FileError& e) {
        std::fprintf(stderr, "ondrel-service: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ondrel-service: %s\n", e.what());
    }
    reportReady(false);
    return 1;
}
