/*
 * Turns recorded speech into text and puts notes to a chat model. Audio goes to an outside speech
 * service over HTTP or to a local worker callback; chat requests go outside in both cases. A
 * dictation's raw transcript passes through the cleanup scripts and, when a key is available, a
 * chat rewrite that may fall back to the unrewritten text. Summaries and answers share one chat
 * call, whose reply is read against the same parts that were sent. Calls share one transport and a
 * mutex-guarded set of models that refuse reasoning_effort.
 */
#include "server/SpeechEngine.h"

#include "audio/CleanupScripts.h"
#include "audio/LocalQwen.h"
#include "platform/JsonCoding.h"
#include "platform/OperationCancelled.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/TransportError.h"
#include "records/DictationLanguage.h"
#include "records/DictationStyle.h"
#include "records/PersonalDictionaryEntry.h"
#include "records/TranscriptionServiceError.h"
#include "server/NotesChat.h"
#include "service/NoteTime.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUuid>
#include <QtEndian>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

Q_DECLARE_LOGGING_CATEGORY(lcServer)

namespace {

std::optional<DictationStyle> styleOf(const QString& wire)
{
    for (const DictationStyle style : allCases<DictationStyle>()) {
        if (apiValue(style) == wire)
            return style;
    }
    return std::nullopt;
}

// Lenient by design of the loop: a value that is not an object reads as an empty one, and an entry
// without a spelling is dropped, so neither fails the dictation.
std::vector<PersonalDictionaryEntry> dictionaryOf(const QJsonArray& entries)
{
    std::vector<PersonalDictionaryEntry> dictionary;
    for (const QJsonValue& v : entries) {
        const QJsonObject o = v.toObject();
        PersonalDictionaryEntry entry;
        entry.spelling = o.value("spelling").toString();
        for (const QJsonValue& form : o.value("spokenForms").toArray())
            entry.spokenForms.append(form.toString());
        if (!entry.spelling.isEmpty())
            dictionary.push_back(entry);
    }
    return dictionary;
}

// The chat rewrite, as the program's own engine does it: the text unchanged and "fell back"
// whenever any step does not give an accepted candidate.
std::pair<QString, bool> rewrite(const QString& folder, const QUrl& base, const QString& key,
                                 const HttpTransport& transport, const QString& text,
                                 const CleanupScripts::Setting& setting)
{
    const auto messages = CleanupScripts::cleanupMessages(folder, text, setting);
    if (!messages)
        return {text, true};
    // Stays empty both when the request throws and when the reply holds no candidate, so one check
    // below covers the two cases.
    std::optional<QString> candidate;
    try {
        const HttpResponse response =
            transport.post(OutsideSpeechService::chatRequest(base, key, *messages, text));
        candidate = OutsideSpeechService::candidate(OutsideSpeechService::replyObject(response));
    } catch (const std::exception& e) {
        qCInfo(lcServer) << "chat rewrite failed:" << e.what();
    }
    if (!candidate)
        return {text, true};
    const auto accepted = CleanupScripts::acceptCandidate(folder, text, *candidate, setting);
    return accepted ? std::pair(*accepted, false) : std::pair(text, true);
}

// The request stopped once `deadline` has passed, whether or not bytes still move. `late` tells
// whether the deadline ended it: the transfer may notice the stop only after its own idle limit.
HttpResponse postWithin(const HttpTransport& transport, const HttpRequest& request,
                        std::chrono::steady_clock::time_point deadline, bool& late)
{
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable_any done;
    std::atomic<bool> expired = false;
    HttpResponse response;
    {
        // Declared after everything it captures and confined to this block: leaving the block,
        // also by an exception from post, asks the thread to stop and joins it. The thread
        // therefore never outlives the variables it refers to.
        std::jthread watchdog([&](std::stop_token finished) {
            std::unique_lock lock(mutex);
            // The predicate is constantly false, so the wait returns false both at the deadline
            // and when the thread is told to finish. Only the stop_requested check tells the two
            // apart; without it a request that ended in time would be marked late.
            if (!done.wait_until(lock, finished, deadline, [] { return false; }) &&
                !finished.stop_requested()) {
                expired = true;
                stop.request_stop();
            }
        });
        response = transport.post(request, stop.get_token());
    }
    // Read only after the join, so the value is final. It can be true even though a full answer
    // arrived, when the deadline passed just as the transfer ended; callers have to look at the
    // outcome as well.
    late = expired;
    return response;
}

// Accepts only a plain count of seconds, at most 999999. A missing header, a negative number or
// the HTTP date form gives nothing, and six digits cannot overflow the conversion.
std::optional<qint64> retryAfter(const HttpResponse& response)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,6}$"));
    const QString header =
        QString::fromLatin1(response.header("retry-after").value_or("")).trimmed();
    if (!digits.match(header).hasMatch())
        return std::nullopt;
    return header.toLongLong();
}

} // namespace

