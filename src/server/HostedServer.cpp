#include "server/HostedServer.h"

#include "audio/EngineSetup.h"
#include "audio/LocalQwen.h"
#include "platform/JsonCoding.h"
#include "platform/PrivateFiles.h"
#include "platform/SecureRandom.h"
#include "platform/Sha256.h"
#include "server/LocalHttpServer.h"
#include "server/ServiceCertificate.h"
#include "server/ServiceStore.h"
#include "server/SpeechEngine.h"
#include "server/StrictJson.h"
#include "service/CredentialForm.h"
#include "service/DesktopSignIn.h"
#include "service/ServiceProtocol.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcServer, "local-service")

namespace {

using SteadyClock = std::chrono::steady_clock;
using Request = LocalHttpServer::Request;
using Response = LocalHttpServer::Response;

// Request bodies each path takes, in bytes: a dictation or note section of 3,000,000 bytes is
// 4,000,000 characters of Base64, a review piece of 2,000,000 bytes 2,666,668.
constexpr size_t largestBody = 6 * 1024 * 1024;
qsizetype bodyLimit(const QString& path)
{
    if (path == QLatin1String("auth"))
        return 64 * 1024;
    if (path == QLatin1String("review"))
        return 3 * 1024 * 1024;
    return qsizetype(largestBody);
}
constexpr qsizetype maximumAudioBytes = 3'000'000;
constexpr qsizetype minimumDictationBytes = 256;
constexpr qsizetype wavHeaderBytes = 44;
constexpr qsizetype maximumDeviceCharacters = 200;
constexpr int maximumOpenSignIns = 20;
constexpr qint64 signInRetryAfterSeconds = 60;
// Settings pages open in other tabs stay savable: each keeps its token until its own Save.
constexpr qsizetype settingsTokensKept = 4;

const QString outOfDateMessage =
    QStringLiteral("This page is out of date. Reload it and save again.");

QByteArray jsonBytes(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

void answerEncoded(Response& res, int status, std::string body)
{
    res.status = status;
    res.setHeader("Cache-Control", "no-store");
    res.body = std::move(body);
    res.contentType = "application/json";
}

void answer(Response& res, int status, const QJsonObject& body)
{
    answerEncoded(res, status, jsonBytes(body).toStdString());
}

void refuse(Response& res, int status, const char* code)
{
    answer(res, status, QJsonObject{{"error", QString::fromLatin1(code)}});
}

QString randomToken()
{
    const auto bytes = SecureRandom::bytes(32);
    if (!bytes)
        throw std::runtime_error("no secure random bytes");
    return QString::fromLatin1(
        bytes->toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool sameSecret(const QString& a, const QString& b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    return x.size() == y.size() &&
           CRYPTO_memcmp(x.constData(), y.constData(), size_t(x.size())) == 0;
}

bool isProofKey(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    return form.match(text).hasMatch();
}

// Base64 of the standard alphabet with its padding, nothing else.
std::optional<QByteArray> strictBase64(const QJsonValue& v)
{
    if (!v.isString())
        return std::nullopt;
    const QByteArray text = v.toString().toLatin1();
    if (text.size() % 4 != 0)
        return std::nullopt;
    const auto decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

// Consecutive dictations must not run together: where the text before the cursor ends in a word
// or a mark and the transcript starts with a letter or digit, the transcript starts with a space.
// Only the styles that send the text before the cursor.
QString joinedToContext(const QJsonObject& body, const QString& transcript)
{
    const QString mode = body.value("cleanupMode").toString();
    const QString before = body.value("contextBefore").toString();
    if (mode == QLatin1String("exact") || mode == QLatin1String("prompt") || before.isEmpty() ||
        transcript.isEmpty())
        return transcript;
    const char32_t last = before.back().isLowSurrogate() && before.size() > 1
                              ? QChar::surrogateToUcs4(before[before.size() - 2], before.back())
                              : before.back().unicode();
    const char32_t first = transcript.front().isHighSurrogate() && transcript.size() > 1
                               ? QChar::surrogateToUcs4(transcript[0], transcript[1])
                               : transcript.front().unicode();
    if (QChar::isSpace(last) || !QChar::isLetterOrNumber(first))
        return transcript;
    return QLatin1Char(' ') + transcript;
}

QString htmlEscaped(const QString& text)
{
    return text.toHtmlEscaped();
}

} // namespace

struct HostedServer::State
{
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

    static inline const QString engineFile = QStringLiteral("engine.json");

    bool localInstalled() const { return options.localInstalled && options.localInstalled(); }

    void loadEngine()
    {
        const QJsonObject o =
            QJsonDocument::fromJson(
                PrivateFiles::readOwn(QDir(options.dataFolder).filePath(engineFile), 64 * 1024)
                    .value_or(QByteArray()))
                .object();
        const QString kind = o.value("engine").toString();
        const QUrl url(o.value("baseURL").toString());
        engine.reset();
        engineKind.clear();
        savedKind = kind;
        engineURL = url;
        const bool outside =
            kind == QLatin1String("outside") && OutsideSpeechService::isAcceptableBaseURL(url);
        const bool local = kind == QLatin1String("local") && localInstalled();
        if (!outside && !local)
            return;
        SpeechEngine::Options engineOptions;
        engineOptions.kind = local ? SpeechEngine::Kind::local : SpeechEngine::Kind::outside;
        engineOptions.baseURL = OutsideSpeechService::isAcceptableBaseURL(url)
                                    ? url
                                    : OutsideSpeechService::defaultBaseURL;
        engineOptions.key = options.engineKey;
        engineOptions.resourceFolder = options.resourceFolder;
        engineOptions.transport.caFile = options.outsideCaFile;
        engineOptions.transport.allowLoopbackHttp = true;
        engineOptions.localTranscribe = options.localTranscribe;
        engineOptions.workFolder = QDir(options.dataFolder).filePath(QStringLiteral("work"));
        engineOptions.chatModel = chatModelOf(o.value("chatModel").toString());
        engineOptions.notesDeadline = options.notesDeadline;
        engineOptions.modelsWithoutEffort = modelsWithoutEffort;
        engine = std::make_shared<SpeechEngine>(engineOptions);
        engineKind = kind;
        engineModel = engineOptions.chatModel;
    }

    // The chat model named on the settings page; the usual one when none is named.
    static QString chatModelOf(const QString& named)
    {
        return named.isEmpty() ? OutsideSpeechService::chatModel : named;
    }
    static bool isModelName(const QString& name)
    {
        static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9._:/@+-]{1,100}$"));
        return name.isEmpty() || form.match(name).hasMatch();
    }

    // The user's key as far as the service keeps track of it: whether one is stored, and its
    // digest, which tells the key the outside service refused from a new one.
    struct StoredKey
    {
        bool stored = false;
        QByteArray digest;
    };
    // Blocking: asks the keyring.
    StoredKey storedKey() const
    {
        const std::optional<QString> key = options.engineKey ? options.engineKey() : std::nullopt;
        if (!key || key->isEmpty())
            return {};
        return {true, Sha256::hash(key->toUtf8())};
    }
    QByteArray refusedKeyDigest; // of the key the outside service last refused

    // What the user must do before a dictation can be transcribed; nothing when the engine is
    // ready. `key` from storedKey(), asked before the lock is taken.
    std::optional<QString> engineProblem(const StoredKey& key) const
    {
        if (!engine)
            return savedKind == QLatin1String("local") ? LocalQwen::installMessage
                                                       : EngineSetup::engineNotChosenMessage;
        if (engineKind != QLatin1String("outside"))
            return std::nullopt;
        if (!key.stored)
            return OutsideSpeechService::connectMessage;
        if (!refusedKeyDigest.isEmpty() && key.digest == refusedKeyDigest)
            return OutsideSpeechService::rejectedKeyMessage;
        return std::nullopt;
    }

    // ---- Who may talk to us ----

    // At accept, before a byte is read: only this user's own connections.
    bool admitsPeer(const sockaddr_in& peer, int port) const
    {
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        const PeerCredentials::Connection connection{QString::fromLatin1(address),
                                                     ntohs(peer.sin_port),
                                                     LocalServiceEndpoint::loopbackAddress, port};
        const auto owner = options.peerOwner(connection);
        if (owner && *owner == options.uid)
            return true;
        // Noted at most every few seconds: a flood must not cost a line per connection.
        const qint64 refused = ++refusedPeers;
        const qint64 now = SteadyClock::now().time_since_epoch().count();
        qint64 last = lastRefusalNote.load();
        if (now - last >= std::chrono::nanoseconds(std::chrono::seconds(5)).count() &&
            lastRefusalNote.compare_exchange_strong(last, now))
            qCWarning(lcServer) << "refused connections of another user:" << refused
                                << "so far, the latest from port" << ntohs(peer.sin_port);
        return false;
    }

    // A page of some web site that the user's browser was sent to could reach us through a name
    // it controls that resolves to the loopback address: the name must be ours.
    static bool admitted(const Request& req, Response& res, int port)
    {
        if (req.headerValue("Host") == "127.0.0.1:" + std::to_string(port))
            return true;
        refuse(res, 421, "misdirected_request");
        return false;
    }

    // ---- The account ----

    static QString currentPeriod()
    {
        return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM"));
    }

    QJsonObject accountView(const QString& id, const std::optional<StoredKey>& key) const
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

    // The session the request carries, or false with the refusal written.
    bool authorized(const Request& req, Response& res)
    {
        const QString header = QString::fromStdString(req.headerValue("Authorization"));
        const QString token =
            header.startsWith(QLatin1String("Bearer ")) ? header.mid(7) : QString();
        if (CredentialForm::isAccessCode(token)) {
            refuse(res, 401, "beta_access_required");
            return false;
        }
        if (!CredentialForm::isSessionToken(token)) {
            refuse(res, 401, "sign_in_required");
            return false;
        }
        if (!store->hasSession(token) || !store->accountId()) {
            refuse(res, 401, "session_expired");
            return false;
        }
        return true;
    }

    // ---- The endpoint table ----

    void handleApi(const QString& path, const Request& req, Response& res)
    {
        if (qsizetype(req.body.size()) > bodyLimit(path))
            return refuse(res, 413, "payload_too_large");
        const std::string type = req.headerValue("Content-Type");
        if (type != "application/json" && type.rfind("application/json;", 0) != 0)
            return refuse(res, 415, "unsupported_media_type");
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(
            QByteArray::fromRawData(req.body.data(), qsizetype(req.body.size())), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject() ||
            StrictJson::hasDuplicateKeys(
                QByteArray::fromRawData(req.body.data(), qsizetype(req.body.size()))))
            return refuse(res, 400, "invalid_json");
        const QJsonObject body = document.object();
        const QJsonValue actionValue = body.value("action");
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
            if (!lock.owns_lock())
                lock.lock();
            store->reportFailure(e);
            refuse(res, 500, "storage_failed");
        }
    }

    void handleAuth(const QString& action, const QJsonObject& body, const Request& req,
                    Response& res, const std::optional<StoredKey>& key)
    {
        if (action == QLatin1String("signout")) {
            const QString header = QString::fromStdString(req.headerValue("Authorization"));
            if (header.startsWith(QLatin1String("Bearer ")))
                store->removeSession(header.mid(7));
            return answer(res, 200, QJsonObject{{"signedOut", true}});
        }
        dropExpiredSignIns();
        if (action == QLatin1String("desktop-start")) {
            const QString challenge = body.value("challenge").toString();
            if (!isProofKey(challenge) || !body.value("device").isString())
                return refuse(res, 400, "invalid_request");
            if (signIns.size() >= maximumOpenSignIns)
                return answer(res, 429,
                              QJsonObject{{"error", "rate_limited"},
                                          {"retryAfterSec", signInRetryAfterSeconds}});
            const QString pollId = randomToken();
            SignIn s;
            s.challenge = challenge;
            s.device = body.value("device").toString().left(maximumDeviceCharacters);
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
        signIns.erase(s);
        const QString id = store->ensureAccount();
        const QString session = QString::fromLatin1(CredentialForm::sessionPrefix) + randomToken();
        store->addSession(session);
        answer(res, 200, QJsonObject{{"session", session}, {"account", accountView(id, key)}});
    }

    void handleAccount(const QString& action, const QJsonObject& body, Response& res,
                       const std::optional<StoredKey>& key)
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
        if (body.value("accountId").toString() != id)
            return answer(res, 409,
                          QJsonObject{{"error", "account_changed"},
                                      {"message", "This session belongs to another account."}});
        if (action == QLatin1String("workspace-read")) {
            const QJsonValue since = body.value("sinceRevision");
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

    void handleSpeech(const QString& action, const QJsonObject& body, Response& res,
                      std::unique_lock<std::mutex>& lock)
    {
        std::optional<QByteArray> audio;
        if (action == QLatin1String("dictate")) {
            audio = strictBase64(body.value("audioBase64"));
            if (!audio || audio->size() < minimumDictationBytes ||
                audio->size() > maximumAudioBytes)
                return refuse(res, 400, "invalid_recording");
        } else if (action == QLatin1String("transcribe")) {
            audio = strictBase64(body.value("audioBase64"));
            if (!audio || audio->size() < wavHeaderBytes || audio->size() > maximumAudioBytes)
                return refuse(res, 400, "invalid_note");
        }
        std::optional<std::vector<HostedSummaryPart>> parts;
        if (!audio) {
            parts = summaryParts(body.value("parts"));
            if (!parts || (action == QLatin1String("ask") && !body.value("question").isString()))
                return refuse(res, 400, "invalid_request");
        }
        // "Temporarily unavailable" whenever no engine answers, so the recording is kept.
        const std::shared_ptr<const SpeechEngine> chosen = engine;
        if (!chosen)
            return answer(
                res, 503,
                QJsonObject{{"error", "engine_unavailable"}, {"message", *engineProblem({})}});
        // The engine takes seconds: other calls go on meanwhile.
        lock.unlock();
        try {
            if (action == QLatin1String("summarize"))
                return answer(res, 200,
                              QJsonObject{{"summary", chosen->summarize(*parts).toJson()}});
            if (action == QLatin1String("ask"))
                return answer(
                    res, 200,
                    QJsonObject{{"answer",
                                 chosen->ask(body.value("question").toString(), *parts).toJson()}});
            if (action == QLatin1String("transcribe")) {
                const auto note = chosen->transcribeNote(*audio, body.value("language").toString());
                count(lock, {0, note.billedSeconds.value_or(0)});
                return answer(res, 200, noteAnswer(note));
            }
            const SpeechEngine::Dictation d = chosen->dictate(body, *audio);
            count(lock, {d.billedSeconds.value_or(0), 0});
            QJsonObject out{{"transcript", joinedToContext(body, d.transcript)},
                            {"rawTranscript", d.rawTranscript},
                            {"formattingStatus", d.formattingStatus},
                            {"polished", d.polished}};
            if (d.billedSeconds)
                out.insert("billedSeconds", *d.billedSeconds);
            answer(res, 200, out);
        } catch (const SpeechEngine::Failure& f) {
            qCInfo(lcServer) << "the engine failed:" << f.message;
            // Remembered for the connection check until the key changes.
            if (f.message == OutsideSpeechService::rejectedKeyMessage) {
                const QByteArray refused = storedKey().digest;
                lock.lock();
                refusedKeyDigest = refused;
                lock.unlock();
            }
            if (!f.rateLimited)
                return answer(res, 503,
                              QJsonObject{{"error", "engine_failed"}, {"message", f.message}});
            QJsonObject out{{"error", "rate_limited"}, {"message", f.message}};
            if (f.retryAfterSeconds)
                out.insert("retryAfterSec", *f.retryAfterSeconds);
            answer(res, 429, out);
        }
    }

    void count(std::unique_lock<std::mutex>& lock, ServiceStore::Usage seconds)
    {
        lock.lock();
        store->addUsage(currentPeriod(), seconds);
        lock.unlock();
    }

    // The numbered transcript parts of a summary or a question, each read strictly, with
    // distinct numbers.
    static std::optional<std::vector<HostedSummaryPart>> summaryParts(const QJsonValue& value)
    {
        if (!value.isArray())
            return std::nullopt;
        std::vector<HostedSummaryPart> parts;
        QSet<qint64> ids;
        try {
            for (const QJsonValue& v : value.toArray()) {
                parts.push_back(HostedSummaryPart::fromJson(v));
                if (ids.contains(parts.back().id))
                    return std::nullopt;
                ids.insert(parts.back().id);
            }
        } catch (const Json::DecodeError&) {
            return std::nullopt;
        }
        return parts;
    }

    static QJsonObject noteAnswer(const SpeechEngine::NoteTranscript& note)
    {
        QJsonArray words;
        for (const auto& w : note.words)
            words.append(QJsonObject{{"text", w.text}, {"startMs", w.startMs}, {"endMs", w.endMs}});
        QJsonObject out{{"transcript", note.transcript}, {"words", words}};
        if (note.billedSeconds)
            out.insert("billedSeconds", *note.billedSeconds);
        return out;
    }

    void handleReview(const QString& action, const QJsonObject& body, Response& res)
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

    void dropExpiredSignIns()
    {
        const auto now = SteadyClock::now();
        for (auto i = signIns.begin(); i != signIns.end();) {
            if (i->expires <= now)
                i = signIns.erase(i);
            else
                ++i;
        }
    }

    // ---- The sign-in page ----

    static void htmlPage(Response& res, int status, const QString& title, const QString& body)
    {
        res.status = status;
        res.setHeader("Cache-Control", "no-store");
        res.setHeader("Content-Security-Policy",
                      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                      "frame-ancestors 'none'");
        res.setHeader("X-Frame-Options", "DENY");
        // Not "no-referrer": with it a browser posts the page's own forms with "Origin: null",
        // which the handlers refuse. The address (with its poll id) still never leaves the site.
        res.setHeader("Referrer-Policy", "same-origin");
        const QString html =
            QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title>"
                           "<style>body{font-family:sans-serif;max-width:32em;margin:4em auto;"
                           "line-height:1.5}button{font-size:1em;padding:.4em 1.2em;"
                           "margin-right:.6em}</style></head><body><h1>%1</h1>%2</body></html>")
                .arg(htmlEscaped(title), body);
        const QByteArray bytes = html.toUtf8();
        res.setContent(bytes.constData(), size_t(bytes.size()), "text/html; charset=utf-8");
    }

    void showSignIn(const Request& req, Response& res)
    {
        std::lock_guard lock(mutex);
        dropExpiredSignIns();
        const QString pollId = QString::fromStdString(req.paramValue("poll"));
        const auto s = signIns.find(pollId);
        if (s == signIns.end() || s->decision != SignIn::Decision::pending)
            return htmlPage(
                res, 410, QStringLiteral("Sign-in ended"),
                QStringLiteral("<p>This sign-in has ended. Start again from Ondrel.</p>"));
        htmlPage(
            res, 200, QStringLiteral("Sign in to Ondrel"),
            QStringLiteral("<p>Sign in to Ondrel on <strong>%1</strong>?</p>"
                           "<form method=\"post\" action=\"/signin\">"
                           "<input type=\"hidden\" name=\"poll\" value=\"%2\">"
                           "<input type=\"hidden\" name=\"token\" value=\"%3\">"
                           "<button type=\"submit\" name=\"decision\" value=\"approve\">Continue"
                           "</button><button type=\"submit\" name=\"decision\" value=\"cancel\">"
                           "Cancel</button></form>%4")
                .arg(htmlEscaped(s->device), htmlEscaped(pollId), htmlEscaped(s->formToken),
                     engine ? QString()
                            : QStringLiteral("<p>No speech engine is chosen yet: dictations "
                                             "wait in History until you choose one on the "
                                             "<a href=\"/settings\">settings page</a>.</p>")));
    }

    void decideSignIn(const Request& req, Response& res)
    {
        // A form posted by a page of another origin is refused even with a stolen token.
        const std::string origin = req.headerValue("Origin");
        if (!origin.empty() && origin != "http://127.0.0.1:" + std::to_string(pagePort))
            return htmlPage(
                res, 403, QStringLiteral("Not allowed"),
                QStringLiteral("<p>This request did not come from the sign-in page.</p>"));
        std::lock_guard lock(mutex);
        dropExpiredSignIns();
        const auto s = signIns.find(QString::fromStdString(req.paramValue("poll")));
        const QString token = QString::fromStdString(req.paramValue("token"));
        const std::string decision = req.paramValue("decision");
        if (s == signIns.end() || s->decision != SignIn::Decision::pending ||
            s->formToken.isEmpty() || !sameSecret(token, s->formToken) ||
            (decision != "approve" && decision != "cancel"))
            return htmlPage(res, 400, QStringLiteral("Sign-in ended"),
                            QStringLiteral("<p>This page is no longer valid. Start again from "
                                           "Ondrel.</p>"));
        s->formToken.clear();
        if (decision == "approve") {
            s->decision = SignIn::Decision::approved;
            return htmlPage(res, 200, QStringLiteral("Signed in"),
                            QStringLiteral("<p>You can return to Ondrel now.</p>"));
        }
        s->decision = SignIn::Decision::cancelled;
        htmlPage(res, 200, QStringLiteral("Sign-in cancelled"),
                 QStringLiteral("<p>Nothing was signed in. You can close this page.</p>"));
    }

    // Opening the page does change state (a new form token), so another site may not open it.
    static bool fromThisSiteOrTheUser(const Request& req)
    {
        const std::string site = req.headerValue("Sec-Fetch-Site");
        return site.empty() || site == "none" || site == "same-origin";
    }

    QString engineStatus(bool hasKey) const
    {
        if (engineKind == QLatin1String("outside"))
            return hasKey ? QStringLiteral("The outside speech service is chosen, and its key is "
                                           "stored in your keyring.")
                          : QStringLiteral("The outside speech service is chosen, but no key "
                                           "for it is stored in your keyring: dictations wait "
                                           "in History until you store one.");
        if (engineKind == QLatin1String("local"))
            return hasKey ? QStringLiteral("The local speech model is chosen; its clean-up uses "
                                           "the key stored in your keyring.")
                          : QStringLiteral("The local speech model is chosen; no key is stored "
                                           "in your keyring, so its clean-up runs the script "
                                           "passes alone.");
        return QStringLiteral("No speech engine is chosen yet: dictations wait in History until "
                              "you choose one.");
    }

    // Whether a key is stored and whether the outside service refused it; never the key.
    QString keyStatus(const StoredKey& key) const
    {
        if (!key.stored)
            return QStringLiteral("No key is stored.");
        if (!refusedKeyDigest.isEmpty() && key.digest == refusedKeyDigest)
            return QStringLiteral("A key is stored, and the outside service refused it the last "
                                  "time it was used: enter another one.");
        return QStringLiteral("A key is stored. Enter another one to replace it.");
    }

    // What a key may hold: it travels in a request header, so no spaces, controls or line
    // breaks, and a bounded length.
    static bool isKeyText(const QString& key)
    {
        static const QRegularExpression form(QStringLiteral("^[\\x21-\\x7e]{1,1000}$"));
        return form.match(key).hasMatch();
    }

    void showSettings(const Request& req, Response& res)
    {
        if (!fromThisSiteOrTheUser(req))
            return htmlPage(res, 403, QStringLiteral("Not allowed"),
                            QStringLiteral("<p>Open this page from Ondrel's Settings.</p>"));
        const StoredKey key = storedKey();
        std::lock_guard lock(mutex);
        const QString formToken = randomToken();
        settingsFormTokens.append(formToken);
        while (settingsFormTokens.size() > settingsTokensKept)
            settingsFormTokens.removeFirst();
        const QString url = (OutsideSpeechService::isAcceptableBaseURL(engineURL)
                                 ? engineURL
                                 : OutsideSpeechService::defaultBaseURL)
                                .toString();
        const auto checked = [this](const char* kind) {
            return engineKind == QLatin1String(kind) ? QStringLiteral(" checked") : QString();
        };
        const QString local =
            localInstalled()
                ? QStringLiteral("<label><input type=\"radio\" name=\"engine\" "
                                 "value=\"local\"%1> The local speech model on this computer "
                                 "(its clean-up still uses the outside service when a key is "
                                 "stored)</label><br>")
                      .arg(checked("local"))
                : QStringLiteral("<small>The local speech model is not installed (see the "
                                 "README).</small><br>");
        const QString removeKey = key.stored
                                      ? QStringLiteral("<button type=\"submit\" name=\"removeKey\" "
                                                       "value=\"1\">Remove the stored key</button>")
                                      : QString();
        htmlPage(
            res, 200, QStringLiteral("Speech engine"),
            QStringLiteral("<p>Dictations need an engine. The outside speech service needs your "
                           "key for it, which this page stores in your keyring (account "
                           "\"groq\"); the service keeps it nowhere else.</p><p>%6</p>"
                           "<form method=\"post\" action=\"/settings\">"
                           "<input type=\"hidden\" name=\"token\" value=\"%1\">"
                           "<p><label><input type=\"radio\" name=\"engine\" value=\"none\"%2> "
                           "None</label><br>%5<label><input type=\"radio\" name=\"engine\" "
                           "value=\"outside\"%3> Outside speech service</label> at "
                           "<input type=\"url\" name=\"baseURL\" size=\"36\" value=\"%4\">"
                           "</p><p><label>Key for the outside speech service <input "
                           "type=\"password\" name=\"key\" size=\"30\" autocomplete=\"off\">"
                           "</label><br><small>%8</small></p>"
                           "<p><label>Model for summaries and questions (through the outside "
                           "service with either engine) <input type=\"text\" name=\"chatModel\" "
                           "size=\"30\" value=\"%7\"></label></p>"
                           "<button type=\"submit\">Save</button>%9</form>")
                .arg(htmlEscaped(formToken),
                     engineKind.isEmpty() ? QStringLiteral(" checked") : QString(),
                     checked("outside"), htmlEscaped(url), local, engineStatus(key.stored),
                     htmlEscaped(engineModel.isEmpty() ? OutsideSpeechService::chatModel
                                                       : engineModel),
                     keyStatus(key), removeKey));
    }

    static void notSaved(Response& res, int status, const QString& why)
    {
        htmlPage(res, status, QStringLiteral("Not saved"), QStringLiteral("<p>%1</p>").arg(why));
    }

    void saveSettings(const Request& req, Response& res)
    {
        const std::string origin = req.headerValue("Origin");
        if (!origin.empty() && origin != "http://127.0.0.1:" + std::to_string(pagePort))
            return htmlPage(res, 403, QStringLiteral("Not allowed"),
                            QStringLiteral("<p>This request did not come from the settings "
                                           "page.</p>"));
        const QString token = QString::fromStdString(req.paramValue("token"));
        const std::string choice = req.paramValue("engine");
        const QString address = QString::fromStdString(req.paramValue("baseURL"));
        const QUrl url(address, QUrl::StrictMode);
        const bool acceptableURL = OutsideSpeechService::isAcceptableBaseURL(url);
        const QString model = QString::fromStdString(req.paramValue("chatModel")).trimmed();
        const QString key = QString::fromStdString(req.paramValue("key")).trimmed();
        const bool removeKey = req.paramValue("removeKey") == "1";
        const auto issued = [this, &token] {
            return std::find_if(
                settingsFormTokens.begin(), settingsFormTokens.end(),
                [&token](const QString& t) { return !t.isEmpty() && sameSecret(token, t); });
        };
        {
            std::lock_guard lock(mutex);
            if (issued() == settingsFormTokens.end())
                return notSaved(res, 400, outOfDateMessage);
            const bool valid =
                isModelName(model) &&
                (choice == "none" || (choice == "outside" && acceptableURL) ||
                 (choice == "local" && localInstalled() && (address.isEmpty() || acceptableURL)));
            if (!valid)
                return notSaved(res, 400,
                                QStringLiteral("Open the settings page again and choose an "
                                               "engine with an https address (or http on this "
                                               "computer) and a model name without spaces."));
        }
        if (!removeKey && !key.isEmpty() && !isKeyText(key))
            return notSaved(res, 400,
                            QStringLiteral("The key was not stored: paste it again, without "
                                           "spaces or line breaks."));
        // The keyring may take a while (an unlock prompt): outside the lock, so the user's calls
        // go on meanwhile. Pages take turns, so no other Save runs before this one ends.
        if (removeKey && !(options.removeEngineKey && options.removeEngineKey()))
            return notSaved(res, 500,
                            QStringLiteral("The keyring could not remove the key. Unlock it "
                                           "and try again."));
        if (!removeKey && !key.isEmpty()) {
            try {
                if (!options.storeEngineKey)
                    throw std::runtime_error("no keyring");
                options.storeEngineKey(key);
            } catch (const std::exception&) {
                return notSaved(res, 500,
                                QStringLiteral("The keyring could not save the key. Try again."));
            }
        }
        std::lock_guard lock(mutex);
        const auto spent = issued();
        if (spent != settingsFormTokens.end())
            settingsFormTokens.erase(spent);
        QJsonObject saved{{"engine", QString::fromStdString(choice)}};
        if (acceptableURL)
            saved.insert("baseURL", url.toString());
        if (!model.isEmpty())
            saved.insert("chatModel", model);
        try {
            PrivateFiles::writeAtomically(QDir(options.dataFolder).filePath(engineFile),
                                          jsonBytes(saved));
        } catch (const FileError& e) {
            return notSaved(res, 500, htmlEscaped(e.message()));
        }
        loadEngine();
        htmlPage(res, 200, QStringLiteral("Saved"),
                 removeKey ? QStringLiteral("<p>The speech engine is saved, and the key is "
                                            "removed from your keyring.</p>")
                           : QStringLiteral("<p>%1 Dictations kept in History can be retried "
                                            "now.</p>")
                                 .arg(key.isEmpty() ? QStringLiteral("The speech engine is saved.")
                                                    : QStringLiteral("The speech engine and the "
                                                                     "key are saved.")));
    }

    void showLibrary(const std::string& path, Response& res)
    {
        std::lock_guard lock(mutex);
        if (path == "/support")
            return htmlPage(res, 200, QStringLiteral("Ondrel help"),
                            QStringLiteral("<p>Ondrel's web service runs on this computer. Its "
                                           "library is kept in your data folder under "
                                           "Kelvane/service. See the README that came with Ondrel "
                                           "for setting up a speech engine.</p><p>Choose the "
                                           "speech engine on the <a href=\"/settings\">settings "
                                           "page</a>.</p>"));
        const auto id = store->accountId();
        if (!id)
            return htmlPage(res, 200, QStringLiteral("No account"),
                            QStringLiteral("<p>Sign in from Ondrel first.</p>"));
        if (path == "/review") {
            const qsizetype records = QDir(QDir(store->folder()).filePath("review/records"))
                                          .entryList(QDir::Files)
                                          .size();
            return htmlPage(
                res, 200, QStringLiteral("Review archive"),
                QStringLiteral("<p>%1 review records are kept on this computer.</p>").arg(records));
        }
        htmlPage(res, 200, QStringLiteral("Your library"),
                 QStringLiteral("<p>%1 items are saved in your library on this computer.</p>")
                     .arg(store->workspaceCount()));
    }

    void announce()
    {
        if (options.endpointFile.isEmpty())
            return;
        PrivateFiles::writeAtomically(options.endpointFile, endpointOf().toJson());
        announced = true;
    }

    LocalServiceEndpoint endpointOf() const
    {
        LocalServiceEndpoint e;
        e.port = quint16(apiPort);
        e.pagePort = quint16(pagePort);
        e.certificatePem = certificate.certificatePem;
        e.certificateSha256 = certificateSha256;
        e.processId = qint64(::getpid());
        return e;
    }
};

HostedServer::HostedServer(Options options)
    : m_state(std::make_unique<State>())
{
    m_state->options = std::move(options);
}

HostedServer::~HostedServer()
{
    stop();
}

void HostedServer::start()
{
    State& s = *m_state;
    s.store = std::make_unique<ServiceStore>(s.options.dataFolder);
    s.certificate = ServiceCertificate::loadOrCreate(s.options.dataFolder);
    s.certificateSha256 = LocalServiceEndpoint::certificateDigest(s.certificate.certificatePem);
    s.loadEngine();

    State* state = &s;
    for (const bool isApi : {true, false}) {
        LocalHttpServer::Options http;
        http.headerDeadline = s.options.headerDeadline;
        if (isApi) {
            http.certificatePem = s.certificate.certificatePem;
            http.keyPem = s.certificate.keyPem;
            http.bodyLimit = [](const std::string& path) {
                static const std::string prefix = "/api/";
                return path.rfind(prefix, 0) == 0
                           ? size_t(bodyLimit(QString::fromStdString(path.substr(prefix.size()))))
                           : largestBody;
            };
            // Statuses the server answers itself get the service's JSON error form.
            http.errorBody = [](Response& res) {
                const char* code = res.status == 404   ? "not_found"
                                   : res.status == 413 ? "payload_too_large"
                                   : res.status == 500 ? "storage_failed"
                                                       : "invalid_request";
                refuse(res, res.status, code);
            };
        }
        http.admit = [state](const sockaddr_in& peer, quint16 port) {
            return state->admitsPeer(peer, port);
        };
        (isApi ? s.api : s.page) = std::make_unique<LocalHttpServer>(std::move(http));
    }
    const auto route = [state](bool isApi, LocalHttpServer::Handler handler) {
        return [state, isApi, handler = std::move(handler)](const Request& req, Response& res) {
            if (!State::admitted(req, res, req.localPort))
                return;
            // Any web page can make the browser load ours in a loop: the pages take turns, so
            // at most one of them at a time waits for the lock the user's own calls need.
            std::unique_lock<std::mutex> turn;
            if (!isApi)
                turn = std::unique_lock(state->pageTurn);
            handler(req, res);
        };
    };
    s.api->post(R"(/api/(auth|account|dictate|notes|review))",
                route(true, [state](const Request& req, Response& res) {
                    state->handleApi(QString::fromStdString(req.matches[1]), req, res);
                }));
    s.page->get("/signin",
                route(false, [state](const auto& req, auto& res) { state->showSignIn(req, res); }));
    s.page->post("/signin", route(false, [state](const auto& req, auto& res) {
                     state->decideSignIn(req, res);
                 }));
    s.page->get("/settings", route(false, [state](const auto& req, auto& res) {
                    state->showSettings(req, res);
                }));
    s.page->post("/settings", route(false, [state](const auto& req, auto& res) {
                     state->saveSettings(req, res);
                 }));
    s.page->get(R"(/(support|app/|review))", route(false, [state](const auto& req, auto& res) {
                    state->showLibrary(req.path, res);
                }));

    const auto last = s.store->lastPort();
    if (!(last && s.api->start(*last)) && !s.api->start(0))
        throw std::runtime_error("no free port on the loopback address");
    s.apiPort = s.api->port();
    if (!s.page->start(0))
        throw std::runtime_error("no free port on the loopback address");
    s.pagePort = s.page->port();
    {
        // Calls may arrive already.
        std::lock_guard lock(s.mutex);
        s.store->setLastPort(quint16(s.apiPort));
    }
    s.announce();
    qCInfo(lcServer) << "serving on port" << s.apiPort.load() << "and the sign-in page on"
                     << s.pagePort.load();
}

void HostedServer::stop()
{
    State& s = *m_state;
    if (s.announced) {
        // Only our own announcement: a later service may have replaced it.
        const auto current = LocalServiceEndpoint::read(s.options.endpointFile);
        if (current && current->port == s.apiPort && current->processId == ::getpid())
            QFile::remove(s.options.endpointFile);
        s.announced = false;
    }
    if (s.api)
        s.api->stop();
    if (s.page)
        s.page->stop();
}

LocalServiceEndpoint HostedServer::endpoint() const
{
    return m_state->endpointOf();
}
