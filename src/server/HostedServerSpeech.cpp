/*
 * Runs the speech and text calls of the hosted server on whichever engine the saved settings
 * select. Loading the settings rebuilds the shared engine. A request is first checked, then takes
 * its own reference to that engine under the state lock and runs unlocked, so a slow call doesn't
 * hold up others. Billed seconds and a refused key's digest go back into shared state under the
 * lock again. Engine failures become 503 or 429 answers.
 */
#include "audio/EngineSetup.h"
#include "audio/LocalQwen.h"
#include "platform/JsonCoding.h"
#include "platform/PrivateFiles.h"
#include "platform/Sha256.h"
#include "server/HostedServerState.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

using namespace HostedServerDetail;

namespace {

// These limits apply to the decoded bytes, not the Base64 text: 3,000,000 bytes pass, one more is
// refused.
constexpr qsizetype maximumAudioBytes = 3'000'000;
constexpr qsizetype minimumDictationBytes = 256;
constexpr qsizetype wavHeaderBytes = 44;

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
    // A letter beyond U+FFFF takes two UTF-16 units, and half of one does not count as a letter.
    // Without joining them, a transcript starting with U+10400 would get no space.
    const char32_t first = transcript.front().isHighSurrogate() && transcript.size() > 1
                               ? QChar::surrogateToUcs4(transcript[0], transcript[1])
                               : transcript.front().unicode();
    // "Hello." followed by "Then" gives " Then"; after "Hello " or before ", then" the transcript
    // stays as it is.
    if (QChar::isSpace(last) || !QChar::isLetterOrNumber(first))
        return transcript;
    return QLatin1Char(' ') + transcript;
}

} // namespace

// Takes no lock itself, while handleSpeech() reads `engine` under one, so a call made while
// requests are served needs that lock held.
void HostedServer::State::loadEngine()
{
    // A file that can't be read or parsed ends as an empty object, so the kind is empty and no
    // engine is set up.
    const QJsonObject o =
        QJsonDocument::fromJson(
            PrivateFiles::readOwn(QDir(options.dataFolder).filePath(engineFile), 64 * 1024)
                .value_or(QByteArray()))
            .object();
    const QString kind = o.value("engine").toString();
    const QUrl url(o.value("baseURL").toString());
    // Cleared first, so the early return below leaves no engine, while `savedKind` and `engineURL`
    // still tell what was saved.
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
    // The default address matters only for the local engine, since an outside one got this far
    // with an acceptable URL.
    engineOptions.baseURL =
        OutsideSpeechService::isAcceptableBaseURL(url) ? url : OutsideSpeechService::defaultBaseURL;
    engineOptions.key = options.engineKey;
    engineOptions.resourceFolder = options.resourceFolder;
    engineOptions.transport.caFile = options.outsideCaFile;
    engineOptions.transport.allowLoopbackHttp = true;
    engineOptions.localTranscribe = options.localTranscribe;
    engineOptions.workFolder = QDir(options.dataFolder).filePath(QStringLiteral("work"));
    engineOptions.chatModel = chatModelOf(o.value("chatModel").toString());
    engineOptions.notesDeadline = options.notesDeadline;
    // The same shared object goes to each engine built here, so what it holds outlasts a reload.
    engineOptions.modelsWithoutEffort = modelsWithoutEffort;
    engine = std::make_shared<SpeechEngine>(engineOptions);
    engineKind = kind;
    engineModel = engineOptions.chatModel;
}

QString HostedServer::State::chatModelOf(const QString& named)
{
    return named.isEmpty() ? OutsideSpeechService::chatModel : named;
}

bool HostedServer::State::isModelName(const QString& name)
{
    // An empty name passes because chatModelOf() turns it into the default model.
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9._:/@+-]{1,100}$"));
    return name.isEmpty() || form.match(name).hasMatch();
}

HostedServer::State::StoredKey HostedServer::State::storedKey() const
{
    const std::optional<QString> key = options.engineKey ? options.engineKey() : std::nullopt;
    if (!key || key->isEmpty())
        return {};
    // Only the digest leaves this method, which is enough to compare keys without keeping the key
    // itself.
    return {true, Sha256::hash(key->toUtf8())};
}