// The transport is built from m_options, not from the parameter, which has been moved from by
// then. Members are initialised in declaration order, so m_options has to be declared ahead of
// m_transport.
SpeechEngine::SpeechEngine(Options options)
    : m_options(std::move(options))
    , m_transport(std::make_unique<HttpTransport>(m_options.transport))
{}

// Length in whole seconds, rounded up, read from the header and not by decoding. Gives nothing for
// audio that is not RIFF/WAVE, for a "data" chunk met before a usable byte rate, and when no
// "data" chunk is found.
std::optional<qint64> SpeechEngine::wavSeconds(const QByteArray& audio)
{
    if (audio.size() < 44 || !audio.startsWith("RIFF") || audio.mid(8, 4) != "WAVE")
        return std::nullopt;
    // Walk the chunks for "fmt " (byte rate) and "data" (its length).
    qint64 byteRate = 0;
    // The first chunk follows the 12 bytes of "RIFF", size and "WAVE".
    qsizetype at = 12;
    while (at + 8 <= audio.size()) {
        const QByteArray id = audio.mid(at, 4);
        const quint32 length = qFromLittleEndian<quint32>(audio.constData() + at + 4);
        // The byte rate is the four bytes at 8 into the chunk's body.
        if (id == "fmt " && at + 20 <= audio.size())
            byteRate = qFromLittleEndian<quint32>(audio.constData() + at + 16);
        if (id == "data") {
            // The declared length is capped at the bytes really present, so a header that claims
            // more than was sent cannot inflate the count.
            const qint64 bytes = std::min<qint64>(length, audio.size() - at - 8);
            if (byteRate <= 0)
                return std::nullopt;
            // Rounds up: at 32000 bytes a second, 48001 bytes give (48001 + 31999) / 32000 = 2,
            // while an empty chunk gives 0.
            return (bytes + byteRate - 1) / byteRate;
        }
        // Chunks are padded to an even size: a length of 5 moves on by 8 + 5 + 1 = 14. The length
        // is widened before the sum, so that a large 32-bit value does not wrap and send the walk
        // backwards.
        at += 8 + qsizetype(length) + (length & 1);
    }
    return std::nullopt;
}

// The same conditions as key(), but answered with nothing instead of a Failure, for callers that
// can go on without a key or have their own message for it.
std::optional<QString> SpeechEngine::optionalKey() const
{
    const std::optional<QString> key = m_options.key ? m_options.key() : std::nullopt;
    if (!key || key->isEmpty() || !OutsideSpeechService::isAcceptableBaseURL(m_options.baseURL))
        return std::nullopt;
    return key;
}

QString SpeechEngine::key() const
{
    const std::optional<QString> key = m_options.key ? m_options.key() : std::nullopt;
    if (!key || key->isEmpty())
        throw Failure{OutsideSpeechService::connectMessage};
    if (!OutsideSpeechService::isAcceptableBaseURL(m_options.baseURL))
        throw Failure{OutsideSpeechService::unreachableMessage};
    return *key;
}

