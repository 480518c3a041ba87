#pragma once

#include "notes/processing/EnergyEnvelope.h"
#include "notes/processing/NoteProcessOutcome.h"
#include "notes/store/Note.h"
#include "records/HostedRemaining.h"
#include "service/HostedNotesService.h"
#include "service/SignInClock.h"

#include <QThreadPool>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

class HostedError;
class NoteAudioExporting;
class NotesStore;

// Turns a note's recorded sections into a transcript while the recording goes on, and finishes
// a stopped note into one audio file and a summary. The note file is the only state: every step
// reads it again and changes it through one store update.
//
// Threads: process() runs on the caller's thread (the main thread) and awaits the web service,
// the retry pauses and the work that touches files, which runs on a one-thread pool owned here.
// Passes for different notes therefore interleave only at those waits, and the caller's thread
// never waits on the disk. The callbacks are called on the caller's thread.
class NoteProcessor
{
public:
    using NoteHandler = std::function<void(const Note&)>;
    using RemainingHandler = std::function<void(const HostedRemaining&)>;
    using ErrorHandler = std::function<void(const HostedError&)>;

    NoteProcessor(NotesStore& store, HostedNotesService& service, NoteAudioExporting& exporter,
                  SignInClock clock, NoteHandler onChange = nullptr,
                  RemainingHandler onRemaining = nullptr, ErrorHandler onAccountError = nullptr);
    // Waits for the file work in progress.
    ~NoteProcessor();
    // Waits for the step running on the worker, if any: it uses the store, the service and the
    // exporter, which may go away once the controller does.
    void waitForWorker();
    NoteProcessor(const NoteProcessor&) = delete;
    NoteProcessor& operator=(const NoteProcessor&) = delete;

    // Does all the work the note's stored state allows. Never throws.
    QCoro::Task<NoteProcessOutcome> process(QUuid id, std::stop_token stop = {});

    // Waits before the first, second and third retry of a web-service call.
    static constexpr std::array<double, 3> retryDelays{2.0, 6.0, 15.0};
    static constexpr double longestRetryDelay = 60.0;
    // A section file of at most this many bytes (header and a few samples) holds no speech.
    static constexpr qint64 emptySectionBytes = 255;
    // Transcripts shorter than this (characters) are not summarised.
    static constexpr qint64 shortestSummarized = 40;
    static constexpr int deepestReduction = 7;
    static inline const QString audioFileName = QStringLiteral("audio.m4a");

    // A failure only the account can resolve: a used allowance, a sign-in, a locked keychain.
    static bool isAccountError(const HostedError& error);

    static inline const QString summaryFailedMessage = QStringLiteral(
        "The summary needs another attempt. Your transcript and recording are kept on this "
        "computer.");
    static inline const QString audioUnreadableMessage = QStringLiteral(
        "The saved audio could not be read. Your transcript is kept on this computer.");
    static inline const QString unfinishedMessage =
        QStringLiteral("This note could not be finished. Your recording is kept on this computer.");

private:
    struct SectionResult
    {
        qint64 index = 0;
        QString transcript;
        std::vector<HostedNoteWord> words;
    };
    // What the file work of one stretch of a pass left to do.
    struct Step
    {
        enum class Kind
        {
            upload, // send `wav` for section `index`
            waiting,
            finish, // every section done and the audio final: summary next
            failed, // `error` ends the pass
            cancelled,
        };
        Kind kind = Kind::cancelled;
        QByteArray wav;
        qint64 index = 0;
        QString language;
        std::optional<Note> note;
        std::exception_ptr error;
        std::vector<Note> changed; // to announce
    };

    Step advance(const QUuid& id, std::optional<SectionResult> pending,
                 const std::stop_token& stop);
    // Marks the section done with its result and rebuilds the turns; false when the result could
    // not be stored.
    bool applySection(const QUuid& id, const SectionResult& result, std::vector<Note>& changed);
    EnergyEnvelope envelope(const Note& note) const;
    std::vector<NoteTurn> assemble(const Note& note) const;
    // Final turns and the joined audio; throws NoteProcessingError.
    Note finalizeAudio(const Note& note, std::vector<Note>& changed, const std::stop_token& stop);

    QCoro::Task<void> finish(Note note, std::stop_token stop);
    QCoro::Task<Note> summarize(Note note, std::stop_token stop);
    QCoro::Task<HostedSummary> reduce(QUuid id, std::vector<HostedSummaryPart> parts, int depth,
                                      std::stop_token stop);
    QCoro::Task<HostedSummary> cachedSummary(QUuid id, std::vector<HostedSummaryPart> parts,
                                             std::stop_token stop);
    QCoro::Task<NoteProcessOutcome> stop(QUuid id, std::exception_ptr error);

    template <class T>
    QCoro::Task<T> withRetries(const std::function<QCoro::Task<T>()>& call, std::stop_token stop);
    void announce(const std::vector<Note>& notes) const;

    NotesStore& m_store;
    HostedNotesService& m_service;
    NoteAudioExporting& m_exporter;
    SignInClock m_clock;
    NoteHandler m_onChange;
    RemainingHandler m_onRemaining;
    ErrorHandler m_onAccountError;
    QThreadPool m_pool;
};
