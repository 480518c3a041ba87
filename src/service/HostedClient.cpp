/*
 * Talks JSON over HTTP to the web service for dictation, notes, accounts, browser sign-in and
 * reviews. Each call that needs the service builds a JSON body and awaits send, which picks the
 * address, adds the credential and posts on the transport's thread pool. The call then judges the
 * status itself: an unexpected one goes through failure, which maps it to a HostedError, and the
 * body is read field by field or through decode. Only signOut ignores the reply. The address is
 * either fixed at construction or asked from a local-service source for every request.
 */
#include "service/HostedClient.h"

#include "platform/JsonCoding.h"
#include "platform/OperationCancelled.h"
#include "platform/PathBytes.h"
#include "platform/Text.h"
#include "service/CredentialForm.h"
#include "service/ServiceSentence.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <chrono>

Q_LOGGING_CATEGORY(lcHosted, "hosted-client")

namespace {

// The byte sizes are of the raw audio, before Base64 makes it a third larger: 3,000,000 bytes
// become 4,000,000 characters in the body. The context limit counts graphemes.
constexpr qsizetype minimumDictationBytes = 256;
constexpr qsizetype maximumUploadBytes = 3'000'000;
constexpr qsizetype wavHeaderBytes = 44;
constexpr qsizetype conversationContextCharacters = 1200;

// A JSON number read as an integer: only a whole number that fits 64 bits. QJsonValue keeps
// parsed integers exactly and falls back to the default for a fraction or an overflow, so two
// defaults tell them apart.
std::optional<qint64> integer(const QJsonValue& v)
{
    if (!v.isDouble())
        return std::nullopt;
    // For example 2.5 reads as 0 and then as 1 and is refused, while a true 0 reads as 0 both
    // times.
    const qint64 a = v.toInteger(0);
    if (a != v.toInteger(1))
        return std::nullopt;
    return a;
}

std::optional<QString> text(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    return v.isString() ? std::optional(v.toString()) : std::nullopt;
}

// "Retry-After" as whole seconds: decimal digits with an optional sign, nothing else; a negative
// delay counts as none to wait.
std::optional<qint64> retryAfterSeconds(const std::optional<QByteArray>& header)
{
    if (!header || header->isEmpty())
        return std::nullopt;
    static const QRegularExpression form(QStringLiteral("^[+-]?[0-9]+$"));
    const QString value = QString::fromLatin1(*header);
    if (!form.match(value).hasMatch())
        return std::nullopt;
    // The form also matches more digits than 64 bits can hold; toLongLong then reports failure and
    // the header counts as absent. "-5" gives 0, and an HTTP date has already failed the form.
    bool ok = false;
    const qint64 n = value.toLongLong(&ok);
    return ok ? std::optional(std::max<qint64>(0, n)) : std::nullopt;
}

// The endpoint's path as one more path component of the base URL, whether or not its path ends
// in "/" (resolving "dictate" against ".../api" would replace "api").
QUrl endpointURL(QUrl base, const QString& path)
{
    QString basePath = base.path();
    if (!basePath.endsWith(QLatin1Char('/')))
        basePath += QLatin1Char('/');
    base.setPath(basePath + path);
    return base;
}

// The name for log lines, such as "notes/ask", or just "dictate" for a body without an action.
// Nothing else of the body is logged, so audio and questions stay out of the log.
QString endpointName(const QString& path, const QJsonObject& body)
{
    const QString action = body.value(QStringLiteral("action")).toString();
    return action.isEmpty() ? path : path + QLatin1Char('/') + action;
}

} // namespace

HostedClient::HostedClient(std::unique_ptr<HttpTransport> session, QUrl baseURL,
                           Credentials credentials)
    : m_session(session ? std::move(session) : makeSession())
    , m_baseURL(std::move(baseURL))
    , m_credentials(std::move(credentials))
{}

// Client for the local service. No base URL is set, because send asks localService for the address
// on each request, and the default transport gets no certificate file, because each request
// carries the endpoint's own certificate.
HostedClient::HostedClient(std::unique_ptr<HttpTransport> session, EndpointSource localService,
                           Credentials credentials)
    : m_session(session ? std::move(session)
                        : std::make_unique<HttpTransport>(HttpTransport::Options{}))
    , m_localService(std::move(localService))
    , m_credentials(std::move(credentials))
{}

HostedClient::~HostedClient() = default;

bool HostedClient::buildUsesLocalService()
{
#if ONDREL_SERVICE_LOCAL
    return true;
#else
    return false;
#endif
}

