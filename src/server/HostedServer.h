#pragma once

#include "audio/OutsideSpeechService.h"
#include "server/PeerCredentials.h"
#include "server/SpeechEngine.h"
#include "service/LocalServiceEndpoint.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>

// The product's web service as this user's own local service: the endpoint table under "/api/"
// over HTTPS on the loopback address with a certificate of its own, and the sign-in page over
// plain HTTP on another loopback port. Only connections of the user who runs it are served, and
// only requests that name the loopback address as their host. Handlers run on the servers'
// thread pools; all state is behind one lock.
class HostedServer
{
public:
    struct Options
    {
        QString dataFolder;   // the service's own folder (created 0700)
        QString endpointFile; // where the endpoint is announced; empty: nowhere
        uid_t uid = 0;        // the only user served
        std::function<std::optional<uid_t>(const PeerCredentials::Connection&)> peerOwner =
            &PeerCredentials::owner;
        // How long a connection may take to send a request's header.
        std::chrono::milliseconds headerDeadline{5000};
        qint64 signInExpirySeconds = 600;
        qint64 signInIntervalSeconds = 2;
        // The engine's needs: the clean-up scripts, the user's key for the outside service
        // (asked for each call, never kept), and the authorities it trusts (empty: the system's).
        QString resourceFolder;
        OutsideSpeechService::KeyProvider engineKey;
        // The settings page stores a new key in the item `engineKey` reads, or removes it.
        // Blocking (the keyring); store throws, remove answers false, when the keyring refuses.
        std::function<void(const QString&)> storeEngineKey;
        std::function<bool()> removeEngineKey;
        QString outsideCaFile;
        // The local speech worker, when it is installed.
        SpeechEngine::LocalTranscribe localTranscribe;
        std::function<bool()> localInstalled;
        // How long a summary or an answer may take the chat model.
        std::chrono::milliseconds notesDeadline{std::chrono::seconds(60)};
#if ONDREL_SERVICE_TEST_HOOKS
        // Runs each page's handler once the page has its turn: a test counts the pages at once.
        std::function<void(const std::function<void()>& handler)> pageInTurnForTests;
#endif
    };

    explicit HostedServer(Options options);
    // Stops both servers and removes the announcement it wrote.
    ~HostedServer();
    HostedServer(const HostedServer&) = delete;
    HostedServer& operator=(const HostedServer&) = delete;

    // Binds both servers (the port of the last run when it is free), starts them and writes the
    // announcement. Throws FileError or std::runtime_error.
    void start();
    void stop();

    LocalServiceEndpoint endpoint() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};
