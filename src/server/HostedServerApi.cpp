/*
 * Answers the service's JSON calls for sign-in, account, speech and review. handleApi checks the
 * size, type, JSON and action, takes the mutex and passes the call to the handler for its path;
 * outside the auth path a valid session is required first. A sign-in runs from desktop-start,
 * which puts an entry in signIns, through the user's decision on the web page, to desktop-claim,
 * which trades the approved entry for a session. The handlers use signIns and the store with that
 * mutex already held, so they must not be called without it.
 */
#include "platform/JsonCoding.h"
#include "platform/PrivateFiles.h"
#include "server/HostedServerState.h"
#include "server/StrictJson.h"
#include "service/CredentialForm.h"
#include "service/DesktopSignIn.h"
#include "service/ServiceProtocol.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>

using namespace HostedServerDetail;

namespace {

constexpr qsizetype maximumDeviceCharacters = 200;
// Counts each entry still in signIns, so one that is decided but not yet claimed keeps its place
// until it is claimed or expires.
constexpr int maximumOpenSignIns = 20;
// Sent to the program as advice; nothing here enforces the wait.
constexpr qint64 signInRetryAfterSeconds = 60;

// Checks only the form of a challenge; that the caller holds the matching verifier is proved
// later, at desktop-claim.
bool isProofKey(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    return form.match(text).hasMatch();
}

} // namespace

// The month is taken in UTC, so usage rolls over at one instant whatever the computer's time zone:
// 00:30 on 1 March at UTC+1 still belongs to "2025-02".
QString HostedServer::State::currentPeriod()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM"));
}

// The engine member appears only when the caller passes a key lookup; one that found no key still
// counts as passed, and engineProblem judges it. Limits and remaining amounts are fixed zeros,
// while the usage comes from the store.
QJsonObject HostedServer::State::accountView(const QString& id,
                                             const std::optional<StoredKey>& key) const
{
    const QString period = currentPeriod();
    const ServiceStore::Usage used = store->usage(period);
    QJsonObject view{
        {"account", QJsonObject{{"id", id}, {"email", ""}, {"kind", "google"}}},
        {"limits", QJsonObject{{"dictationSeconds", 0},
                               {"notesSeconds", 0},
                               {"notesEnabled", false},
                               {"summaries", 0}}},
        {"usage", QJsonObject{{"period", period},
                              {"dictationSeconds", used.dictationSeconds},
                              {"notesSeconds", used.notesSeconds},
                              {"summaries", 0},
                              {"resetsAt", ""}}},
        {"remaining", QJsonObject{{"dictationSeconds", 0}, {"notesSeconds", 0}}},
        {"reviewArchive", true},
    };
    // Whether a dictation would be transcribed now, for the program's connection check.
    if (key) {
        const auto problem = engineProblem(*key);
        QJsonObject engineState{{"ready", !problem}};
        if (problem)
            engineState.insert("message", *problem);
        view.insert("engine", engineState);
    }
    return view;
}

// On false the refusal is already written to res, so the caller just returns. The token's form is
// checked before the store is asked, and an access code gets an error of its own, so the program
// can tell it from a malformed token.
bool HostedServer::State::authorized(const Request& req, Response& res)
{
    const QString header = QString::fromStdString(req.headerValue("Authorization"));
    const QString token = header.startsWith(QLatin1String("Bearer ")) ? header.mid(7) : QString();
    if (CredentialForm::isAccessCode(token)) {
        refuse(res, 401, "beta_access_required");
        return false;
    }
    if (!CredentialForm::isSessionToken(token)) {
        refuse(res, 401, "sign_in_required");
        return false;
    }
    // A session without an account is refused too, which lets handleAccount dereference
    // accountId() unchecked under the same lock.
    if (!store->hasSession(token) || !store->accountId()) {
        refuse(res, 401, "session_expired");
        return false;
    }
    return true;
}