// With test hooks built in, an address in the environment wins even over the local service, so it
// is checked first. Without the hooks the variable is not read here.
std::unique_ptr<HostedClient> HostedClient::forBuild(Credentials credentials,
                                                     EndpointSource localService)
{
#if ONDREL_SERVICE_TEST_HOOKS
    if (!qEnvironmentVariable("ONDREL_SERVICE_BASE_URL").isEmpty())
        return std::make_unique<HostedClient>(makeSession(), productionBaseURL(),
                                              std::move(credentials));
#endif
    if (buildUsesLocalService())
        return std::make_unique<HostedClient>(nullptr, std::move(localService),
                                              std::move(credentials));
    return std::make_unique<HostedClient>(makeSession(), productionBaseURL(),
                                          std::move(credentials));
}

QUrl HostedClient::productionBaseURL()
{
#if ONDREL_SERVICE_TEST_HOOKS
    const QString fromTest = qEnvironmentVariable("ONDREL_SERVICE_BASE_URL");
    if (!fromTest.isEmpty())
        return QUrl(fromTest);
#endif
    return QUrl(QStringLiteral(ONDREL_SERVICE_BASE_URL));
}

std::unique_ptr<HttpTransport> HostedClient::makeSession()
{
    HttpTransport::Options options;
#if ONDREL_SERVICE_TEST_HOOKS
    options.caFile = PathBytes::environment("ONDREL_SERVICE_CA_FILE");
#endif
    return std::make_unique<HttpTransport>(options);
}

// Sends one POST and returns the status, the JSON object and the retry delay, whatever the status
// is; judging it is left to the caller. It throws when there is no HTTP answer, no credential or
// no local service. The parameters are values because the coroutine can outlive the caller's
// arguments.
QCoro::Task<HostedClient::Reply> HostedClient::send(QString path, QJsonObject body,
                                                    Authorization authorization,
                                                    double timeoutSeconds, std::stop_token stop)
{
    HttpRequest request;
    request.url = endpointURL(m_baseURL, path);
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.idleTimeout = std::chrono::milliseconds(qint64(timeoutSeconds * 1000));
    const QString name = endpointName(path, body);

    // The credential lookup may wait on the keyring, and the body may hold megabytes of
    // Base64: both happen on the session's pool, not on the caller's thread.
    HttpTransport* session = m_session.get();
    // The worker gets copies of both callables, so it does not touch this object's members from
    // another thread. The transport is passed as a plain pointer and must live until the transfer
    // has ended.
    const Credentials credentials = m_credentials;
    const EndpointSource localService = m_localService;
    using Sent = std::pair<HttpResponse, std::optional<LocalServiceEndpoint>>;
    QFuture<Sent> transfer = QtConcurrent::run(
        session->pool(),
        [session, credentials, localService, path, request, body = std::move(body), authorization,
         stop]() mutable -> Sent {
            std::optional<LocalServiceEndpoint> endpoint;
            // Asked before the credential, so that a service that is not there fails as offline
            // without a keyring lookup. The address replaces the one set above. The endpoint
            // travels back with the response, so that desktopStart can check the page address
            // against the endpoint that was used.
            if (localService) {
                endpoint = localService();
                if (!endpoint)
                    throw HostedError::offline();
                request.url = endpointURL(endpoint->baseURL(), path);
                request.trustedCertificate = endpoint->certificatePem;
            }
            QString token = authorization.token;
            // A stored credential is looked up for each request. Having no lookup function counts
            // as not signed in, while a keyring that does not answer is a separate error: the
            // session may still be there.
            if (authorization.kind == Authorization::Kind::stored) {
                const HostedBearer bearer = credentials ? credentials() : HostedBearer::none();
                if (bearer.kind == HostedBearer::Kind::none)
                    throw HostedError::signInRequired();
                if (bearer.kind == HostedBearer::Kind::locked)
                    throw HostedError::keychainLocked();
                token = bearer.token;
            }
            // Added for a stored token and for one the caller gave; the two sign-in calls use
            // Kind::none, since no session exists yet.
            if (authorization.kind != Authorization::Kind::none)
                request.headers.append({"Authorization", "Bearer " + token.toUtf8()});
            request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
            return {session->post(request, stop), std::move(endpoint)};
        });
    const Sent sent = co_await transfer;
    const HttpResponse& response = sent.first;

    // Without an HTTP answer there is no status to return, so these cases become exceptions. A
    // foreign server counts as offline like a failed connection, and a stop is kept apart as
    // OperationCancelled, so that callers can tell it from a failure.
    switch (response.outcome) {
    case HttpResponse::Outcome::cancelled:
        throw OperationCancelled();
    case HttpResponse::Outcome::failed:
    case HttpResponse::Outcome::foreignServer:
        qCInfo(lcHosted) << name << "failed:" << response.failure;
        throw HostedError::offline();
    case HttpResponse::Outcome::unreadable:
        qCInfo(lcHosted) << name << "got an answer that is not HTTP";
        throw HostedError::invalidResponse();
    case HttpResponse::Outcome::answered:
        break;
    }
    Reply reply;
    reply.status = response.status;
    // A body that is not a JSON object leaves reply.json empty instead of failing, because the
    // status may be enough: a 502 with an HTML page still becomes unavailable.
    const QJsonDocument document = QJsonDocument::fromJson(response.body);
    if (document.isObject())
        reply.json = document.object();
    reply.retryAfter = retryAfterSeconds(response.header("Retry-After"));
    reply.endpoint = sent.second;
    qCDebug(lcHosted) << name << "answered" << reply.status;
    co_return reply;
}

