/*
 * Takes a note from recorded sections to a finished note: sections are transcribed, the audio is
 * joined, the turns are fixed and a summary is made. process() alternates between advance(), which
 * does the disk work on a one-thread pool and returns a Step, and the network calls, which it
 * awaits itself. An uploaded section's text goes into the next advance(), which stores it before
 * choosing more work. Progress is kept in the stored note, so a new pass continues where a stopped
 * one ended. Errors end in stop(), which writes the message and picks the outcome; cancellation
 * returns directly.
 */
#include "notes/processing/NoteProcessor.h"

#include "audio/EnvelopeFile.h"
#include "notes/processing/NoteAssembly.h"
#include "notes/processing/NoteProcessingError.h"
#include "notes/processing/NoteSummarizer.h"
#include "notes/processing/TranscriptAssembler.h"
#include "notes/store/NoteAudioExporting.h"
#include "notes/store/NotesStore.h"
#include "platform/LogFile.h"
#include "platform/OperationCancelled.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/Text.h"
#include "service/HostedError.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// Values for a note's processingStage, which finish() clears again.
const QString transcriptionStage = QStringLiteral("transcription");
const QString summaryStage = QStringLiteral("summary");

// A section result that the store would not take: picking the section again would upload it
// again, so the pass ends instead.
class SectionNotSaved : public std::runtime_error
{
public:
    SectionNotSaved()
        : std::runtime_error("section result not saved")
    {}
};

// stop() has no handler of its own for this type, so the note gets the general unfinished message.
class SectionUnreadable : public std::runtime_error
{
public:
    explicit SectionUnreadable(int error)
        : std::runtime_error(std::string("section unreadable: ") + std::strerror(error))
    {}
};

// The three results lead to different ends: a missing file makes its section done with no text,
// while an unreadable one fails the pass and leaves the section to be tried again.
struct SectionFile
{
    enum class Kind
    {
        read,
        missing,
        unreadable
    };
    Kind kind = Kind::missing;
    QByteArray bytes;
    // Set only when the kind is unreadable.
    int error = 0;
};

SectionFile readSectionFile(const QString& path)
{
    SectionFile file;
    try {
        // Only audio no one but the user could have changed, on the whole way to it.
        std::optional<QByteArray> bytes = PrivateFiles::readTrustedIfThere(path, qint64(1) << 32);
        // Without a value the kind stays at missing, its initial state.
        if (bytes) {
            file.kind = SectionFile::Kind::read;
            file.bytes = std::move(*bytes);
        }
    } catch (const FileError& e) {
        LogFile::warn(*QLoggingCategory::defaultCategory(), "", e);
        file.kind = SectionFile::Kind::unreadable;
        // A FileError without a system error becomes EIO, so that the text built from it never
        // describes error 0, which means success.
        file.error = e.systemError() != 0 ? e.systemError() : EIO;
    }
    return file;
}

// Decides which failures withRetries() repeats; the others are thrown on the first attempt.
bool transient(const HostedError& e)
{
    using K = HostedError::Kind;
    // A refusal that says what to do (a key to add, an engine to choose) fails the same way
    // until the user acts: it is shown at once.
    const bool outage = e.kind() == K::unavailable && e.reason().isEmpty();
    return e.kind() == K::rateLimited || e.kind() == K::busy || outage || e.kind() == K::offline;
}