QString SpeechEngine::transcribeLocally(const QByteArray& audio, const QString& extension,
                                        const QString& language) const
{
    if (!m_options.localTranscribe)
        throw Failure{LocalQwen::installMessage};
    // Declared outside the try so that the handlers can remove the recording too. The random name
    // keeps simultaneous calls from sharing a file.
    QString file;
    try {
        PrivateFiles::ensureFolder(m_options.workFolder, PrivateFiles::Existing::MustBeOwn);
        file = QDir(m_options.workFolder)
                   .filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + "." + extension);
        PrivateFiles::writeNew(file, audio);
        const QString raw = m_options.localTranscribe(file, language);
        PathBytes::remove(file);
        return raw;
    } catch (const TranscriptionServiceError& e) {
        PathBytes::remove(file);
        throw Failure{e.errorDescription()};
    } catch (const FileError& e) {
        PathBytes::remove(file);
        throw Failure{e.message()};
    } catch (const std::exception& e) {
        PathBytes::remove(file);
        throw Failure{QString::fromUtf8(e.what())};
    }
}

SpeechEngine::NoteTranscript SpeechEngine::transcribeNote(const QByteArray& wav,
                                                          const QString& language) const
{
    QJsonObject reply;
    NoteTranscript note;
    note.billedSeconds = wavSeconds(wav);
    // The local worker gives text alone: no word timings.
    if (m_options.kind == Kind::local) {
        note.transcript = transcribeLocally(wav, QStringLiteral("wav"), language);
        return note;
    }
    note.transcript = transcribe(wav, QStringLiteral("wav"), language, key(), &reply);
    note.words = noteWords(reply);
    return note;
}

// Estimates word times from the segments, since only those are read from the reply: each segment's
// span is divided evenly among its words, whatever their length. Without segments the result is
// empty.
std::vector<SpeechEngine::NoteWord> SpeechEngine::noteWords(const QJsonObject& reply)
{
    std::vector<NoteWord> words;
    for (const QJsonValue& v : reply.value("segments").toArray()) {
        const QJsonObject segment = v.toObject();
        const QStringList texts =
            segment.value("text").toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const qint64 start = NoteTime::fromSeconds(segment.value("start").toDouble());
        // A segment whose end is missing or lies before its start gets zero length instead of
        // times that run backwards.
        const qint64 end = std::max(start, NoteTime::fromSeconds(segment.value("end").toDouble()));
        // Multiplying before dividing keeps neighbours touching and the last word on the segment's
        // end: three words from 100 to 110 get 100-103, 103-106 and 106-110. A segment without
        // words skips the loop, so nothing is divided by zero.
        for (qsizetype i = 0; i < texts.size(); ++i)
            words.push_back({texts[i], start + (end - start) * i / texts.size(),
                             start + (end - start) * (i + 1) / texts.size()});
    }
    return words;
}

QString SpeechEngine::transcribe(const QByteArray& audio, const QString& extension,
                                 const QString& language, const QString& key,
                                 QJsonObject* replyOut) const
{
    // A language the program does not know is sent as automatic detection and not refused.
    const DictationLanguage spoken =
        fromRaw<DictationLanguage>(language).value_or(DictationLanguage::automatic);
    const HttpResponse response = m_transport->post(OutsideSpeechService::transcriptionRequest(
        m_options.baseURL, key, audio, extension, DictationModel::largeV3, spoken));
    try {
        const QJsonObject reply = OutsideSpeechService::replyObject(response);
        if (!reply.value("text").isString())
            throw Failure{QStringLiteral("The speech engine answered without a transcript.")};
        // Filled only once the reply is known to hold a text; transcribeNote reads its segments
        // from here.
        if (replyOut)
            *replyOut = reply;
        return CleanupScripts::reliableTranscript(m_options.resourceFolder, reply);
    } catch (const TranscriptionServiceError& e) {
        throw Failure{e.errorDescription()};
    } catch (const TransportError&) {
        // The service names its engine to its own clients, as it always has.
        throw Failure{OutsideSpeechService::unreachableMessage};
    } catch (const FileError& e) {
        throw Failure{e.message()};
    } catch (const Failure&) {
        // Ahead of the general handler, so that the Failure thrown above leaves with its own
        // sentence.
        throw;
    } catch (const std::exception& e) {
        throw Failure{QString::fromUtf8(e.what())};
    }
}