std::optional<QString> HostedServer::State::engineProblem(const StoredKey& key) const
{
    // No engine despite a saved "local" means the local one was not installed when the settings
    // were loaded, so the advice is to install it rather than to choose.
    if (!engine)
        return savedKind == QLatin1String("local") ? LocalQwen::installMessage
                                                   : EngineSetup::engineNotChosenMessage;
    if (engineKind != QLatin1String("outside"))
        return std::nullopt;
    if (!key.stored)
        return OutsideSpeechService::connectMessage;
    // An empty digest means no refusal is remembered. A new key has another digest, so the message
    // goes away without anything being reset.
    if (!refusedKeyDigest.isEmpty() && key.digest == refusedKeyDigest)
        return OutsideSpeechService::rejectedKeyMessage;
    return std::nullopt;
}

void HostedServer::State::handleSpeech(const QString& action, const QJsonObject& body,
                                       Response& res, std::unique_lock<std::mutex>& lock)
{
    // Expects `lock` held and `action` to be dictate, transcribe, summarize or ask: anything else
    // would reach dictate() below without audio. Refusals before the engine runs return with the
    // lock still held, later answers with it released.
    std::optional<QByteArray> audio;
    if (action == QLatin1String("dictate")) {
        audio = strictBase64(body.value("audioBase64"));
        if (!audio || audio->size() < minimumDictationBytes || audio->size() > maximumAudioBytes)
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
    // This reference keeps the engine alive if loadEngine() replaces it during the call. Without
    // an engine, engineProblem() returns a message before looking at the key, so an empty key will
    // do and there is a value to dereference.
    if (!chosen)
        return answer(
            res, 503,
            QJsonObject{{"error", "engine_unavailable"}, {"message", *engineProblem({})}});
    // The engine takes seconds: other calls go on meanwhile.
    lock.unlock();
    try {
        if (action == QLatin1String("summarize"))
            return answer(res, 200, QJsonObject{{"summary", chosen->summarize(*parts).toJson()}});
        if (action == QLatin1String("ask"))
            return answer(
                res, 200,
                QJsonObject{
                    {"answer", chosen->ask(body.value("question").toString(), *parts).toJson()}});
        if (action == QLatin1String("transcribe")) {
            const auto note = chosen->transcribeNote(*audio, body.value("language").toString());
            // The first number counts dictation seconds, the second note seconds; an unknown
            // length adds 0. Summaries and answers add nothing.
            count(lock, {0, note.billedSeconds.value_or(0)});
            return answer(res, 200, noteAnswer(note));
        }
        const SpeechEngine::Dictation d = chosen->dictate(body, *audio);
        count(lock, {d.billedSeconds.value_or(0), 0});
        // The joining space goes only into `transcript`; `rawTranscript` stays as the engine gave
        // it.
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
            // The keyring may block, so it is asked before the lock is taken.
            const QByteArray refused = storedKey().digest;
            lock.lock();
            refusedKeyDigest = refused;
            lock.unlock();
        }
        // Only rate limiting gives 429, with `retryAfterSec` left out when the engine named no
        // delay.
        if (!f.rateLimited)
            return answer(res, 503,
                          QJsonObject{{"error", "engine_failed"}, {"message", f.message}});
        QJsonObject out{{"error", "rate_limited"}, {"message", f.message}};
        if (f.retryAfterSeconds)
            out.insert("retryAfterSec", *f.retryAfterSeconds);
        answer(res, 429, out);
    }
}

// The lock must be free on entry, as locking a std::unique_lock that already owns its mutex
// throws; it is free again on return.
void HostedServer::State::count(std::unique_lock<std::mutex>& lock, ServiceStore::Usage seconds)
{
    lock.lock();
    store->addUsage(currentPeriod(), seconds);
    lock.unlock();
}

std::optional<std::vector<HostedSummaryPart>>
HostedServer::State::summaryParts(const QJsonValue& value)
{
    if (!value.isArray())
        return std::nullopt;
    std::vector<HostedSummaryPart> parts;
    QSet<qint64> ids;
    try {
        // One bad part rejects the whole list: ids 1, 2, 1 give nothing. An empty array is
        // accepted and gives an empty list.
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

QJsonObject HostedServer::State::noteAnswer(const SpeechEngine::NoteTranscript& note)
{
    QJsonArray words;
    for (const auto& w : note.words)
        words.append(QJsonObject{{"text", w.text}, {"startMs", w.startMs}, {"endMs", w.endMs}});
    QJsonObject out{{"transcript", note.transcript}, {"words", words}};
    // Left out when unknown, so the client can tell that from zero seconds.
    if (note.billedSeconds)
        out.insert("billedSeconds", *note.billedSeconds);
    return out;
}
