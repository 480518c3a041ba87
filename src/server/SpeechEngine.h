#pragma once

#include "audio/OutsideSpeechService.h"
#include "platform/HttpTransport.h"
#include "service/HostedSummary.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The local service's engine: transcription by the outside OpenAI-compatible speech service or
// by the local speech worker, then the same clean-up passes the program runs (the scripts in
// the resource folder, the chat rewrite with its safety test through the outside service when
// a key is stored). Blocking; safe on several threads at once.
class SpeechEngine
{
public:
    // The engine could not answer; `message` is for the log and the answer's "message".
    struct Failure
    {
        Failure(QString message, bool rateLimited = false,
                std::optional<qint64> retryAfterSeconds = std::nullopt)
            : message(std::move(message))
            , rateLimited(rateLimited)
            , retryAfterSeconds(retryAfterSeconds)
        {}

        QString message;
        // The outside service asked us to slow down; its "Retry-After" seconds when it gave them.
        bool rateLimited = false;
        std::optional<qint64> retryAfterSeconds;
    };

    // What the user reads when a summary or an answer cannot be had.
    static inline const QString notesKeyMessage =
        QStringLiteral("Summaries and questions need your Groq key. Connect your Groq account in "
                       "Settings, then try again.");
    static inline const QString notesTimeoutMessage =
        QStringLiteral("Groq took too long to answer. Try again.");
    static inline const QString notesUnreadableMessage =
        QStringLiteral("Groq's answer could not be read. Try again.");
    // The outside service answered, but with a fault of its own rather than an answer.
    static inline const QString notesNoAnswerMessage =
        QStringLiteral("Groq couldn’t answer right now. Try again.");

    // Chat models that refused "reasoning_effort": asked without it from then on, also by the
    // engines a settings change makes anew.
    struct ModelsWithoutEffort
    {
        std::mutex mutex;
        QSet<QString> names;
    };

    struct Dictation
    {
        QString transcript;
        QString rawTranscript;
        QString formattingStatus; // "formatted", "fallback", or "verbatim" for the bare styles
        bool polished = false;
        std::optional<qint64> billedSeconds;
    };

    enum class Kind
    {
        outside,
        local,
    };
    // The local worker: the raw transcript of the recording at a path, in a language ("auto" or
    // a code). Throws.
    using LocalTranscribe = std::function<QString(const QString& file, const QString& language)>;

    struct Options
    {
        Kind kind = Kind::outside;
        QUrl baseURL; // the outside service, for transcription or for the rewrite alone
        OutsideSpeechService::KeyProvider key;
        QString resourceFolder;
        HttpTransport::Options transport;
        LocalTranscribe localTranscribe;
        QString workFolder; // private folder for the recordings handed to the local worker
        // Summaries and answers: the chat model, and how long the whole chat call may take
        // (within the time the program waits for the local service).
        QString chatModel = OutsideSpeechService::chatModel;
        std::chrono::milliseconds notesDeadline{std::chrono::seconds(60)};
        std::shared_ptr<ModelsWithoutEffort> modelsWithoutEffort =
            std::make_shared<ModelsWithoutEffort>();
    };

    explicit SpeechEngine(Options options);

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
    // The words of an engine's reply to a note section, each segment's time shared evenly.
    static std::vector<NoteWord> noteWords(const QJsonObject& reply);

    // A note's summary and an answer about it, through the outside service's chat model (with
    // either engine: the local worker has no chat model of its own). Need the key. Throw Failure.
    HostedSummary summarize(const std::vector<HostedSummaryPart>& parts) const;
    HostedAnswer ask(const QString& question, const std::vector<HostedSummaryPart>& parts) const;

    // Whole seconds of a WAV recording, rounded up; nothing for another format.
    static std::optional<qint64> wavSeconds(const QByteArray& audio);

private:
    // The raw transcript; `reply` receives the engine's whole answer.
    QString transcribe(const QByteArray& audio, const QString& extension, const QString& language,
                       const QString& key, QJsonObject* reply = nullptr) const;
    QString transcribeLocally(const QByteArray& audio, const QString& extension,
                              const QString& language) const;
    // The model's message content. Throws Failure.
    QString chat(const QJsonArray& messages) const;
    QString key() const;
    std::optional<QString> optionalKey() const;

    Options m_options;
    std::unique_ptr<HttpTransport> m_transport;
};
