#pragma once

#include "audio/CleanupScripts.h"
#include "audio/OutsideSpeechService.h"
#include "records/DictationLanguage.h"
#include "records/DictationModel.h"
#include "records/DictationStyle.h"
#include "records/PersonalDictionaryEntry.h"
#include "records/TranscriptionResult.h"

#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

class HostedDictating;

// Turns one recording into one TranscriptionResult: the recording is cut into upload parts,
// each part is keyed by a digest of its bytes with the style and model, parts already done
// come from memory or from the section cache file beside the recording, the rest are
// transcribed at most `concurrentSections` at once, and the part results are joined in order.
//
// One instance serves the whole program and lives on the main thread: its caches, the loop of
// each call, the cache-file writes and the progress calls all run there, one at a time.
// Cutting, keying and file writes run on its own thread pool. A part that any call is already
// transcribing is shared, so the pass made while a dictation records and the final pass never
// send a part twice.
class TranscriptionService : public QObject
{
    Q_OBJECT

public:
    // The section cache file beside a recording: the finished parts' results by section key.
    struct SectionCache
    {
        qint64 version = 2; // written as 2, read but never checked
        std::map<QString, TranscriptionResult> sections;

        QJsonObject toJson() const;
        // Throws Json::DecodeError when a key is missing or any member fails to decode.
        static SectionCache fromJson(const QJsonValue& value);

        friend bool operator==(const SectionCache&, const SectionCache&) = default;
    };

    // What one transcription is asked to do.
    struct Request
    {
        QString fileURL; // the recording: a dictation WAV, or any other audio file
        DictationStyle style = DictationStyle::exact;
        QString appBundleID; // the identity of the application written to; empty when unknown
        std::vector<PersonalDictionaryEntry> dictionary;
        DictationLanguage language = DictationLanguage::automatic;
        QString contextBefore;
        QString contextAfter;
        QString conversationContext;
        bool replyAssist = false;
        DictationModel model = DictationModel::hosted;
        bool allowFallback = false;
        bool completedOnly = false; // of a WAV still being written, cut only whole minutes
    };

    // Called on the main thread with the combined result of the leading finished parts, once
    // after each newly finished part that extends or follows them.
    using ProgressHandler = std::function<void(const TranscriptionResult&)>;
    // Transcribes the part file at the path in the given language ("auto" or a language code)
    // and hands back the raw transcript; callable from any thread.
    using LocalTranscriber =
        std::function<QFuture<QString>(const QString& file, const QString& language)>;
    // Keeps the computer awake for the life of the returned token (a logind inhibitor).
    using ActivityStarter = std::function<std::shared_ptr<void>(const QString& reason)>;

    struct Options
    {
        HostedDictating* hosted = nullptr; // the web-service client; none until signed in
        // A private (0700) folder of ours for upload parts, by default our cache folder
        // (AppFolders: on disk, as an hour of dictation needs about 240 MB of parts); part
        // folders that a crash left in it are removed when the service is created.
        QString partsFolder;
        int concurrentSections = 3;
        ActivityStarter beginActivity;

        // The engines other than the web service.
        // The user's key for the outside speech service, asked afresh at each use off the main
        // thread (OutsideSpeechService::keyFromKeyring); none: no key is stored.
        OutsideSpeechService::KeyProvider credentialProvider;
        // The folder holding the clean-up scripts; empty: none, and those engines fail.
        QString resourceDirectory;
        // The local speech worker (LocalQwen::transcriber); none: it is not installed.
        LocalTranscriber localTranscribe;
        // OutsideSpeechService::baseURL of the settings; an empty URL refuses every call.
        QUrl outsideServiceURL = OutsideSpeechService::defaultBaseURL;
        // The connection to the outside service; none: one that trusts the system's authorities.
        std::shared_ptr<HttpTransport> outsideSession;
    };

    static constexpr int memoryCapacity = 240;
    static constexpr qint64 hostedMinBytes = 256;
    static constexpr qint64 hostedMaxBytes = 3'000'000;

    explicit TranscriptionService(Options options, QObject* parent = nullptr);
    ~TranscriptionService() override;

    // Transcribes the recording. Throws TranscriptionServiceError, HostedFailure, FileError,
    // Media::MediaError, Json::DecodeError (an engine's answer that is not JSON),
    // ChildProcess::Error (the local worker could not be started or spoken to), or
    // OperationCancelled when `stop` was requested: cancelling does not
    // stop the parts already started or still to start (they finish and fill the caches,
    // so nothing paid for is lost); the call throws once they have.
    QCoro::Task<TranscriptionResult> transcribe(Request request, ProgressHandler onProgress = {},
                                                std::stop_token stop = {});

    // The part results in part order joined into one: texts joined at their seams, no
    // segments, the last part's model and allowance, either flag when any part has it.
    static TranscriptionResult combine(const std::vector<TranscriptionResult>& results,
                                       DictationModel model);

    // 64 lower-case hex digits: SHA-256 of "sections-v2|<style>|<model>" and the part's bytes.
    static QString sectionKey(DictationStyle style, DictationModel model, const QByteArray& part);
    // The section cache file of a recording: its path with ".progress.json" appended.
    static QString sectionCachePath(const QString& recording);

    // The memory cache, for inspection.
    std::optional<TranscriptionResult> finishedSection(const QString& key) const;
    qsizetype finishedCount() const { return m_finishedSections.size(); }

private:
    struct Prepared;
    struct SectionRun;
    struct PartGroup;

    static Prepared prepare(const Request& request, const QString& partsFolder,
                            std::stop_token stop);
    static void saveSections(const std::vector<QString>& digests,
                             const std::vector<std::optional<TranscriptionResult>>& results,
                             const QString& path);

    void remember(const QString& key, const TranscriptionResult& result);
    QCoro::Task<TranscriptionResult> section(QString key, QString file, Request request);
    QCoro::Task<void> runSection(std::shared_ptr<SectionRun> run, QString key, QString file,
                                 Request request);
    QCoro::Task<void> runChild(std::shared_ptr<PartGroup> group, size_t index, QString key,
                               QString file, Request request);
    QCoro::Task<TranscriptionResult> partWork(QString file, Request request);
    QCoro::Task<TranscriptionResult> hostedPart(QString file, Request request);
    // The per-part flow of the engines other than the web service.
    QCoro::Task<TranscriptionResult> transcribePart(QString file, Request request);
    // The outside service's raw transcript of one part.
    QCoro::Task<QString> groq(QString file, DictationModel model, DictationLanguage language);
    // The chat rewrite of `text`; the flag is true when it fell back to the text as it was.
    QCoro::Task<std::pair<QString, bool>> cleanup(QString text, CleanupScripts::Setting setting);

    Options m_options;
    QThreadPool m_pool;
    QHash<QString, TranscriptionResult> m_finishedSections;
    std::deque<QString> m_finishedOrder; // first-stored first, for eviction
    QHash<QString, std::shared_ptr<SectionRun>> m_runningSections;
    // Section tasks outlive a call; they touch the service only while this is alive.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