void HostedServer::State::handleApi(const QString& path, const Request& req, Response& res)
{
    if (qsizetype(req.body.size()) > bodyLimit(path))
        return refuse(res, 413, "payload_too_large");
    const std::string type = req.headerValue("Content-Type");
    // rfind with position 0 is a prefix test: "application/json; charset=utf-8" passes,
    // "application/jsonx" does not.
    if (type != "application/json" && type.rfind("application/json;", 0) != 0)
        return refuse(res, 415, "unsupported_media_type");
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(req.body.data(), qsizetype(req.body.size())), &error);
    // Duplicate keys are looked for in the raw bytes, because a QJsonObject holds one value per
    // key and no longer shows them.
    if (error.error != QJsonParseError::NoError || !document.isObject() ||
        StrictJson::hasDuplicateKeys(
            QByteArray::fromRawData(req.body.data(), qsizetype(req.body.size()))))
        return refuse(res, 400, "invalid_json");
    const QJsonObject body = document.object();
    const QJsonValue actionValue = body.value("action");
    // A dictate call is named by its path alone and must not carry an action, not even null; the
    // other paths must name theirs as a string.
    if (path == QLatin1String("dictate") ? body.contains("action") : !actionValue.isString())
        return refuse(res, 400, "unknown_action");
    const QString action =
        path == QLatin1String("dictate") ? QStringLiteral("dictate") : actionValue.toString();
    if (ServiceProtocol::pathOfAction(action) != path)
        return refuse(res, 400, "unknown_action");

    // The keyring may take a moment: asked before the lock, so other calls go on.
    const std::optional<StoredKey> key =
        action == QLatin1String("me") || action == QLatin1String("desktop-claim")
            ? std::optional(storedKey())
            : std::nullopt;
    // A unique_lock, because handleSpeech receives it by reference and may release it while it
    // works.
    std::unique_lock lock(mutex);
    try {
        if (path == QLatin1String("auth"))
            return handleAuth(action, body, req, res, key);
        if (!authorized(req, res))
            return;
        if (path == QLatin1String("account"))
            return handleAccount(action, body, res, key);
        if (path == QLatin1String("dictate") || path == QLatin1String("notes"))
            return handleSpeech(action, body, res, lock);
        return handleReview(action, body, res);
    } catch (const FileError& e) {
        // The error may have been thrown while the lock was released; the store is used again only
        // with it held.
        if (!lock.owns_lock())
            lock.lock();
        store->reportFailure(e);
        refuse(res, 500, "storage_failed");
    }
}

void HostedServer::State::handleAuth(const QString& action, const QJsonObject& body,
                                     const Request& req, Response& res,
                                     const std::optional<StoredKey>& key)
{
    // The session is not checked first, and the answer is the same with or without a bearer token.
    if (action == QLatin1String("signout")) {
        const QString header = QString::fromStdString(req.headerValue("Authorization"));
        if (header.startsWith(QLatin1String("Bearer ")))
            store->removeSession(header.mid(7));
        return answer(res, 200, QJsonObject{{"signedOut", true}});
    }
    // Done before the count and the lookup below, so expired entries neither take up places nor
    // can be claimed.
    dropExpiredSignIns();
    if (action == QLatin1String("desktop-start")) {
        const QString challenge = body.value("challenge").toString();
        if (!isProofKey(challenge) || !body.value("device").isString())
            return refuse(res, 400, "invalid_request");
        if (signIns.size() >= maximumOpenSignIns)
            return answer(
                res, 429,
                QJsonObject{{"error", "rate_limited"}, {"retryAfterSec", signInRetryAfterSeconds}});
        const QString pollId = randomToken();
        SignIn s;
        s.challenge = challenge;
        s.device = body.value("device").toString().left(maximumDeviceCharacters);
        // Goes into the sign-in page's form and not into the answer below, so the poll id alone
        // cannot decide the sign-in.
        s.formToken = randomToken();
        s.expires = SteadyClock::now() + std::chrono::seconds(options.signInExpirySeconds);
        signIns.insert(pollId, s);
        QUrl page;
        page.setScheme(QStringLiteral("http"));
        page.setHost(LocalServiceEndpoint::loopbackAddress);
        page.setPort(pagePort);
        page.setPath(QStringLiteral("/signin"));
        page.setQuery(QStringLiteral("poll=") + pollId);
        return answer(res, 200,
                      QJsonObject{{"pollId", pollId},
                                  {"authUrl", page.toString(QUrl::FullyEncoded)},
                                  {"expiresInSec", options.signInExpirySeconds},
                                  {"intervalSec", options.signInIntervalSeconds}});
    }
    // desktop-claim
    const QString pollId = body.value("pollId").toString();
    const auto s = signIns.find(pollId);
    if (s == signIns.end())
        return refuse(res, 410, "sign_in_expired");
    // Checked before the decision is looked at, so the poll id alone does not reveal it. A wrong
    // verifier leaves the entry in place for the right one.
    if (!sameSecret(DesktopSignIn::challenge(body.value("verifier").toString()), s->challenge))
        return refuse(res, 400, "invalid_verifier");
    switch (s->decision) {
    case SignIn::Decision::pending:
        return answer(res, 202, QJsonObject{{"status", "pending"}});
    case SignIn::Decision::cancelled:
        signIns.erase(s);
        return refuse(res, 410, "sign_in_cancelled");
    case SignIn::Decision::approved:
        break;
    }
    // Erased before the session is made: one approval gives at most one session, and a repeated
    // claim gets sign_in_expired.
    signIns.erase(s);
    const QString id = store->ensureAccount();
    const QString session = QString::fromLatin1(CredentialForm::sessionPrefix) + randomToken();
    store->addSession(session);
    answer(res, 200, QJsonObject{{"session", session}, {"account", accountView(id, key)}});
}