// Maps a status to an error, using the body's "error" code where one status has several meanings.
// An absent code reads as empty text and falls to the general meaning: 401 without a code is
// signInRequired, 410 without one signInExpired.
HostedError HostedClient::failure(int status, const QJsonObject& json,
                                  std::optional<qint64> retryAfterHeader)
{
    const QString code = text(json, QStringLiteral("error")).value_or(QString());
    switch (status) {
    case 401:
        if (code == QLatin1String("session_expired"))
            return HostedError::sessionExpired();
        if (code == QLatin1String("beta_access_required"))
            return HostedError::accessCodeInvalid();
        return HostedError::signInRequired();
    case 402: {
        AllowanceDetails details;
        details.resetsAt = text(json, QStringLiteral("resetsAt")).value_or(QString());
        details.summaries =
            json.value(QStringLiteral("feature")).toString() == QLatin1String("summaries");
        details.remaining = remaining(json);
        return HostedError::allowanceUsed(details);
    }
    // Without this case a time-out would end as invalidRequest below, although trying again can
    // help.
    case 408:
        return HostedError::unavailable();
    case 410:
        if (code == QLatin1String("sign_in_cancelled"))
            return HostedError::signInCancelled();
        return HostedError::signInExpired();
    case 429:
        // service_busy comes first, as its error carries no delay. Otherwise the body beats the
        // header: 12 in the body and 30 in the header give 12. A body value of -5 gives 0, and 1.5
        // is no integer, so the header counts.
        if (code == QLatin1String("service_busy"))
            return HostedError::busy();
        if (const auto fromBody = integer(json.value(QStringLiteral("retryAfterSec"))))
            return HostedError::rateLimited(std::max<qint64>(0, *fromBody));
        return HostedError::rateLimited(retryAfterHeader);
    case 503:
        if (code == QLatin1String("accounts_unavailable"))
            return HostedError::accountsUnavailable();
        // A refusal names what the user must do first (store a key, choose an engine); an
        // outage says nothing and keeps the standard sentence.
        return HostedError::unavailable(reason(json).value_or(QString()));
    default:
        break;
    }
    if (status >= 500 && status <= 599)
        return HostedError::unavailable();
    // What is left keeps the service's code, or gets one made from the status, so 404 without a
    // code becomes "http_404".
    if (!code.isEmpty())
        return HostedError::invalidRequest(code);
    return HostedError::invalidRequest(QStringLiteral("http_") + QString::number(status));
}

// Reads the "remaining" object inside the given value, which is the whole body for a 402 and the
// "usage" object after a success. One of the two numbers is enough; with neither, the result is
// nothing rather than an empty record.
std::optional<HostedRemaining> HostedClient::remaining(const QJsonValue& container)
{
    if (!container.isObject())
        return std::nullopt;
    const QJsonValue inner = container.toObject().value(QStringLiteral("remaining"));
    if (!inner.isObject())
        return std::nullopt;
    const QJsonObject r = inner.toObject();
    HostedRemaining out{integer(r.value(QStringLiteral("dictationSeconds"))),
                        integer(r.value(QStringLiteral("notesSeconds")))};
    if (!out.dictationSeconds && !out.notesSeconds)
        return std::nullopt;
    return out;
}