// Whether two versions of a note build the same turns: the same source, every section in the
// same place and state (the envelope reads the done ones), and the same words in the sections
// that are joined. Compared in place: this runs under the store's lock.
bool sameTurnInputs(const Note& a, const Note& b)
{
    // Sections are compared by position, so the sizes must match first. The same sections in
    // another order count as different, which costs only a rebuild.
    if (a.source != b.source || a.sections.size() != b.sections.size())
        return false;
    // Positions are sorted instead of sections, so no transcript is copied. The loop has shown
    // that both notes have equal indexes at equal positions, so the order found for one holds for
    // the other.
    std::vector<size_t> order(a.sections.size());
    for (size_t i = 0; i < order.size(); ++i) {
        const NoteSection& x = a.sections[i];
        const NoteSection& y = b.sections[i];
        if (x.index != y.index || x.startMs != y.startMs || x.endMs != y.endMs || x.done != y.done)
            return false;
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t i, size_t j) { return a.sections[i].index < a.sections[j].index; });
    // With done flags yes, yes, no, yes in index order, only the first two texts are compared: a
    // difference in the fourth does not count until the third is done.
    for (const size_t i : order) {
        if (!a.sections[i].done)
            break;
        if (a.sections[i].transcript != b.sections[i].transcript ||
            a.sections[i].words != b.sections[i].words)
            return false;
    }
    return true;
}

// An index that is not in the note changes nothing. Where two sections share an index only the
// first is marked, which applySection() looks for afterwards.
void markDone(Note& note, qint64 index, const QString& transcript,
              const std::vector<HostedNoteWord>& words)
{
    auto section = std::find_if(note.sections.begin(), note.sections.end(),
                                [index](const NoteSection& s) { return s.index == index; });
    if (section == note.sections.end())
        return;
    section->transcript = transcript;
    section->words = words;
    section->done = true;
}

} // namespace

bool NoteProcessor::isAccountError(const HostedError& e)
{
    using K = HostedError::Kind;
    // stop() reports these as accountBlocked instead of failed. None of them is transient, so they
    // reach it without a retry.
    return e.kind() == K::allowanceUsed || e.kind() == K::signInRequired ||
           e.kind() == K::sessionExpired || e.kind() == K::accessCodeInvalid ||
           e.kind() == K::keychainLocked;
}

NoteProcessor::NoteProcessor(NotesStore& store, HostedNotesService& service,
                             NoteAudioExporting& exporter, SignInClock clock, NoteHandler onChange,
                             RemainingHandler onRemaining, ErrorHandler onAccountError)
    : m_store(store)
    , m_service(service)
    , m_exporter(exporter)
    , m_clock(std::move(clock))
    , m_onChange(std::move(onChange))
    , m_onRemaining(std::move(onRemaining))
    , m_onAccountError(std::move(onAccountError))
{
    // One thread runs the tasks one after another, so the disk steps of two passes on this object
    // never overlap.
    m_pool.setMaxThreadCount(1);
}

NoteProcessor::~NoteProcessor()
{
    // The tasks use this object's members, so they have to end before the members are destroyed.
    m_pool.waitForDone();
}

// Blocks until the pool has no task left. A pass that is waiting for the network at that moment
// has no task there and is not waited for.
void NoteProcessor::waitForWorker()
{
    m_pool.waitForDone();
}

// The coroutines call this after a pool task has returned, so the handler never runs inside a
// store update.
void NoteProcessor::announce(const std::vector<Note>& notes) const
{
    if (m_onChange)
        for (const Note& note : notes)
            m_onChange(note);
}

EnergyEnvelope NoteProcessor::envelope(const Note& note) const
{
    // Labelling by side happens only for a call, so for other sources no envelope file is read.
    if (note.source != NoteSource::call)
        return {};
    std::vector<NoteSection> done;
    for (const NoteSection& s : note.sections)
        if (s.done)
            done.push_back(s);
    return NoteAssembly::envelope(done, [&](qint64 index) {
        EnvelopeFile::Levels levels =
            EnvelopeFile::read(m_store.sectionEnvelopeURL(note.id, index));
        return std::pair(std::move(levels.microphone), std::move(levels.system));
    });
}

std::vector<NoteTurn> NoteProcessor::assemble(const Note& note) const
{
    return NoteAssembly::turns(note.sections, note.source, envelope(note));
}

