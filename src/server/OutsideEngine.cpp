/*
 * Turns recorded audio into text through an outside speech service, with a chat rewrite for
 * dictations. transcribeNote and dictate both get the key first, which also checks the base
 * address, then send the audio through transcribe. The first goes on to give words their times;
 * the second formats, rewrites and finishes the text. A bad key, address or reply ends in Failure,
 * while a rewrite without an accepted candidate leaves the text as it was.
 */
#include "server/OutsideEngine.h"

#include "app/records/DictationLanguage.h"
#include "app/records/DictationStyle.h"
#include "app/records/PersonalDictionaryEntry.h"
#include "app/records/TranscriptionServiceError.h"
#include "audio/CleanupScripts.h"
#include "platform/PrivateFiles.h"

#include <QLoggingCategory>
#include <QtEndian>

Q_DECLARE_LOGGING_CATEGORY(lcServer)

namespace {

// An empty or unknown word gives none, and dictate then takes the clean style instead of refusing
// the request.
std::optional<DictationStyle> styleOf(const QString& wire)
{
    for (const DictationStyle style : allCases<DictationStyle>()) {
        if (apiValue(style) == wire)
            return style;
    }
    return std::nullopt;
}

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
    std::optional<QString> candidate;
    // Covers the request and the reading of its reply: a std::exception from either is logged and
    // leaves `candidate` empty, so a failed rewrite does not cost the transcript.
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

} // namespace

OutsideEngine::OutsideEngine(QUrl baseURL, OutsideSpeechService::KeyProvider key,
                             QString resourceFolder, HttpTransport::Options transport)
    : m_baseURL(std::move(baseURL))
    , m_key(std::move(key))
    , m_resourceFolder(std::move(resourceFolder))
    , m_transport(std::make_unique<HttpTransport>(std::move(transport)))
{}

std::optional<qint64> OutsideEngine::wavSeconds(const QByteArray& audio)
{
    // 44 bytes hold the usual smallest layout: 12 of RIFF header, 24 of "fmt " chunk, 8 of "data"
    // header. Other kinds of audio give none.
    if (audio.size() < 44 || !audio.startsWith("RIFF") || audio.mid(8, 4) != "WAVE")
        return std::nullopt;
    // Walk the chunks for "fmt " (byte rate) and "data" (its length).
    qint64 byteRate = 0;
    qsizetype at = 12;
    while (at + 8 <= audio.size()) {
        const QByteArray id = audio.mid(at, 4);
        const quint32 length = qFromLittleEndian<quint32>(audio.constData() + at + 4);
        if (id == "fmt " && at + 16 <= audio.size())
            byteRate = qFromLittleEndian<quint32>(audio.constData() + at + 16);
        if (id == "data") {
            // A length beyond the end of the audio is cut to the bytes present, so an overstated
            // header does not inflate the time.
            const qint64 bytes = std::min<qint64>(length, audio.size() - at - 8);
            // No byte rate is known when "data" comes first; returning here also avoids dividing
            // by zero.
            if (byteRate <= 0)
                return std::nullopt;
            // Rounds a started second up: at 32,000 bytes a second, 80,000 bytes last 2.5 seconds
            // and give (80,000 + 31,999) / 32,000 = 3.
            return (bytes + byteRate - 1) / byteRate;
        }
        // RIFF chunks are padded to an even size, and the length leaves the pad byte out: 5 bytes
        // of data move on by 8 + 5 + 1 = 14.
        at += 8 + qsizetype(length) + (length & 1);
    }
    return std::nullopt;
}

// Called before a request is made: a missing or empty key is reported first, then an unacceptable
// address, so the key is not sent there.
QString OutsideEngine::key() const
{
    const std::optional<QString> key = m_key ? m_key() : std::nullopt;
    if (!key || key->isEmpty())
        throw Failure{OutsideSpeechService::connectMessage};
    if (!OutsideSpeechService::isAcceptableBaseURL(m_baseURL))
        throw Failure{OutsideSpeechService::unreachableMessage};
    return *key;
}

OutsideEngine::NoteTranscript OutsideEngine::transcribeNote(const QByteArray& wav,
                                                            const QString& language) const
{
    QJsonObject reply;
    NoteTranscript note;
    // Also fills `reply`, whose segments are read below. The transcript has been through
    // reliableTranscript and the segments have not, so their words may differ.
    note.transcript = transcribe(wav, QStringLiteral("wav"), language, key(), &reply);
    note.billedSeconds = wavSeconds(wav);
    for (const QJsonValue& v : reply.value("segments").toArray()) {
        const QJsonObject segment = v.toObject();
        const QStringList words =
            segment.value("text").toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const qint64 start = qint64(segment.value("start").toDouble() * 1000);
        // An end before the start is raised to it, so no word gets a negative length.
        const qint64 end = std::max(start, qint64(segment.value("end").toDouble() * 1000));
        // Shares the segment's time evenly among its words: four words from 1000 to 2000 ms get
        // 1000 to 1250, 1250 to 1500 and so on. Each end equals the next start, so there are no
        // gaps.
        for (qsizetype i = 0; i < words.size(); ++i)
            note.words.push_back({words[i], start + (end - start) * i / words.size(),
                                  start + (end - start) * (i + 1) / words.size()});
    }
    return note;
}

QString OutsideEngine::transcribe(const QByteArray& audio, const QString& extension,
                                  const QString& language, const QString& key,
                                  QJsonObject* replyOut) const
{
    const DictationLanguage spoken =
        fromRaw<DictationLanguage>(language).value_or(DictationLanguage::automatic);
    const HttpResponse response = m_transport->post(OutsideSpeechService::transcriptionRequest(
        m_baseURL, key, audio, extension, DictationModel::largeV3, spoken));
    try {
        const QJsonObject reply = OutsideSpeechService::replyObject(response);
        if (!reply.value("text").isString())
            throw Failure{QStringLiteral("The speech engine answered without a transcript.")};
        // Set once the reply has proved to hold a text, so a bad reply leaves the caller's object
        // as it was.
        if (replyOut)
            *replyOut = reply;
        return CleanupScripts::reliableTranscript(m_resourceFolder, reply);
    } catch (const TranscriptionServiceError& e) {
        throw Failure{e.errorDescription()};
    } catch (const FileError& e) {
        throw Failure{e.message()};
    } catch (const Failure&) {
        throw;
    } catch (const std::exception& e) {
        throw Failure{QString::fromUtf8(e.what())};
    }
}

OutsideEngine::Dictation OutsideEngine::dictate(const QJsonObject& body,
                                                const QByteArray& audio) const
{
    // One key serves both the transcript and the rewrite, so the two requests cannot use different
    // ones.
    const QString key = this->key();
    const QString extension =
        body.value("mediaType").toString() == QLatin1String("audio/wav") ? "wav" : "m4a";
    const QString raw = transcribe(audio, extension, body.value("language").toString(), key);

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
    result.billedSeconds = wavSeconds(audio);
    try {
        const QString folder = m_resourceFolder;
        QString text = CleanupScripts::format(folder, raw, setting.dictionary, setting.style);
        if (!exact)
            text = CleanupScripts::nameSpellings(folder, text, setting);
        bool fellBack = false;
        // Empty text is not sent; it counts as neither fallen back nor polished.
        if (!exact && !text.isEmpty())
            std::tie(text, fellBack) = rewrite(folder, m_baseURL, key, *m_transport, text, setting);
        const QString finished = exact ? text : CleanupScripts::finish(folder, text, raw, setting);
        // The dictionary goes in again because the rewrite and finish may have changed the text
        // since the first pass; this pass uses exact whatever style was asked for.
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