std::optional<QString> HostedClient::message(const QJsonObject& json)
{
    const auto m = text(json, QStringLiteral("message"));
    if (!m)
        return std::nullopt;
    const QString trimmed = Text::trimmed(*m);
    return trimmed.isEmpty() ? std::nullopt : std::optional(trimmed);
}

std::optional<QString> HostedClient::reason(const QJsonObject& json)
{
    const auto m = text(json, QStringLiteral("message"));
    return m ? ServiceSentence::shown(*m) : std::nullopt;
}

// Turns one JSON value into T. An absent key arrives as an undefined value and fails the first
// check, so callers need not test for it. A DecodeError becomes invalidResponse, so that it
// reaches callers as a HostedError like the other failures.
template <class T> T HostedClient::decode(const QJsonValue& value)
{
    if (!value.isObject() && !value.isArray())
        throw HostedError::invalidResponse();
    try {
        return T::fromJson(value);
    } catch (const Json::DecodeError&) {
        throw HostedError::invalidResponse();
    }
}

// Sends the same keys for every mode; a bare mode leaves the context fields empty and replyAssist
// false. The conversation context is cut after its first 1200 graphemes, so that no combined
// character is split.
QJsonObject HostedClient::dictationBody(const HostedDictationRequest& request)
{
    // "exact" and "prompt" take the words as spoken: no surrounding text, no reply assist.
    const bool bare = request.cleanupMode == QLatin1String("exact") ||
                      request.cleanupMode == QLatin1String("prompt");
    QJsonArray dictionary;
    for (const auto& entry : request.dictionary)
        dictionary.append(
            QJsonObject{{"spelling", entry.spelling},
                        {"spokenForms", QJsonArray::fromStringList(entry.spokenForms)}});
    return QJsonObject{
        {"audioBase64", QString::fromLatin1(request.audio.toBase64())},
        {"mediaType", request.mediaType},
        {"language", request.language},
        {"cleanupMode", request.cleanupMode},
        {"dictionary", dictionary},
        {"contextBefore", bare ? QString() : request.contextBefore},
        {"contextAfter", bare ? QString() : request.contextAfter},
        {"conversationContext",
         bare ? QString()
              : Text::graphemePrefix(request.conversationContext, conversationContextCharacters)},
        {"writingSurface", request.writingSurface},
        {"replyAssist", bare ? false : request.replyAssist},
    };
}

QJsonArray HostedClient::partsJson(const std::vector<HostedSummaryPart>& parts)
{
    return Json::encodeArray(parts);
}

QCoro::Task<HostedDictationResult> HostedClient::dictate(HostedDictationRequest request,
                                                         std::stop_token stop)
{
    // Both limits are themselves allowed; 255 or 3,000,001 bytes are refused before the keyring or
    // the network is touched.
    if (request.audio.size() < minimumDictationBytes || request.audio.size() > maximumUploadBytes)
        throw HostedError::invalidRequest(QStringLiteral("invalid_recording"));
    const Reply reply = co_await send(QStringLiteral("dictate"), dictationBody(request),
                                      Authorization{Authorization::Kind::stored, {}}, 125, stop);
    if (reply.status != 200)
        throw failure(reply.status, reply.json, reply.retryAfter);
    // An empty transcript is a valid answer, an absent one is not.
    const auto transcript = text(reply.json, QStringLiteral("transcript"));
    if (!transcript)
        throw HostedError::invalidResponse();
    HostedDictationResult result;
    result.transcript = *transcript;
    result.formattingFallback =
        text(reply.json, QStringLiteral("formattingStatus")) == QStringLiteral("fallback");
    // When the service sends no raw text, the transcript takes its place, so the field is filled
    // either way.
    result.rawTranscript = text(reply.json, QStringLiteral("rawTranscript")).value_or(*transcript);
    const QJsonValue polished = reply.json.value(QStringLiteral("polished"));
    result.polished = polished.isBool() && polished.toBool();
    result.billedSeconds = integer(reply.json.value(QStringLiteral("billedSeconds")));
    result.remaining = remaining(reply.json.value(QStringLiteral("usage")));
    co_return result;
}