// Stores one section's text and tells whether the pass may go on. False means that the note was
// not updated, or that the same section would be picked again.
bool NoteProcessor::applySection(const QUuid& id, const SectionResult& result,
                                 std::vector<Note>& changed)
{
    // Envelope files are read and the turns built before the store is locked; inside, they are
    // used when nothing they were built from changed meanwhile.
    std::optional<Note> draft = m_store.load(id);
    std::optional<std::vector<NoteTurn>> turns;
    if (draft) {
        // The draft is marked just as the stored note will be, so that the comparison inside the
        // update sees a difference only if something else changed.
        markDone(*draft, result.index, result.transcript, result.words);
        if (!draft->turnsFinal)
            turns = assemble(*draft);
    }
    const std::optional<Note> updated = m_store.update(id, [&](Note& note) {
        markDone(note, result.index, result.transcript, result.words);
        note.message.clear();
        // Final turns are left alone; only the section and the message are updated.
        if (note.turnsFinal)
            return;
        // The turns exist only if the draft was loaded, so the draft can be dereferenced here.
        if (turns && sameTurnInputs(*draft, note))
            note.turns = std::move(*turns);
        else
            note.turns = assemble(note);
    });
    if (!updated)
        return false;
    changed.push_back(*updated);
    // Two sections of one index (a damaged note file): only the first is marked, and the one
    // chosen would be chosen again for ever.
    return std::none_of(
        updated->sections.begin(), updated->sections.end(),
        [&](const NoteSection& s) { return s.index == result.index && s.closed && !s.done; });
}

// Runs on the pool thread until there is something for process() to do: it stores the pending
// text, passes over sections without usable audio, and returns when one needs uploading, when it
// has to wait, or when the note is ready to finish.
NoteProcessor::Step NoteProcessor::advance(const QUuid& id, std::optional<SectionResult> pending,
                                           const std::stop_token& stop)
{
    Step step;
    // These helpers change only the kind and the error. The notes already collected in
    // step.changed stay there, and process() announces them even for a failed or cancelled step.
    auto fail = [&](std::exception_ptr error) {
        step.kind = Step::Kind::failed;
        step.error = std::move(error);
        return step;
    };
    auto cancel = [&] {
        step.kind = Step::Kind::cancelled;
        return step;
    };
    auto notSaved = [&] {
        // A note that is gone ends the pass as a removed note does.
        if (!m_store.load(id))
            return cancel();
        return fail(std::make_exception_ptr(SectionNotSaved()));
    };

    // This comes before the first look at the stop token: a transcript that has already arrived is
    // kept even if the pass is being stopped.
    if (pending && !applySection(id, *pending, step.changed))
        return notSaved();

    for (;;) {
        if (stop.stop_requested())
            return cancel();
        // Loaded anew in each round, so that the choice sees the section just marked and whatever
        // else changed in the note meanwhile.
        std::optional<Note> note = m_store.load(id);
        if (!note)
            return cancel();
        // What is called open here is a section that is closed but has no result yet; one that is
        // not closed is never picked.
        auto open = std::find_if(note->sections.begin(), note->sections.end(),
                                 [](const NoteSection& s) { return s.closed && !s.done; });
        if (open != note->sections.end()) {
            SectionFile file = readSectionFile(m_store.sectionAudioURL(id, open->index));
            if (file.kind == SectionFile::Kind::unreadable)
                return fail(std::make_exception_ptr(SectionUnreadable(file.error)));
            // Too little audio gets an empty transcript without a request. The section must still
            // be marked done, or the next round would find it again.
            if (file.kind == SectionFile::Kind::missing || file.bytes.size() <= emptySectionBytes) {
                if (!applySection(id, {open->index, {}, {}}, step.changed))
                    return notSaved();
                continue;
            }
            m_store.update(id, [](Note& n) { n.processingStage = transcriptionStage; });
            if (stop.stop_requested())
                return cancel();
            step.kind = Step::Kind::upload;
            step.wav = std::move(file.bytes);
            step.index = open->index;
            step.language = note->language;
            return step;
        }
        const bool allClosed = std::all_of(note->sections.begin(), note->sections.end(),
                                           [](const NoteSection& s) { return s.closed; });
        // A note with no sections passes the all-closed test, so once it is not recording it goes
        // on to be finished instead of waiting for ever.
        if (note->state == NoteState::recording || !allClosed) {
            step.kind = Step::Kind::waiting;
            return step;
        }
        if (stop.stop_requested())
            return cancel();
        // The turnsFinal flag makes joining a step that is done once: a pass started again after a
        // failed summary skips it and works from the stored turns, the section files being gone by
        // then.
        try {
            if (!note->turnsFinal)
                note = finalizeAudio(*note, step.changed, stop);
        } catch (const OperationCancelled&) {
            return cancel(); // the next pass joins the audio again
        } catch (...) {
            return fail(std::current_exception());
        }
        step.kind = Step::Kind::finish;
        step.note = std::move(note);
        return step;
    }
}

