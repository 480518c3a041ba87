#pragma once

#include "audio/OutsideSpeechService.h"
#include "platform/HttpTransport.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

// The outside OpenAI-compatible speech service as the local service's engine: transcription,
// then the same clean-up passes the program runs for that engine (the scripts in the resource
// folder, the chat rewrite with its safety test). Blocking; safe on several threads at once.
class OutsideEngine
{
public:
    // The engine could not answer; `message` is for the log and the answer's "message".
    struct Failure
    {
        QString message;
    };

    struct Dictation
    {
        QString transcript;
        QString rawTranscript;
        QString formattingStatus; // "formatted", "fallback", or "verbatim" for the bare styles
        bool polished = false;
        std::optional<qint64> billedSeconds;
    };

    OutsideEngine(QUrl baseURL, OutsideSpeechService::KeyProvider key, QString resourceFolder,
                  HttpTransport::Options transport);

    // `body` is the dictation call's body, already checked; `audio` its decoded recording.
    // Throws Failure.
    Dictation dictate(const QJsonObject& body, const QByteArray& audio) const;

    struct NoteWord
    {
        QString text;
        qint64 startMs = 0;
        qint64 endMs = 0;
    };
    struct NoteTranscript
    {
        QString transcript;
        std::vector<NoteWord> words;
        std::optional<qint64> billedSeconds;
    };
    // One note section (a WAV file). The engine times segments, not words: each segment's
    // words share its time evenly. Throws Failure.
    NoteTranscript transcribeNote(const QByteArray& wav, const QString& language) const;

    // Whole seconds of a WAV recording, rounded up; nothing for another format.
    static std::optional<qint64> wavSeconds(const QByteArray& audio);

private:
    // The raw transcript; `reply` receives the engine's whole answer.
    QString transcribe(const QByteArray& audio, const QString& extension, const QString& language,
                       const QString& key, QJsonObject* reply = nullptr) const;
    QString key() const;

    QUrl m_baseURL;
    OutsideSpeechService::KeyProvider m_key;
    QString m_resourceFolder;
    std::unique_ptr<HttpTransport> m_transport;
};
