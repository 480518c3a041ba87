/*
 * Keeps the notes list, the selection and the start sheet in memory and announces their changes by
 * signals. load() fills the list from the store's worker and hands unfinished notes to work().
 * Later writes run through update(), publish() and apply(), which replaces the listed note or
 * inserts a new one; the processor's notes enter through apply() too. The player follows the
 * selected note by way of syncPlayer(). Coroutines that wait for the store check a QPointer
 * afterwards, since the controller may be gone by then.
 */
#include "notes/controller/NotesModel.h"

#include "notes/controller/NotesModelSupport.h"
#include "notes/processing/NoteProcessor.h"
#include "notes/store/NotePlayer.h"
#include "notes/store/NotesStore.h"
#include "service/HostedError.h"

#include <qcoro/qcorofuture.h>

#include <algorithm>

Q_LOGGING_CATEGORY(lcNotes, "ondrel.notes")

namespace {

bool playable(const Note& note)
{
    // A file name alone is not enough: audioRemoved overrules it.
    return note.audioFile.has_value() && !note.audioRemoved;
}

} // namespace

RecordingMeters::RecordingMeters(double microphone, double system, QObject* parent)
    : QObject(parent)
    , m_microphone(microphone)
    , m_system(system)
{}

void RecordingMeters::setMicrophone(double level)
{
    m_microphone = level;
    emit microphoneChanged();
}

void RecordingMeters::setSystem(double level)
{
    m_system = level;
    emit systemChanged();
}

NotesModel::NotesModel(NotesEnvironment environment, bool live, QObject* parent)
    : QObject(parent)
    , m_env(std::move(environment))
    , m_live(live)
    , m_meters(new RecordingMeters(0, 0, this))
    , m_player(new NotePlayer(m_env.openPlayback, this))
    , m_storePool(std::make_unique<QThreadPool>())
{
    m_storePool->setMaxThreadCount(1);
    // A preview leaves here with no processor, which is why the destructor tests for one. A live
    // controller needs a non-null store, service and exporter, as they are dereferenced below.
    if (!m_live) {
        return;
    }
    // The processor calls back on this thread while its pass runs; each call is handed on as a
    // new step, so the pass never runs the controller's code inside its own.
    QPointer<NotesModel> self(this);
    m_processor = std::make_shared<NoteProcessor>(
        *m_env.store, *m_env.service, *m_env.exporter, m_env.clock,
        [self](const Note& note) {
            // Qt drops a queued call whose receiver is destroyed, so `self` is valid when the
            // inner lambda runs. apply() takes its note by value and may therefore outlast that
            // lambda.
            QMetaObject::invokeMethod(
                self, [self, note] { self->apply(note); }, Qt::QueuedConnection);
        },
        [self](const HostedRemaining& remaining) {
            QMetaObject::invokeMethod(
                self, [self, remaining] { self->onRemaining(remaining); }, Qt::QueuedConnection);
        },
        [self](const HostedError& error) {
            QMetaObject::invokeMethod(
                self, [self, error] { self->onAccountError(error); }, Qt::QueuedConnection);
        });
}

NotesModel::~NotesModel()
{
    stopMeterTimer();
    if (m_recorder) {
        m_recorder->stop();
    }
    // request_stop() only asks. Asking before the waits below lets a pass see the request while
    // the destructor is blocked.
    for (const auto& stop : std::as_const(m_processing)) {
        stop->request_stop();
    }
    // A pass outlives the controller, but its step on the worker must not outlive what the
    // controller's owner hands in (the exporter, the service).
    if (m_processor) {
        m_processor->waitForWorker();
    }
    m_storePool->waitForDone();
}

void NotesModel::setSearch(const QString& search)
{
    // An unchanged value emits nothing, so a view that writes back what it was just told does not
    // start a loop.
    if (search == m_search) {
        return;
    }
    m_search = search;
    emit searchChanged();
}

void NotesModel::setTab(NoteTab tab)
{
    if (tab == m_tab) {
        return;
    }
    m_tab = tab;
    emit tabChanged();
}

std::vector<NoteQuestion> NotesModel::questions(const QUuid& noteID) const
{
    const auto it = m_questions.find(noteID);
    return it == m_questions.end() ? std::vector<NoteQuestion>{} : it->second;
}