// The order protects the recording: the joined file is written, then the note is updated, and only
// then are the section files deleted. A failure before the update leaves the sections for the next
// pass.
Note NoteProcessor::finalizeAudio(const Note& note, std::vector<Note>& changed,
                                  const std::stop_token& stop)
{
    const std::vector<NoteTurn> finalTurns = assemble(note);

    // Only the path of section 0 is used to find the folder; the section itself need not exist.
    const QString folder = QFileInfo(m_store.sectionAudioURL(note.id, 0)).absolutePath();
    const QString target = folder + u'/' + audioFileName;
    std::optional<QString> fileName;
    if (!note.audioRemoved) {
        std::vector<NoteAudioPiece> pieces;
        qint64 coveredEnd = 0;
        for (const NoteSection* s : TranscriptAssembler::byIndex(note.sections)) {
            const QString url = m_store.sectionAudioURL(note.id, s->index);
            // A section without a file does not move coveredEnd either, so the next piece is not
            // shortened for audio that is not there.
            if (!PathBytes::exists(url))
                continue;
            // The second value is the stretch that earlier pieces already cover. If they reach
            // 60000 ms, a section starting at 58000 gets 2000, and one starting at 61000 gets 0.
            pieces.push_back({url, std::max<qint64>(0, coveredEnd - s->startMs)});
            // The larger end is kept, since a section may end before an earlier one does.
            coveredEnd = std::max(coveredEnd, s->endMs);
        }
        // With no piece at all the file name stays empty, and the note is finished without audio.
        if (!pieces.empty()) {
            try {
                m_exporter.exportAudio(pieces, target, stop);
                fileName = audioFileName;
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                // Removing the audio meanwhile deletes the sections under the exporter: the
                // note then finishes without audio, as it would have after the export.
                const std::optional<Note> now = m_store.load(note.id);
                // An export error is passed over only if the note still exists and its audio was
                // removed; otherwise it ends the pass.
                if (!now || !now->audioRemoved)
                    throw NoteProcessingError(NoteProcessingError::Kind::audioUnreadable);
                // The export may have stopped with part of the file written.
                PathBytes::remove(target);
            }
        }
    }

    const std::optional<Note> updated = m_store.update(note.id, [&](Note& n) {
        n.turns = finalTurns;
        n.turnsFinal = true;
        // The user may have removed the audio while it was being joined.
        n.audioFile = n.audioRemoved ? std::nullopt : fileName;
    });
    // No updated note means that nothing was recorded as final, so this must leave before the
    // section files are deleted.
    if (!updated)
        throw NoteProcessingError(NoteProcessingError::Kind::audioUnreadable);
    if (fileName && updated->audioRemoved)
        PathBytes::remove(target);

    // Both the version the export worked from and the one just stored are walked, so that a
    // section found in only one of them loses its files too.
    for (const std::vector<NoteSection>* sections : {&note.sections, &updated->sections})
        for (const NoteSection& s : *sections) {
            PathBytes::remove(m_store.sectionAudioURL(note.id, s.index));
            PathBytes::remove(m_store.sectionEnvelopeURL(note.id, s.index));
        }
    changed.push_back(*updated);
    return *updated;
}