QCoro::Task<HostedNoteTranscript> HostedClient::transcribeNote(QByteArray wav, QString language,
                                                               std::stop_token stop)
{
    // This check must come before the next one: 40 bytes cannot hold a header and are an error,
    // while 100 bytes are a note without speech, answered with 0 billed seconds and no request.
    if (wav.size() < wavHeaderBytes || wav.size() > maximumUploadBytes)
        throw HostedError::invalidRequest(QStringLiteral("invalid_note"));
    // A header and a few samples: nothing worth a request.
    if (wav.size() < minimumDictationBytes) {
        HostedNoteTranscript silent;
        silent.billedSeconds = 0;
        co_return silent;
    }
    const QJsonObject body{{"action", "transcribe"},
                           {"language", language},
                           {"mediaType", "audio/wav"},
                           {"audioBase64", QString::fromLatin1(wav.toBase64())}};
    const Reply reply = co_await send(QStringLiteral("notes"), body,
                                      Authorization{Authorization::Kind::stored, {}}, 110, stop);
    if (reply.status != 200)
        throw failure(reply.status, reply.json, reply.retryAfter);
    const auto transcript = text(reply.json, QStringLiteral("transcript"));
    if (!transcript)
        throw HostedError::invalidResponse();
    HostedNoteTranscript result;
    result.transcript = *transcript;
    // An array of objects, or no words at all; within it, words that fail are skipped alone.
    const QJsonValue words = reply.json.value(QStringLiteral("words"));
    // toArray gives an empty list for a value of another type. One element that is not an object
    // drops all the words, but the transcript is kept.
    const QJsonArray list = words.toArray();
    const bool allObjects =
        words.isArray() &&
        std::all_of(list.begin(), list.end(), [](const QJsonValue& v) { return v.isObject(); });
    if (allObjects) {
        for (const QJsonValue& v : list) {
            const QJsonObject w = v.toObject();
            const auto wordText = text(w, QStringLiteral("text"));
            const auto start = integer(w.value(QStringLiteral("startMs")));
            const auto end = integer(w.value(QStringLiteral("endMs")));
            // A word needs text and whole, ordered times: 500 to 500 is kept, while 500 to 480 or
            // a start of 12.5 is skipped. Times are not compared between words.
            if (!wordText || wordText->isEmpty() || !start || !end || *start < 0 || *end < *start)
                continue;
            result.words.push_back({*wordText, *start, *end});
        }
    }
    result.billedSeconds = integer(reply.json.value(QStringLiteral("billedSeconds")));
    result.remaining = remaining(reply.json.value(QStringLiteral("usage")));
    co_return result;
}

QCoro::Task<HostedSummary> HostedClient::summarize(std::vector<HostedSummaryPart> parts,
                                                   std::stop_token stop)
{
    // With nothing to summarise, neither a request nor a credential is needed.
    if (parts.empty())
        co_return HostedSummary::empty();
    const QJsonObject body{{"action", "summarize"}, {"parts", partsJson(parts)}};
    const Reply reply = co_await send(QStringLiteral("notes"), body,
                                      Authorization{Authorization::Kind::stored, {}}, 75, stop);
    if (reply.status != 200)
        throw failure(reply.status, reply.json, reply.retryAfter);
    co_return decode<HostedSummary>(reply.json.value(QStringLiteral("summary")));
}

QCoro::Task<HostedAnswer> HostedClient::ask(QString question, std::vector<HostedSummaryPart> parts,
                                            std::stop_token stop)
{
    const QJsonObject body{{"action", "ask"}, {"question", question}, {"parts", partsJson(parts)}};
    const Reply reply = co_await send(QStringLiteral("notes"), body,
                                      Authorization{Authorization::Kind::stored, {}}, 75, stop);
    if (reply.status != 200)
        throw failure(reply.status, reply.json, reply.retryAfter);
    co_return decode<HostedAnswer>(reply.json.value(QStringLiteral("answer")));
}

QCoro::Task<DesktopSignInStart> HostedClient::desktopStart(QString challenge, QString device,
                                                           std::stop_token stop)
{
    const QJsonObject body{
        {"action", "desktop-start"}, {"challenge", challenge}, {"device", device}};
    const Reply reply = co_await send(QStringLiteral("auth"), body,
                                      Authorization{Authorization::Kind::none, {}}, 20, stop);
    if (reply.status != 200)
        throw failure(reply.status, reply.json, reply.retryAfter);
    const auto pollId = text(reply.json, QStringLiteral("pollId"));
    if (!pollId || pollId->isEmpty())
        throw HostedError::invalidResponse();
    const auto authUrl = text(reply.json, QStringLiteral("authUrl"));
    // Strict parsing refuses a malformed address instead of repairing it. An absent one becomes an
    // empty QUrl, which the check below refuses.
    const QUrl url = authUrl ? QUrl(*authUrl, QUrl::StrictMode) : QUrl();
    // The local service's own page is plain http on the loopback address (a browser would
    // warn about its certificate); every other page must be https.
    const bool localPage = reply.endpoint && reply.endpoint->isSignInPage(url);
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("https") && !localPage))
        throw HostedError::invalidResponse();
    DesktopSignInStart start;
    start.pollId = *pollId;
    start.authURL = url;
    // A missing or fractional number falls back to 600 or 3. Other values pass unchanged;
    // DesktopSignIn::run applies its own bounds to both.
    start.expiresInSec = integer(reply.json.value(QStringLiteral("expiresInSec"))).value_or(600);
    start.intervalSec = integer(reply.json.value(QStringLiteral("intervalSec"))).value_or(3);
    co_return start;
}