// Raw transcript first, then formatting, name spellings, the chat rewrite and the finishing steps.
// The exact style skips name spellings, rewrite and finish. A failed rewrite does not fail the
// dictation; a failed transcription does.
SpeechEngine::Dictation SpeechEngine::dictate(const QJsonObject& body,
                                              const QByteArray& audio) const
{
    const QString extension =
        body.value("mediaType").toString() == QLatin1String("audio/wav") ? "wav" : "m4a";
    const QString language = body.value("language").toString();
    const bool local = m_options.kind == Kind::local;
    // The local engine still rewrites through the outside service when a key is stored.
    const std::optional<QString> key = local ? optionalKey() : std::optional(this->key());
    // The key is settled before this line, so with the outside engine a missing key ends the call
    // before audio is sent. Only that branch dereferences it; for the local engine it may be
    // empty.
    const QString raw = local ? transcribeLocally(audio, extension, language)
                              : transcribe(audio, extension, language, *key);

    CleanupScripts::Setting setting;
    setting.style = styleOf(body.value("cleanupMode").toString()).value_or(DictationStyle::clean);
    setting.contextBefore = body.value("contextBefore").toString();
    setting.contextAfter = body.value("contextAfter").toString();
    setting.conversationContext = body.value("conversationContext").toString();
    setting.replyAssist = body.value("replyAssist").toBool();
    setting.dictionary = dictionaryOf(body.value("dictionary").toArray());
    const bool exact = setting.style == DictationStyle::exact;

    Dictation result;
    result.rawTranscript = raw;
    // Nothing for m4a, since wavSeconds reads only RIFF/WAVE.
    result.billedSeconds = wavSeconds(audio);
    try {
        const QString folder = m_options.resourceFolder;
        QString text = CleanupScripts::format(folder, raw, setting.dictionary, setting.style);
        if (!exact)
            text = CleanupScripts::nameSpellings(folder, text, setting);
        bool fellBack = false;
        // An empty text is neither sent nor counted as a fallback: in a style other than exact it
        // ends with the status "formatted" but polished false. A text without a key to rewrite it
        // does count as a fallback.
        if (!exact && !text.isEmpty()) {
            if (key)
                std::tie(text, fellBack) =
                    rewrite(folder, m_options.baseURL, *key, *m_transport, text, setting);
            else
                fellBack = true;
        }
        // Runs after a fallback as well, and is given the raw transcript next to the current text.
        const QString finished = exact ? text : CleanupScripts::finish(folder, text, raw, setting);
        // Formatted a second time, now in the exact style whatever the chosen one, because the
        // rewrite and finish may have changed the text since the first pass.
        result.transcript =
            CleanupScripts::format(folder, finished, setting.dictionary, DictationStyle::exact);
        result.polished = !exact && !fellBack && !text.isEmpty();
        result.formattingStatus = exact      ? QStringLiteral("verbatim")
                                  : fellBack ? QStringLiteral("fallback")
                                             : QStringLiteral("formatted");
    } catch (const TranscriptionServiceError& e) {
        throw Failure{e.errorDescription()};
    } catch (const FileError& e) {
        throw Failure{e.message()};
    }
    return result;
}