// The list of delays sets the number of attempts as well as the waits: with two delays a call is
// made at most three times, and the third failure is thrown.
template <class T>
QCoro::Task<T> NoteProcessor::withRetries(const std::function<QCoro::Task<T>()>& call,
                                          std::stop_token stop)
{
    for (size_t attempt = 0;; ++attempt) {
        // C++ allows no co_await inside a catch handler, so the failure is carried out of it and
        // the wait follows below. The variable named error in process() serves the same purpose.
        std::optional<HostedError> failure;
        try {
            co_return co_await call();
        } catch (const HostedError& e) {
            if (!transient(e) || attempt == retryDelays.size())
                throw;
            failure = e;
        }
        double wait = retryDelays[attempt];
        // The service can lengthen the wait but not shorten it: with a delay of 2 and an answer of
        // 5 the wait is 5, and with an answer of 1 it stays 2. The cap applies in this branch.
        if (failure->kind() == HostedError::Kind::rateLimited && failure->retryAfterSec())
            wait = std::min(std::max(double(*failure->retryAfterSec()), wait), longestRetryDelay);
        co_await m_clock.sleep(wait, stop);
        // Checked after the wait, so that a stop during it leads to no further call.
        if (stop.stop_requested())
            throw OperationCancelled();
    }
}

// The arguments are taken by value because the coroutine goes on after its caller's expression has
// ended, when references could dangle.
QCoro::Task<NoteProcessOutcome> NoteProcessor::process(QUuid id, std::stop_token stop)
{
    std::optional<SectionResult> pending;
    for (;;) {
        QFuture<Step> stepping = QtConcurrent::run(
            &m_pool, [this, id, pending, stop] { return advance(id, pending, stop); });
        Step step;
        std::exception_ptr error;
        try {
            step = co_await stepping;
        } catch (...) {
            // An error no step expects (memory running out) still ends the pass with a message.
            error = std::current_exception();
        }
        // The token parameter hides the method of the same name, hence the explicit this.
        if (error)
            co_return co_await this->stop(id, error);
        pending.reset();
        // Announced before the kind is looked at, so that notes stored by a step that then failed
        // are reported too, and ahead of the error message.
        announce(step.changed);

        switch (step.kind) {
        case Step::Kind::cancelled:
            co_return NoteProcessOutcome::cancelled;
        case Step::Kind::waiting:
            co_return NoteProcessOutcome::waiting;
        case Step::Kind::failed:
            co_return co_await this->stop(id, step.error);
        case Step::Kind::finish:
            try {
                co_await finish(std::move(*step.note), stop);
                co_return NoteProcessOutcome::finished;
            } catch (const OperationCancelled&) {
                co_return NoteProcessOutcome::cancelled;
            } catch (...) {
                error = std::current_exception();
            }
            co_return co_await this->stop(id, error);
        case Step::Kind::upload:
            break;
        }

        std::optional<HostedNoteTranscript> answer;
        try {
            if (stop.stop_requested())
                throw OperationCancelled();
            // The function owns the audio, so each retry sends the same bytes. It is a named local
            // because withRetries() holds only a reference to it while suspended.
            const std::function<QCoro::Task<HostedNoteTranscript>()> upload =
                [this, wav = std::move(step.wav), language = step.language, stop] {
                    return m_service.transcribeNote(wav, language, stop);
                };
            answer = co_await withRetries(upload, stop);
        } catch (const OperationCancelled&) {
            co_return NoteProcessOutcome::cancelled;
        } catch (...) {
            error = std::current_exception();
        }
        if (error)
            co_return co_await this->stop(id, error);
        if (answer->remaining && m_onRemaining)
            m_onRemaining(*answer->remaining);
        pending =
            SectionResult{step.index, Text::trimmed(answer->transcript), std::move(answer->words)};
    }
}

