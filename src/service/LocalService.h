#pragma once

#include "platform/PlaceRefusal.h"
#include "service/HostedClient.h"
#include "service/LocalServiceEndpoint.h"

#include <QString>
#include <QThreadPool>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

// This user's local web service as the program sees it: the announcement file it writes in the
// runtime folder, a check that it answers there with the announced certificate, and starting it
// (the executable beside the program's own) when nothing valid answers.
class LocalService
{
public:
    static inline const QString executableName = QStringLiteral("ondrel-service");
    // The longest reason of a failed start that is shown; a refusal of places is shown whole.
    static constexpr qsizetype maxFailureCharacters = 300;

    struct Options
    {
        QString endpointFile;
        QString executable;
        // How long a start may take until the service answers.
        std::chrono::milliseconds startLimit{std::chrono::seconds(10)};
        // The places the program itself needs that others could change; nothing when none (runs
        // on the object's own thread before each reach).
        std::function<std::optional<PrivateFiles::PlacesRefusal>()> checkFolders;
    };
    // The announcement in `runtimeFolder`, the executable beside the running program's.
    static Options standard(const QString& runtimeFolder);

    explicit LocalService(Options options);
    ~LocalService();

    // What the file announces now (reads the file; any thread).
    std::optional<LocalServiceEndpoint> endpoint() const;
    // For HostedClient: reads the announcement before each request, and starts the service
    // again (blocking, on the client's own thread) when the announced one is gone. Throws
    // HostedError::offline with the service's reason when it could not start and said why.
    HostedClient::EndpointSource endpointSource() const;

    // Where the service answers, or why it could not be started.
    struct Reached
    {
        std::optional<LocalServiceEndpoint> endpoint;
        // The service's own reason (one line) when there is no endpoint.
        QString failure;
        // Every place this start needs that others could change, the program's and the
        // service's, in one; nothing once they are mended.
        std::optional<PrivateFiles::PlacesRefusal> refusal;
    };
    // The service once it answers, starting it when nothing valid answers. Runs on the object's
    // own thread.
    QCoro::Task<Reached> reach();
    // The same, blocking: for a thread that may wait. `failure` receives the service's own
    // reason (one line) when it could not start and said why.
    static std::optional<LocalServiceEndpoint>
    ensureRunningNow(const Options& options, QString* failure = nullptr,
                     std::optional<PrivateFiles::PlacesRefusal>* refusal = nullptr);
    // True when the service at `endpoint` answers over TLS with the announced certificate.
    static bool answers(const LocalServiceEndpoint& endpoint);
    // Asks the process `processId` to stop (SIGTERM) when the service's lock file, read now,
    // still names it as a running copy of the service other than `options.executable`. The
    // process is pinned before that proof, so that a pid taken over meanwhile gets no signal.
    // True when it was asked.
    static bool askOtherCopyToStop(const Options& options, qint64 processId);
#if ONDREL_SERVICE_TEST_HOOKS
    // Runs in askOtherCopyToStop once the process is proven, just before the signal: a test
    // hands the pid to a process of its own there.
    static inline std::function<void()> afterProofForTests;
#endif

private:
    Options m_options;
    QThreadPool m_pool;
};