// Sends the messages and returns the content of the reply, asking a second time only when the
// model refuses reasoning_effort. Needs a key whichever engine transcribes.
QString SpeechEngine::chat(const QJsonArray& messages) const
{
    const std::optional<QString> key = optionalKey();
    if (!key)
        throw Failure{notesKeyMessage};
    const QString& model = m_options.chatModel;
    ModelsWithoutEffort& withoutEffort = *m_options.modelsWithoutEffort;
    bool effort = false;
    {
        // Held only to read the set, and later to add to it, never during the request, so a slow
        // model does not block other calls.
        std::lock_guard lock(withoutEffort.mutex);
        effort = !withoutEffort.names.contains(model);
    }
    // Fixed once, outside the loop, so a repeated request gets only what is left: with a limit of
    // 60 seconds, a refusal after 10 leaves 50.
    const auto deadline = std::chrono::steady_clock::now() + m_options.notesDeadline;
    HttpResponse response;
    for (;;) {
        QJsonObject body{{"model", model},
                         {"temperature", 0.2},
                         {"max_completion_tokens", NotesChat::completionTokens},
                         {"response_format", QJsonObject{{"type", "json_object"}}},
                         {"messages", messages}};
        if (effort)
            body.insert("reasoning_effort", "low");
        HttpRequest request = OutsideSpeechService::chatRequest(m_options.baseURL, *key, body);
        // Longer than the deadline, so that a silent model ends by the deadline, with its own
        // sentence, and not as a connection that went idle.
        request.idleTimeout = m_options.notesDeadline + std::chrono::seconds(5);
        request.maxAnswerBytes = NotesChat::maxAnswerBytes;
        bool late = false;
        response = postWithin(*m_transport, request, deadline, late);
        // An answer that arrived complete is used even if the deadline passed at the same moment.
        if (late && response.outcome != HttpResponse::Outcome::answered)
            throw Failure{notesTimeoutMessage};
        // Not every model takes the field: one that refuses it by name is asked again without.
        if (effort && response.outcome == HttpResponse::Outcome::answered &&
            response.status == 400 && response.body.contains("reasoning_effort")) {
            qCInfo(lcServer) << "the chat model" << model << "takes no reasoning_effort";
            std::lock_guard lock(withoutEffort.mutex);
            withoutEffort.names.insert(model);
            // Clearing this makes the condition above false on the next pass, so the loop runs at
            // most twice. The stored name spares later calls the refused request.
            effort = false;
            continue;
        }
        break;
    }
    if (response.outcome == HttpResponse::Outcome::answered) {
        // 200, 401 and 403 go on to replyObject, whose errors the handlers below turn into
        // messages. 429 carries the wait the service asked for, if it gave one in seconds.
        switch (response.status) {
        case 200:
        case 401:
        case 403:
            break;
        case 429:
            throw Failure{OutsideSpeechService::limitMessage, true, retryAfter(response)};
        default:
            qCInfo(lcServer) << "the chat model answered with status" << response.status;
            throw Failure{notesNoAnswerMessage};
        }
    }
    if (response.outcome == HttpResponse::Outcome::unreadable)
        throw Failure{notesUnreadableMessage};
    try {
        if (const auto content =
                OutsideSpeechService::content(OutsideSpeechService::replyObject(response)))
            return *content;
        throw Failure{notesUnreadableMessage};
    } catch (const OperationCancelled&) {
        throw Failure{notesTimeoutMessage};
    } catch (const TranscriptionServiceError& e) {
        throw Failure{e.errorDescription()};
    } catch (const TransportError&) {
        throw Failure{OutsideSpeechService::unreachableMessage};
    } catch (const Json::DecodeError&) {
        throw Failure{notesUnreadableMessage};
    }
}

// Without parts the empty summary is returned before chat is reached, so no key is needed. The
// parts go in twice: to build the messages and to read the reply against them.
HostedSummary SpeechEngine::summarize(const std::vector<HostedSummaryPart>& parts) const
{
    if (parts.empty())
        return HostedSummary::empty();
    try {
        return NotesChat::readSummary(chat(NotesChat::summaryMessages(parts)), parts);
    } catch (const NotesChat::Unreadable& e) {
        // The reason goes to the log only; the caller gets the general sentence. A Failure from
        // chat is not caught here and keeps its own message.
        qCInfo(lcServer) << "unreadable summary:" << e.why;
        throw Failure{notesUnreadableMessage};
    }
}

// Follows the same path as summarize, with the question added to the messages. Without parts the
// answer is a default one and the model is not asked.
HostedAnswer SpeechEngine::ask(const QString& question,
                               const std::vector<HostedSummaryPart>& parts) const
{
    if (parts.empty())
        return {};
    try {
        return NotesChat::readAnswer(chat(NotesChat::answerMessages(question, parts)), parts);
    } catch (const NotesChat::Unreadable& e) {
        qCInfo(lcServer) << "unreadable answer:" << e.why;
        throw Failure{notesUnreadableMessage};
    }
}
