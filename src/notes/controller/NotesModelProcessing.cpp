/*
 * Runs processing passes over notes and puts the user's questions to the service. A note has at
 * most one registered pass: work starts it or queues a follow-up, and runPass clears the
 * bookkeeping, applies the stored note and starts the follow-up. Questions are kept per note,
 * newest first; ask adds an entry in the asking state and runAsk later fills in its result by ID.
 * Both coroutines check that the model still exists after waiting.
 */
#include "notes/controller/NotesModel.h"

#include "notes/controller/NotesModelSupport.h"
#include "notes/processing/NoteProcessor.h"
#include "notes/processing/NoteSummarizer.h"
#include "notes/store/NotesStore.h"
#include "platform/LogFile.h"
#include "service/HostedError.h"

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <exception>

// Processing

void NotesModel::setWorking(const QUuid& id, bool working)
{
    // Without a change there is no signal.
    if (working == m_workingIDs.contains(id)) {
        return;
    }
    if (working) {
        m_workingIDs.insert(id);
    } else {
        m_workingIDs.remove(id);
    }
    emit workingIDsChanged();
}

void NotesModel::work(const QUuid& id)
{
    if (!m_live || !m_processor || m_blocked.contains(id)) {
        return;
    }
    // A set, so any number of requests during one pass lead to a single further pass.
    if (m_processing.contains(id)) {
        m_pendingWork.insert(id);
        return;
    }
    setWorking(id, true);
    auto stop = std::make_shared<std::stop_source>();
    // Registered before runPass is called: the coroutine starts running at once and compares its
    // stop source with this entry.
    m_processing.insert(id, stop);
    runPass(id, stop);
}

QCoro::Task<void> NotesModel::runPass(QUuid id, std::shared_ptr<std::stop_source> stop)
{
    QPointer<NotesModel> self(this);
    // Held here so that a pass outlives a controller released meanwhile.
    const std::shared_ptr<NoteProcessor> processor = m_processor;
    const std::shared_ptr<NotesStore> store = m_env.store;
    QCoro::Task<NoteProcessOutcome> pass = processor->process(id, stop->get_token());
    // Stands if the pass throws, so an error is handled like any failed pass.
    NoteProcessOutcome outcome = NoteProcessOutcome::failed;
    try {
        outcome = co_await std::move(pass);
    } catch (const std::exception& e) {
        // Nothing awaits this pass: an error left here would keep the note working for good.
        LogFile::warn(lcNotes(), "a pass ended on an error:", e);
    } catch (...) {
        qCWarning(lcNotes) << "a pass ended on an error";
    }
    // Compares the source, not just the ID: after a delete the entry is missing, and a later pass
    // for the same note would have another source.
    if (!self || m_processing.value(id) != stop) {
        co_return; // released, or deleted meanwhile
    }
    // Cleared before the wait below, so a call to work during the read starts a new pass instead
    // of queueing behind a finished one.
    m_processing.remove(id);
    setWorking(id, false);
    const bool wasRetry = m_retryRequested.remove(id);
    // An account failure blocks the note until it is retried or its recording finishes. A retry
    // requested during the pass prevents the block and leads to another pass below.
    if (outcome == NoteProcessOutcome::accountBlocked && !wasRetry) {
        m_blocked.insert(id);
    }
    const bool hadPending = m_pendingWork.remove(id);
    QFuture<StoredNote> reading = read(id);
    const StoredNote note = co_await reading;
    if (!self) {
        co_return;
    }
    if (*note) {
        co_await apply(std::move(**note));
        if (!self) {
            co_return;
        }
    }
    // A cancelled pass is not followed by another, even if one was queued.
    if ((wasRetry || hadPending) && outcome != NoteProcessOutcome::cancelled) {
        work(id);
    }
}

// Questions

void NotesModel::ask(const QUuid& id, const QString& question)
{
    const QString q = NoteQuestion::clean(question);
    if (!m_live || q.size() < NoteQuestion::shortestQuestion) {
        return;
    }
    const auto i = indexOf(id);
    if (!i || !NoteQuestion::canAsk(m_notes[*i])) {
        return;
    }
    std::vector<NoteQuestion>& list = m_questions[id];
    // One open question per note: while one is being asked, further ones are ignored.
    if (std::any_of(list.begin(), list.end(), [](const NoteQuestion& asked) {
            return asked.state.kind == NoteQuestion::State::Kind::asking;
        })) {
        return;
    }
    const NoteQuestion asking{QUuid::createUuid(), q, NoteQuestion::State::asking()};
    list.insert(list.begin(), asking);
    // New entries go in at the front, so cutting the tail drops the oldest.
    if (list.size() > std::size_t(questionsKept)) {
        list.resize(questionsKept);
    }
    emit questionsChanged(id);
    // A copy, because the list may change or move while the answer is awaited.
    const Note note = m_notes[*i];
    runAsk(id, asking.id, q, NoteSummarizer::parts(note.turns), note);
}

QCoro::Task<void> NotesModel::runAsk(QUuid noteID, QUuid questionID, QString question,
                                     std::vector<HostedSummaryPart> parts, Note note)
{
    QPointer<NotesModel> self(this);
    HostedNotesService* service = m_env.service;
    NoteQuestion::State state;
    // Built outside the try block: g++ 12 mishandles temporaries of a co_await inside one.
    QCoro::Task<HostedAnswer> asking = service->ask(question, std::move(parts));
    try {
        const HostedAnswer answer = co_await std::move(asking);
        state = NoteQuestion::stateFor(answer, note);
    } catch (const HostedError& error) {
        // The answer can arrive after the model is gone; only the local state is set then.
        if (self && NoteProcessor::isAccountError(error)) {
            self->onAccountError(error);
        }
        state = NoteQuestion::State::failed(NoteQuestion::failure(error));
    } catch (const std::exception& error) {
        state = NoteQuestion::State::failed(NoteQuestion::failure(error));
    } catch (...) {
        state = NoteQuestion::State::failed(NoteQuestion::failure(std::current_exception()));
    }
    if (!self) {
        co_return;
    }
    const auto list = m_questions.find(noteID);
    if (list == m_questions.end()) {
        co_return;
    }
    // Found by ID, since newer questions shift the positions. If the entry has been dropped
    // meanwhile, the answer is discarded.
    for (NoteQuestion& asked : list->second) {
        if (asked.id == questionID) {
            asked.state = std::move(state);
            emit questionsChanged(noteID);
            break;
        }
    }
}

void NotesModel::retryQuestion(const QUuid& noteID, const QUuid& questionID)
{
    const auto list = m_questions.find(noteID);
    if (list == m_questions.end()) {
        return;
    }
    const auto found = std::find_if(list->second.begin(), list->second.end(),
                                    [&](const NoteQuestion& q) { return q.id == questionID; });
    if (found == list->second.end()) {
        return;
    }
    // Copied first, as erasing the entry invalidates what found points to. The question then goes
    // through ask again as a new entry with a new ID.
    const QString question = found->question;
    std::erase_if(list->second, [&](const NoteQuestion& q) { return q.id == questionID; });
    emit questionsChanged(noteID);
    ask(noteID, question);
}