// Ends a pass after an error. The exception is thrown again just to sort it by type; the message
// then goes into the note and the outcome back to the caller.
QCoro::Task<NoteProcessOutcome> NoteProcessor::stop(QUuid id, std::exception_ptr error)
{
    // Stays in place for types without a handler below, such as SectionNotSaved.
    QString message = unfinishedMessage;
    NoteProcessOutcome outcome = NoteProcessOutcome::failed;
    try {
        std::rethrow_exception(error);
    } catch (const HostedError& e) {
        message = e.message(HostedContext::notes);
        if (isAccountError(e))
            outcome = NoteProcessOutcome::accountBlocked;
        if (m_onAccountError)
            m_onAccountError(e);
    } catch (const NoteProcessingError& e) {
        message = e.kind() == NoteProcessingError::Kind::summaryFailed ? summaryFailedMessage
                                                                       : audioUnreadableMessage;
    } catch (...) {
    }
    QFuture<std::optional<Note>> updating = QtConcurrent::run(&m_pool, [this, id, message] {
        return m_store.update(id, [&](Note& note) {
            note.message = message;
            // A note still recording keeps its state. Otherwise final turns make it ready even
            // though its summary may be lacking, and turns that are not final make it retry.
            if (note.state != NoteState::recording)
                note.state = note.turnsFinal ? NoteState::ready : NoteState::retry;
        });
    });
    const std::optional<Note> updated = co_await updating;
    if (updated)
        announce({*updated});
    co_return outcome;
}

QCoro::Task<void> NoteProcessor::finish(Note note, std::stop_token stop)
{
    // A summary stored by an earlier pass is kept unless a new one was requested, so such a pass
    // only has to mark the note ready.
    if (!note.summary || note.summaryRefreshRequested)
        note = co_await summarize(std::move(note), stop);
    const QUuid id = note.id;
    // Written after the summary is stored: a pass that fails or is cancelled while summarizing
    // does not get here.
    QFuture<std::optional<Note>> updating = QtConcurrent::run(&m_pool, [this, id] {
        return m_store.update(id, [](Note& n) {
            n.state = NoteState::ready;
            n.message.clear();
            n.processingStage.clear();
        });
    });
    const std::optional<Note> updated = co_await updating;
    if (updated)
        announce({*updated});
}

QCoro::Task<Note> NoteProcessor::summarize(Note note, std::stop_token stop)
{
    const QUuid id = note.id;
    QFuture<std::vector<HostedSummaryPart>> cutting =
        QtConcurrent::run(&m_pool, [turns = note.turns] { return NoteSummarizer::parts(turns); });
    std::vector<HostedSummaryPart> parts = co_await cutting;
    // A transcript below shortestSummarized gets an empty summary rather than none. It is stored
    // like any other, so finish() does not come back for it in a later pass.
    HostedSummary summary = HostedSummary::empty();
    if (NoteSummarizer::size(parts) >= shortestSummarized)
        summary = co_await reduce(id, std::move(parts), 0, stop);
    QFuture<std::optional<Note>> updating = QtConcurrent::run(&m_pool, [this, id, summary] {
        return m_store.update(id, [&](Note& n) {
            n.summary = summary;
            n.summaryRefreshRequested = false;
            n.summaryNeedsRefresh = false;
            // An edited title is never replaced, and a summary without a usable title leaves the
            // present one.
            if (!n.titleEdited)
                if (const std::optional<QString> title = NoteSummarizer::usableTitle(summary.title))
                    n.title = *title;
        });
    });
    const std::optional<Note> updated = co_await updating;
    if (!updated)
        throw NoteProcessingError(NoteProcessingError::Kind::summaryFailed);
    announce({*updated});
    co_return *updated;
}