std::optional<Note> NotesModel::selectedNote() const
{
    if (!m_selectedID) {
        return std::nullopt;
    }
    // The selected id may be missing from the list, for example before its note is published; that
    // also gives no note.
    if (const auto i = indexOf(*m_selectedID)) {
        return m_notes[*i];
    }
    return std::nullopt;
}

std::vector<ListedNote> NotesModel::visibleNotes() const
{
    std::vector<ListedNote> visible;
    for (const Note& note : m_notes) {
        if (note.matches(m_search)) {
            visible.emplace_back(note);
        }
    }
    return visible;
}

bool NotesModel::isWorking(const QUuid& id) const
{
    return m_workingIDs.contains(id) || m_processing.contains(id);
}

std::optional<std::size_t> NotesModel::indexOf(const QUuid& id) const
{
    // The index holds only until the list changes, so apply() looks it up again after its wait.
    for (std::size_t i = 0; i < m_notes.size(); ++i) {
        if (m_notes[i].id == id) {
            return i;
        }
    }
    return std::nullopt;
}

// Launch

QCoro::Task<void> NotesModel::load()
{
    if (!m_live) {
        co_return;
    }
    QPointer<NotesModel> self(this);
    const std::shared_ptr<NotesStore> store = m_env.store;
    // Named: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    // Handed over in a shared holder: a future gives out copies, and copying megabytes of notes
    // here would stall the window.
    QFuture<std::shared_ptr<NotesStore::Listing>> loading = onStore([store] {
        // Repair comes before the listing, so the list already shows the repaired notes.
        store->recoverInterrupted(sectionConfiguration);
        return std::make_shared<NotesStore::Listing>(store->list());
    });
    const std::shared_ptr<NotesStore::Listing> listing = co_await loading;
    if (!self) {
        co_return;
    }
    m_notes = std::move(listing->notes);
    m_loaded = true;
    setLeftOut(std::move(listing->leftOut));
    emit notesChanged();
    // The loop walks a copy, so a change to m_notes from within work() cannot invalidate its
    // iterators.
    for (const Note& note : std::vector<Note>(m_notes)) {
        if (note.state == NoteState::finishing) {
            work(note.id);
        }
    }
    emit loaded();
}

// Publication

QCoro::Task<void> NotesModel::apply(Note note)
{
    if (const auto i = indexOf(note.id)) {
        applyListed(std::move(note), *i);
        co_return;
    }
    // A note new to the list is published only while the store still has it, so an update that
    // raced with a delete does not bring the note back.
    QPointer<NotesModel> self(this);
    const std::shared_ptr<NotesStore> store = m_env.store;
    const QUuid id = note.id;
    QFuture<bool> reading = onStore([store, id] { return store->load(id).has_value(); });
    const bool stored = co_await reading;
    if (!self || !stored) {
        co_return;
    }
    // Another apply() may have inserted the same note during the wait; without this second look it
    // would be listed twice.
    if (const auto i = indexOf(id)) {
        applyListed(std::move(note), *i);
        co_return;
    }
    // The list runs newest first. With notes from 10:10, 10:05 and 10:00, a new one from 10:05
    // goes to index 1, ahead of its equal; one older than all goes to the end.
    const auto at = std::find_if(m_notes.begin(), m_notes.end(), [&](const Note& listed) {
        return listed.createdAt <= note.createdAt;
    });
    m_notes.insert(at, note);
    emit notesChanged();
    // If the note was selected before it was listed, select() found nothing and unloaded the
    // player, so its audio is loaded now.
    if (m_selectedID == id && m_player->noteID() != id) {
        syncPlayer(note);
    }
}

void NotesModel::applyListed(Note note, std::size_t index)
{
    // Results can arrive out of order. With revision 7 listed, an arriving 6 is dropped, while 7
    // or 8 replaces it.
    if (note.revision < m_notes[index].revision) {
        return;
    }
    const QUuid id = note.id;
    // Must be read before the next line overwrites the old note.
    const bool wasPlayable = playable(m_notes[index]);
    m_notes[index] = std::move(note);
    emit noteChanged(id);
    if (m_selectedID != id) {
        return;
    }
    const Note& current = m_notes[index];
    // An edit such as a new title changes neither condition, so the player is not loaded again
    // under the listener.
    if (wasPlayable != playable(current) || m_player->noteID() != id) {
        syncPlayer(current);
    }
}

void NotesModel::syncPlayer(const Note& note)
{
    // A selected note that is still recording is loaded later: once an update brings another
    // state, applyListed() finds the player on a different id and comes back here.
    if (!m_live || note.state == NoteState::recording) {
        return;
    }
    m_player->load(note.id, m_env.store->playbackURL(note), note.durationMs);
}

