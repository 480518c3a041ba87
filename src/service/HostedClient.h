#pragma once

#include "platform/HttpTransport.h"
#include "service/HostedAccountService.h"
#include "service/HostedBearer.h"
#include "service/HostedDictating.h"
#include "service/HostedError.h"
#include "service/HostedNotesService.h"
#include "service/LocalServiceEndpoint.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include <functional>
#include <memory>

// The program's only client of the product's web service. Every call is one JSON POST to a path
// under the base URL, answered by a status and, as a rule, a JSON object; the client never
// retries. Several calls may be in flight at once, each on a thread of the session's pool; the
// calling coroutine resumes on its own thread. A credential never appears in a log or an error.
class HostedClient : public HostedDictating, public HostedNotesService, public HostedAccountService
{
public:
    // Returns the credential in force; called off the calling thread, once per request that
    // uses the stored credential.
    using Credentials = std::function<HostedBearer()>;

    // Where this user's local service answers now; read off the calling thread before every
    // request, so a service that restarted on another port is followed. Nothing: not running.
    using EndpointSource = std::function<std::optional<LocalServiceEndpoint>()>;

    HostedClient(std::unique_ptr<HttpTransport> session, QUrl baseURL, Credentials credentials);
    // A client of the local service: its base URL and its one trusted certificate come from
    // `localService` for each request; its sign-in page may be plain http on the loopback address.
    HostedClient(std::unique_ptr<HttpTransport> session, EndpointSource localService,
                 Credentials credentials);
    ~HostedClient() override;

    // True for a client of the local service (so the caller should see that it runs).
    bool usesLocalService() const { return bool(m_localService); }
    // True when this build talks to the local service rather than the product's address.
    static bool buildUsesLocalService();
    // The client this build talks to: with the service test hooks, the base URL and CA file from
    // the environment when ONDREL_SERVICE_BASE_URL is set; otherwise, in a local build, the local
    // service that `localService` announces; otherwise the product's address.
    static std::unique_ptr<HostedClient> forBuild(Credentials credentials,
                                                  EndpointSource localService);

    // The product's service base URL ("https://<host>/api/"), a constant of the build. Only a
    // build with the service test hooks (never a release build) takes ONDREL_SERVICE_BASE_URL
    // from the environment instead.
    static QUrl productionBaseURL();
    // A session trusting the system's certificate authorities (with the service test hooks, the
    // file in ONDREL_SERVICE_CA_FILE when set).
    static std::unique_ptr<HttpTransport> makeSession();

    QCoro::Task<HostedDictationResult> dictate(HostedDictationRequest request,
                                               std::stop_token stop = {}) override;

    QCoro::Task<HostedNoteTranscript> transcribeNote(QByteArray wav, QString language,
                                                     std::stop_token stop = {}) override;
    QCoro::Task<HostedSummary> summarize(std::vector<HostedSummaryPart> parts,
                                         std::stop_token stop = {}) override;
    QCoro::Task<HostedAnswer> ask(QString question, std::vector<HostedSummaryPart> parts,
                                  std::stop_token stop = {}) override;

    QCoro::Task<DesktopSignInStart> desktopStart(QString challenge, QString device,
                                                 std::stop_token stop = {}) override;
    QCoro::Task<DesktopClaim> desktopClaim(QString pollId, QString verifier,
                                           std::stop_token stop = {}) override;
    QCoro::Task<AccountView> me(std::stop_token stop = {}) override;
    QCoro::Task<void> signOut(QString token) override;
    QCoro::Task<AccountDeletion> deleteAccount(std::stop_token stop = {}) override;

    // Sends a review upload as built by the review archive; returns once the service saved it.
    QCoro::Task<void> uploadReview(QJsonObject body, std::stop_token stop = {});

private:
    struct Authorization
    {
        enum class Kind
        {
            none,
            stored,
            token,
        };
        Kind kind = Kind::none;
        QString token;
    };
    struct Reply
    {
        int status = 0;
        QJsonObject json; // empty when the body was empty, not JSON, or not an object
        std::optional<qint64> retryAfter;
        std::optional<LocalServiceEndpoint> endpoint; // the local service that answered
    };

    QCoro::Task<Reply> send(QString path, QJsonObject body, Authorization authorization,
                            double timeoutSeconds, std::stop_token stop);

    static HostedError failure(int status, const QJsonObject& json,
                               std::optional<qint64> retryAfterHeader);
    static std::optional<HostedRemaining> remaining(const QJsonValue& container);
    static std::optional<QString> message(const QJsonObject& json);
    // The sentence of a 503 refusal, shown to the user: one short line of plain text.
    static std::optional<QString> reason(const QJsonObject& json);
    static QJsonObject dictationBody(const HostedDictationRequest& request);
    static QJsonArray partsJson(const std::vector<HostedSummaryPart>& parts);
    template <class T> static T decode(const QJsonValue& value);

    std::unique_ptr<HttpTransport> m_session;
    QUrl m_baseURL;
    EndpointSource m_localService;
    Credentials m_credentials;
};