// Summarizes text too long for one request by working in levels. If three batches give three
// summaries whose excerpts fit one batch, that batch is summarized at depth 1, which makes four
// summaries in all.
QCoro::Task<HostedSummary> NoteProcessor::reduce(QUuid id, std::vector<HostedSummaryPart> parts,
                                                 int depth, std::stop_token stop)
{
    QFuture<std::vector<std::vector<HostedSummaryPart>>> batching =
        QtConcurrent::run(&m_pool, [parts] { return NoteSummarizer::batches(parts); });
    const std::vector<std::vector<HostedSummaryPart>> batches = co_await batching;
    if (batches.size() <= 1)
        co_return co_await cachedSummary(id, std::move(parts), stop);
    // Tested after the single-batch case: a level deeper than deepestReduction may still finish
    // with one batch, but may not split again.
    if (depth > deepestReduction)
        throw NoteProcessingError(NoteProcessingError::Kind::summaryFailed);

    std::vector<HostedSummary> summaries;
    // Batches go one at a time, and each finished one is in the note's cache. A pass stopped here
    // later asks only for those still lacking, as long as the parts are the same.
    for (const std::vector<HostedSummaryPart>& batch : batches) {
        if (stop.stop_requested())
            throw OperationCancelled();
        summaries.push_back(co_await cachedSummary(id, batch, stop));
    }
    QFuture<std::pair<std::vector<HostedSummaryPart>, bool>> excerpting =
        QtConcurrent::run(&m_pool, [summaries, parts] {
            std::vector<HostedSummaryPart> e = NoteSummarizer::excerpts(summaries, parts);
            const bool smaller = NoteSummarizer::size(e) < NoteSummarizer::size(parts);
            return std::pair(std::move(e), smaller);
        });
    const auto [excerpts, shrinks] = co_await excerpting;
    if (excerpts.empty())
        co_return HostedSummary::empty();
    // Excerpts as large as their source would bring the next level no nearer to a single batch, so
    // the pass fails before spending more requests.
    if (!shrinks)
        throw NoteProcessingError(NoteProcessingError::Kind::summaryFailed);
    co_return co_await reduce(id, excerpts, depth + 1, stop);
}

// Answers from the note's own cache if these parts were summarized before, and otherwise asks the
// service and stores the result under the same key.
QCoro::Task<HostedSummary>
NoteProcessor::cachedSummary(QUuid id, std::vector<HostedSummaryPart> parts, std::stop_token stop)
{
    QFuture<std::pair<QString, std::optional<HostedSummary>>> looking =
        QtConcurrent::run(&m_pool, [this, id, parts] {
            const QString key = NoteSummarizer::cacheKey(parts);
            if (const std::optional<Note> note = m_store.load(id)) {
                const auto hit = note->summaryCache.find(key);
                if (hit != note->summaryCache.end())
                    return std::pair(key, std::optional(hit->second));
            }
            // Reached only when the cache has no entry, so a cached answer leaves the stage as it
            // was.
            m_store.update(id, [](Note& n) { n.processingStage = summaryStage; });
            return std::pair(key, std::optional<HostedSummary>());
        });
    // Kept as a named value because key and cached refer into it until the end of the method.
    const auto lookup = co_await looking;
    const auto& [key, cached] = lookup;
    if (cached)
        co_return *cached;
    if (stop.stop_requested())
        throw OperationCancelled();
    const std::function<QCoro::Task<HostedSummary>()> request = [this, parts, stop] {
        return m_service.summarize(parts, stop);
    };
    const HostedSummary summary = co_await withRetries(request, stop);
    QFuture<void> caching = QtConcurrent::run(&m_pool, [this, id, key = key, summary] {
        m_store.update(id, [&](Note& n) { n.summaryCache[key] = summary; });
    });
    // Waiting here puts the entry in place before the next batch is requested, so a later failure
    // does not cost this summary.
    co_await caching;
    co_return summary;
}