// Selection

void NotesModel::setSelectedID(std::optional<QUuid> id)
{
    if (id == m_selectedID) {
        return;
    }
    m_selectedID = id;
    emit selectedIDChanged();
}

void NotesModel::select(const std::optional<QUuid>& id)
{
    if (id == m_selectedID) {
        return;
    }
    // Listeners to this signal run before the tab and the player have followed the new selection.
    setSelectedID(id);
    // toggle() would start a paused player, hence the test.
    if (m_player->isPlaying()) {
        m_player->toggle();
    }
    const std::optional<Note> note = selectedNote();
    if (!note) {
        m_player->unload();
        return;
    }
    setTab(note->hasSummaryPoints() ? NoteTab::summary : NoteTab::transcript);
    syncPlayer(*note);
}

void NotesModel::setPreviewState(std::vector<Note> notes, std::optional<QUuid> selectedID,
                                 std::optional<Recording> recording,
                                 std::optional<StartSheet> sheet, Questions questions)
{
    m_notes = std::move(notes);
    emit notesChanged();
    // Sets the id without select(), so neither the tab nor the player changes.
    setSelectedID(selectedID);
    setRecording(std::move(recording));
    m_startSheet = std::move(sheet);
    emit startSheetChanged();
    m_questions = std::move(questions);
    for (const auto& [id, list] : m_questions) {
        emit questionsChanged(id);
    }
}

// Store updates

QFuture<NotesModel::StoredNote> NotesModel::update(const QUuid& id,
                                                   std::function<void(Note&)> change)
{
    const std::shared_ptr<NotesStore> store = m_env.store;
    // `change` runs on the store's thread, so it must not touch the controller's members and must
    // own whatever it captures.
    return onStore([store, id, change = std::move(change)] {
        return std::make_shared<std::optional<Note>>(store->update(id, change));
    });
}

QFuture<NotesModel::StoredNote> NotesModel::read(const QUuid& id)
{
    const std::shared_ptr<NotesStore> store = m_env.store;
    return onStore([store, id] { return std::make_shared<std::optional<Note>>(store->load(id)); });
}

QCoro::Task<void> NotesModel::updateAndApply(const QUuid& id, std::function<void(Note&)> change)
{
    // The write is queued before this returns, whether or not the caller awaits the task.
    QFuture<StoredNote> written = update(id, std::move(change));
    return publish(written);
}

QCoro::Task<void> NotesModel::publish(QFuture<StoredNote> written)
{
    QPointer<NotesModel> self(this);
    const StoredNote note = co_await written;
    // An empty result publishes nothing. The note is moved out of the shared holder, so nothing
    // else may read this future's note afterwards.
    if (self && *note) {
        co_await apply(std::move(**note));
    }
}

// Recording

void NotesModel::setRecording(std::optional<Recording> recording)
{
    if (recording == m_recording) {
        return;
    }
    m_recording = std::move(recording);
    emit recordingChanged();
}

void NotesModel::setStartProblem(std::optional<QString> problem)
{
    if (problem == m_startProblem) {
        return;
    }
    m_startProblem = std::move(problem);
    emit startProblemChanged();
}

void NotesModel::setIsStarting(bool starting)
{
    if (starting == m_isStarting) {
        return;
    }
    m_isStarting = starting;
    emit isStartingChanged();
}

void NotesModel::requestRecording()
{
    if (!m_live) {
        return;
    }
    // One recording at a time: a second request shows the running one's note and opens no sheet.
    if (m_recording) {
        select(m_recording->noteID);
        return;
    }
    const CallHint hint = m_env.detectCall();
    const bool supported = m_env.systemAudioSupported();
    setStartProblem(std::nullopt);
    // A microphone in use suggests a call only if system audio can be recorded too. In use but
    // unsupported gives room, though the app's name is still passed on.
    m_startSheet =
        StartSheet{hint.microphoneInUse && supported ? NoteSource::call : NoteSource::room,
                   hint.appName, supported};
    emit startSheetChanged();
}

void NotesModel::dismissStartSheet()
{
    // While a start is under way the sheet stays, and so does its problem text.
    if (m_isStarting) {
        return;
    }
    if (m_startSheet) {
        m_startSheet.reset();
        emit startSheetChanged();
    }
    setStartProblem(std::nullopt);
}