QCoro::Task<DesktopClaim> HostedClient::desktopClaim(QString pollId, QString verifier,
                                                     std::stop_token stop)
{
    const QJsonObject body{{"action", "desktop-claim"}, {"pollId", pollId}, {"verifier", verifier}};
    const Reply reply = co_await send(QStringLiteral("auth"), body,
                                      Authorization{Authorization::Kind::none, {}}, 20, stop);
    // The pending answer must be taken out before the check for 200, which would turn it into an
    // error and end the polling.
    if (reply.status == 202)
        co_return DesktopClaim::pending();
    if (reply.status != 200)
        throw failure(reply.status, reply.json, reply.retryAfter);
    const auto session = text(reply.json, QStringLiteral("session"));
    // The form is checked before the token is handed out, so a malformed one is not stored or sent
    // as a bearer.
    if (!session || !CredentialForm::isSessionToken(*session))
        throw HostedError::invalidResponse();
    if (!reply.json.contains(QStringLiteral("account")))
        throw HostedError::invalidResponse();
    co_return DesktopClaim::signedIn(
        *session, decode<AccountView>(reply.json.value(QStringLiteral("account"))));
}

QCoro::Task<AccountView> HostedClient::me(std::stop_token stop)
{
    const QJsonObject body{{"action", "me"}};
    const Reply reply = co_await send(QStringLiteral("account"), body,
                                      Authorization{Authorization::Kind::stored, {}}, 20, stop);
    if (reply.status != 200)
        throw failure(reply.status, reply.json, reply.retryAfter);
    co_return decode<AccountView>(reply.json);
}

// Tells the service to end the session, using the token given by the caller rather than the stored
// one, so it does not depend on a keyring lookup. The stop token passed on can never be triggered,
// and the status of the reply is not looked at.
QCoro::Task<void> HostedClient::signOut(QString token)
{
    // Built outside the try block: g++ 12 mishandles temporaries of a co_await inside one.
    const QJsonObject body{{"action", "signout"}};
    const Authorization authorization{Authorization::Kind::token, token};
    QCoro::Task<Reply> request =
        send(QStringLiteral("auth"), body, authorization, 10, std::stop_token());
    try {
        co_await std::move(request);
    } catch (...) {
        // The caller forgets the credentials whatever the service heard.
    }
}

QCoro::Task<AccountDeletion> HostedClient::deleteAccount(std::stop_token stop)
{
    const QJsonObject body{{"action", "delete"}, {"confirm", "DELETE"}};
    const Reply reply = co_await send(QStringLiteral("account"), body,
                                      Authorization{Authorization::Kind::stored, {}}, 30, stop);
    if (reply.status != 200)
        throw failure(reply.status, reply.json, reply.retryAfter);
    const QJsonValue deleted = reply.json.value(QStringLiteral("deleted"));
    // A 200 alone is not taken as a deletion: without a true "deleted" the caller gets
    // invalidResponse.
    if (!deleted.isBool() || !deleted.toBool())
        throw HostedError::invalidResponse();
    co_return AccountDeletion{message(reply.json)};
}

QCoro::Task<void> HostedClient::uploadReview(QJsonObject body, std::stop_token stop)
{
    const Reply reply = co_await send(QStringLiteral("review"), std::move(body),
                                      Authorization{Authorization::Kind::stored, {}}, 30, stop);
    // The caller's body was sent as it is, with no action added. Only 200 together with a true
    // "saved" counts as stored.
    const QJsonValue saved = reply.json.value(QStringLiteral("saved"));
    if (reply.status == 200 && saved.isBool() && saved.toBool())
        co_return;
    throw failure(reply.status, reply.json, reply.retryAfter);
}