void HostedServer::State::handleAccount(const QString& action, const QJsonObject& body,
                                        Response& res, const std::optional<StoredKey>& key)
{
    const QString id = *store->accountId();
    if (action == QLatin1String("me"))
        return answer(res, 200, accountView(id, key));
    if (action == QLatin1String("delete")) {
        if (body.value("confirm").toString() != QLatin1String("DELETE"))
            return refuse(res, 400, "confirmation_required");
        store->deleteAccount();
        return answer(res, 200,
                      QJsonObject{{"deleted", true},
                                  {"message", "Your account and its library on this computer "
                                              "were deleted."}});
    }
    // The actions above need no account id. The workspace calls must name the account they were
    // made for, so that data held for an earlier account is not mixed into the present one.
    if (body.value("accountId").toString() != id)
        return answer(res, 409,
                      QJsonObject{{"error", "account_changed"},
                                  {"message", "This session belongs to another account."}});
    if (action == QLatin1String("workspace-read")) {
        const QJsonValue since = body.value("sinceRevision");
        // toInteger returns its default for a number that is not whole, so two different defaults
        // expose one: 7 gives 7 twice, while 1.5 gives -2 and -3 and is refused. The lowest
        // revision accepted is -1.
        if (!since.isDouble() || since.toInteger(-2) != since.toInteger(-3) ||
            since.toInteger() < -1)
            return refuse(res, 400, "invalid_request");
        auto a = store->workspaceRead(since.toInteger());
        return answerEncoded(res, a.status, std::move(a.body));
    }
    const QJsonValue expected = body.value("expectedVersion");
    if (!body.value("record").isObject() || !expected.isDouble() ||
        expected.toInteger(-2) != expected.toInteger(-3) || expected.toInteger() < 0 ||
        !body.value("mutationId").isString())
        return refuse(res, 400, "invalid_request");
    const auto a = store->workspaceSave(body.value("record").toObject(), expected.toInteger(),
                                        body.value("mutationId").toString());
    answer(res, a.status, a.body);
}

// Whatever is not a chunk is taken as a commit, so a new action for this path needs a branch of
// its own.
void HostedServer::State::handleReview(const QString& action, const QJsonObject& body,
                                       Response& res)
{
    ServiceStore::Answer a;
    if (action == QLatin1String("chunk")) {
        const auto data = strictBase64(body.value("data"));
        if (!data || !body.value("hash").isString())
            return refuse(res, 400, "invalid_request");
        a = store->reviewChunk(body.value("hash").toString(), *data);
    } else {
        if (!body.value("manifest").isObject())
            return refuse(res, 400, "invalid_manifest");
        a = store->reviewCommit(body.value("manifest").toObject());
    }
    answer(res, a.status, a.body);
}

void HostedServer::State::dropExpiredSignIns()
{
    const auto now = SteadyClock::now();
    // erase returns the entry after the removed one, so the loop steps forward itself only when it
    // keeps an entry.
    for (auto i = signIns.begin(); i != signIns.end();) {
        if (i->expires <= now)
            i = signIns.erase(i);
        else
            ++i;
    }
}
