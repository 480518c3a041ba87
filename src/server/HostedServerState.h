#pragma once

// The inside of HostedServer, shared by the files that hold its parts: the listener and its peer
// checks (HostedServer.cpp), the endpoint table (HostedServerApi.cpp), the speech engine and the
// chat relay (HostedServerSpeech.cpp), and the pages with their forms (HostedServerPages.cpp).

#include "server/HostedServer.h"
#include "server/LocalHttpServer.h"
#include "server/ServiceCertificate.h"
#include "server/ServiceStore.h"
#include "server/SpeechEngine.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcServer)

namespace HostedServerDetail {

using Request = LocalHttpServer::Request;
using Response = LocalHttpServer::Response;

// Request bodies each path takes, in bytes: a dictation or note section of 3,000,000 bytes is
// 4,000,000 characters of Base64, a review piece of 2,000,000 bytes 2,666,668.
constexpr size_t largestBody = 6 * 1024 * 1024;
qsizetype bodyLimit(const QString& path);

QByteArray jsonBytes(const QJsonObject& o);
void answerEncoded(Response& res, int status, std::string body);
void answer(Response& res, int status, const QJsonObject& body);
void refuse(Response& res, int status, const char* code);
QString randomToken();
bool sameSecret(const QString& a, const QString& b);
// Base64 of the standard alphabet with its padding, nothing else.
std::optional<QByteArray> strictBase64(const QJsonValue& v);
QString htmlEscaped(const QString& text);

} // namespace HostedServerDetail

struct HostedServer::State
{
    using SteadyClock = std::chrono::steady_clock;
    using Request = LocalHttpServer::Request;
    using Response = LocalHttpServer::Response;

    struct SignIn
    {
        enum class Decision
        {
            pending,
            approved,
            cancelled,
        };
        QString challenge;
        QString device;
        SteadyClock::time_point expires;
        Decision decision = Decision::pending;
        // The page's form token: one per sign-in, so a page opened again or an older tab
        // decides the same sign-in; empty once used.
        QString formToken;
    };

    Options options;
    std::mutex mutex;
    std::mutex pageTurn;
    mutable std::atomic<qint64> refusedPeers = 0;
    mutable std::atomic<qint64> lastRefusalNote = std::numeric_limits<qint64>::min() / 2;
    std::unique_ptr<ServiceStore> store;
    ServiceCertificate certificate;
    QByteArray certificateSha256;
    std::unique_ptr<LocalHttpServer> api;
    std::unique_ptr<LocalHttpServer> page;
    // Set once both servers listen; each server hands its connections their own port.
    std::atomic<int> apiPort = 0;
    std::atomic<int> pagePort = 0;
    bool announced = false;
    QHash<QString, SignIn> signIns;
    // The engine chosen on the settings page; none until the user chooses one.
    std::shared_ptr<const SpeechEngine> engine;
    QUrl engineURL;
    QString engineKind;  // "outside" or "local" while an engine is chosen
    QString savedKind;   // as saved, also when that engine cannot run now
    QString engineModel; // the chat model of summaries and answers
    const std::shared_ptr<SpeechEngine::ModelsWithoutEffort> modelsWithoutEffort =
        std::make_shared<SpeechEngine::ModelsWithoutEffort>();
    // The settings pages' form tokens, newest last.
    QStringList settingsFormTokens;
    // What a Save came to, kept for the one page the browser fetches after the Save's redirect.
    struct Outcome
    {
        int status = 200;
        QString title;
        QString body;
        SteadyClock::time_point expires;
    };
    std::mutex outcomesMutex;
    QHash<QString, Outcome> outcomes;

    static inline const QString engineFile = QStringLiteral("engine.json");

    bool localInstalled() const { return options.localInstalled && options.localInstalled(); }

    void loadEngine();

    // The chat model named on the settings page; the usual one when none is named.
    static QString chatModelOf(const QString& named);
    static bool isModelName(const QString& name);

    // The user's key as far as the service keeps track of it: whether one is stored, and its
    // digest, which tells the key the outside service refused from a new one.
    struct StoredKey
    {
        bool stored = false;
        QByteArray digest;
    };
    // Blocking: asks the keyring.
    StoredKey storedKey() const;
    QByteArray refusedKeyDigest; // of the key the outside service last refused

    // What the user must do before a dictation can be transcribed; nothing when the engine is
    // ready. `key` from storedKey(), asked before the lock is taken.
    std::optional<QString> engineProblem(const StoredKey& key) const;

    // ---- Who may talk to us ----

    // At accept, before a byte is read: only this user's own connections.
    bool admitsPeer(const sockaddr_in& peer, int port) const;

    // A page of some web site that the user's browser was sent to could reach us through a name
    // it controls that resolves to the loopback address: the name must be ours.
    static bool admitted(const Request& req, Response& res, int port);

    // ---- The account ----

    static QString currentPeriod();

    QJsonObject accountView(const QString& id, const std::optional<StoredKey>& key) const;

    // The session the request carries, or false with the refusal written.
    bool authorized(const Request& req, Response& res);

    // ---- The endpoint table ----

    void handleApi(const QString& path, const Request& req, Response& res);

    void handleAuth(const QString& action, const QJsonObject& body, const Request& req,
                    Response& res, const std::optional<StoredKey>& key);

    void handleAccount(const QString& action, const QJsonObject& body, Response& res,
                       const std::optional<StoredKey>& key);

    void handleSpeech(const QString& action, const QJsonObject& body, Response& res,
                      std::unique_lock<std::mutex>& lock);

    void count(std::unique_lock<std::mutex>& lock, ServiceStore::Usage seconds);

    // The numbered transcript parts of a summary or a question, each read strictly, with
    // distinct numbers.
    static std::optional<std::vector<HostedSummaryPart>> summaryParts(const QJsonValue& value);

    static QJsonObject noteAnswer(const SpeechEngine::NoteTranscript& note);

    void handleReview(const QString& action, const QJsonObject& body, Response& res);

    void dropExpiredSignIns();

    // ---- The sign-in page ----

    static void htmlPage(Response& res, int status, const QString& title, const QString& body);

    void showSignIn(const Request& req, Response& res);

    void decideSignIn(const Request& req, Response& res);

    // Opening the page does change state (a new form token), so another site may not open it.
    static bool fromThisSiteOrTheUser(const Request& req);

    QString engineStatus(bool hasKey) const;

    // Whether a key is stored and whether the outside service refused it; never the key.
    QString keyStatus(const StoredKey& key) const;

    // What a key may hold: it travels in a request header, so no spaces, controls or line
    // breaks, and a bounded length.
    static bool isKeyText(const QString& key);

    void showSettings(const Request& req, Response& res);

    // A Save is answered with a redirect to a page fetched by GET, which shows `title` and
    // `body` once: the browser then keeps no form body with the key for a reload or a restored
    // session.
    void settingsOutcome(Response& res, int status, const QString& title, const QString& body);
    // The outcome named by the redirect, taken; none when it is unknown, spent or expired.
    std::optional<Outcome> takeOutcome(const QString& id);

    void notSaved(Response& res, int status, const QString& why);

    void saveSettings(const Request& req, Response& res);

    void showLibrary(const std::string& path, Response& res);

    void announce();

    LocalServiceEndpoint endpointOf() const;
};
