#include "notes/controller/NotesModel.h"

#include "audio/NoteAudioSource.h"
#include "audio/NoteCaptureError.h"
#include "notes/processing/NoteProcessor.h"
#include "notes/processing/NoteSummarizer.h"
#include "notes/processing/SpeakerNameSuggestion.h"
#include "notes/store/NoteEditing.h"
#include "notes/store/NoteExport.h"
#include "notes/store/NotePlayer.h"
#include "notes/store/NoteRecorder.h"
#include "notes/store/NotesStore.h"
#include "platform/PrivateFiles.h"
#include "records/TextNormalization.h"
#include "service/AccountFormat.h"
#include "service/HostedError.h"

#include <QDir>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QTimeZone>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <exception>

namespace {

Q_LOGGING_CATEGORY(lcNotes, "ondrel.notes")

bool playable(const Note& note)
{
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
    if (!m_live) {
        return;
    }
    // The processor calls back on this thread while its pass runs; each call is handed on as a
    // new step, so the pass never runs the controller's code inside its own.
    QPointer<NotesModel> self(this);
    m_processor = std::make_shared<NoteProcessor>(
        *m_env.store, *m_env.service, *m_env.exporter, m_env.clock,
        [self](const Note& note) {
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

template <class F> auto NotesModel::onStore(F work)
{
    return QtConcurrent::run(m_storePool.get(), std::move(work));
}

void NotesModel::setSearch(const QString& search)
{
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
    QFuture<std::shared_ptr<std::vector<Note>>> loading = onStore([store] {
        store->recoverInterrupted(sectionConfiguration);
        return std::make_shared<std::vector<Note>>(store->loadAll());
    });
    const std::shared_ptr<std::vector<Note>> notes = co_await loading;
    if (!self) {
        co_return;
    }
    m_notes = std::move(*notes);
    m_loaded = true;
    emit notesChanged();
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
    if (const auto i = indexOf(id)) {
        applyListed(std::move(note), *i);
        co_return;
    }
    const auto at = std::find_if(m_notes.begin(), m_notes.end(), [&](const Note& listed) {
        return listed.createdAt <= note.createdAt;
    });
    m_notes.insert(at, note);
    emit notesChanged();
    if (m_selectedID == id && m_player->noteID() != id) {
        syncPlayer(note);
    }
}

void NotesModel::applyListed(Note note, std::size_t index)
{
    if (note.revision < m_notes[index].revision) {
        return;
    }
    const QUuid id = note.id;
    const bool wasPlayable = playable(m_notes[index]);
    m_notes[index] = std::move(note);
    emit noteChanged(id);
    if (m_selectedID != id) {
        return;
    }
    const Note& current = m_notes[index];
    if (wasPlayable != playable(current) || m_player->noteID() != id) {
        syncPlayer(current);
    }
}

void NotesModel::syncPlayer(const Note& note)
{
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
    setSelectedID(id);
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
    QFuture<StoredNote> written = update(id, std::move(change));
    return publish(written);
}

QCoro::Task<void> NotesModel::publish(QFuture<StoredNote> written)
{
    QPointer<NotesModel> self(this);
    const StoredNote note = co_await written;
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
    if (m_recording) {
        select(m_recording->noteID);
        return;
    }
    const CallHint hint = m_env.detectCall();
    const bool supported = m_env.systemAudioSupported();
    setStartProblem(std::nullopt);
    m_startSheet =
        StartSheet{hint.microphoneInUse && supported ? NoteSource::call : NoteSource::room,
                   hint.appName, supported};
    emit startSheetChanged();
}

void NotesModel::dismissStartSheet()
{
    if (m_isStarting) {
        return;
    }
    if (m_startSheet) {
        m_startSheet.reset();
        emit startSheetChanged();
    }
    setStartProblem(std::nullopt);
}

QCoro::Task<bool> NotesModel::startRecording(NoteSource source)
{
    if (!m_live || m_recording || m_isStarting) {
        co_return false;
    }
    QPointer<NotesModel> self(this);
    setIsStarting(true);
    setStartProblem(std::nullopt);
    const auto refuse = [this](std::optional<QString> problem) {
        if (problem) {
            setStartProblem(std::move(problem));
        }
        setIsStarting(false);
        return false;
    };

    const std::shared_ptr<NotesStore> store = m_env.store;
    std::optional<qint64> free;
    if (m_env.freeBytes) {
        free = m_env.freeBytes();
    } else {
        QFuture<std::optional<qint64>> reading = onStore([store] { return store->freeBytes(); });
        free = co_await reading;
        if (!self) {
            co_return false;
        }
    }
    if (free && *free <= leastFreeBytes) {
        co_return refuse(freeSpaceProblem);
    }
    const bool allowed = co_await m_env.requestMicrophone();
    if (!self) {
        co_return false;
    }
    if (!allowed) {
        co_return refuse(microphoneProblem);
    }
    if (m_recording) {
        co_return refuse(std::nullopt);
    }

    const std::optional<QString> callApp =
        source == NoteSource::call && m_startSheet ? m_startSheet->callApp : std::nullopt;
    Note note;
    note.id = QUuid::createUuid();
    note.title = newNoteTitle;
    note.createdAt = m_env.now();
    note.state = NoteState::recording;
    note.source = source;
    note.sourceApp = callApp;
    note.language = language();
    note.limitMs = milliseconds(m_recordingLimit);
    QFuture<bool> creating = onStore([store, note] {
        try {
            store->create(note);
            return true;
        } catch (...) {
            return false;
        }
    });
    const bool created = co_await creating;
    if (!self) {
        co_return false;
    }
    if (!created) {
        co_return refuse(notSavedProblem);
    }

    std::shared_ptr<NoteAudioSource> microphone = m_env.makeMicrophone(source == NoteSource::call);
    std::shared_ptr<NoteAudioSource> system =
        source == NoteSource::call ? m_env.makeSystemAudio() : nullptr;
    auto recorder = std::make_shared<NoteRecorder>(
        store->root() + u'/' + note.id.toString(QUuid::WithoutBraces).toUpper(), microphone, system,
        note.limitMs, sectionConfiguration);
    const QUuid id = note.id;
    recorder->onEvent = [self, id](const NoteRecorder::Event& event) {
        QMetaObject::invokeMethod(
            self,
            [self, event, id] {
                if (self) {
                    self->handle(event, id);
                }
            },
            Qt::QueuedConnection);
    };
    // Starting waits for the sound server: never on this thread.
    QFuture<std::exception_ptr> starting = onStore([recorder] {
        try {
            recorder->start();
            return std::exception_ptr();
        } catch (...) {
            return std::current_exception();
        }
    });
    const std::exception_ptr failure = co_await starting;
    if (failure) {
        QFuture<void> deleting = onStore([store, id] { store->deleteNote(id); });
        co_await deleting;
        if (!self) {
            co_return false;
        }
        QString problem = microphoneStartProblem;
        try {
            std::rethrow_exception(failure);
        } catch (const NoteCaptureError& e) {
            if (const QString description = e.errorDescription(); !description.isEmpty()) {
                problem = description;
            }
        } catch (...) {
        }
        co_return refuse(problem);
    }
    if (!self) {
        recorder->stop();
        co_return false;
    }

    m_recorder = recorder;
    m_notes.insert(m_notes.begin(), note);
    emit notesChanged();
    Recording live{id,      source,       0,    microphone->displayName(), recorder->systemActive(),
                   callApp, std::nullopt, false};
    if (source == NoteSource::call && !live.capturesSystemAudio) {
        live.systemAudioNote =
            m_env.systemAudioSupported() ? systemAudioNotCaptured : systemAudioUnsupported;
    }
    setRecording(live);
    m_startSheet.reset();
    emit startSheetChanged();
    if (m_player->isPlaying()) {
        m_player->toggle();
    }
    m_player->unload();
    setSelectedID(id);
    setTab(NoteTab::transcript);
    if (m_env.beginActivity) {
        m_recordingActivity = m_env.beginActivity(activityReason);
    }
    startMeterTimer();
    setIsStarting(false);
    co_return true;
}

void NotesModel::handle(const NoteRecorder::Event& event, const QUuid& noteID)
{
    using Kind = NoteRecorder::Event::Kind;
    const bool current = m_recording && m_recording->noteID == noteID;
    switch (event.kind) {
    case Kind::sectionOpened:
        if (m_live) {
            updateAndApply(noteID, [event](Note& note) {
                const bool known =
                    std::any_of(note.sections.begin(), note.sections.end(),
                                [&](const NoteSection& s) { return s.index == event.index; });
                if (!known) {
                    NoteSection section;
                    section.index = event.index;
                    section.startMs = event.ms;
                    section.endMs = event.ms;
                    note.sections.push_back(section);
                }
            });
        }
        return;
    case Kind::sectionClosed:
        closeSection(noteID, event.index, event.ms);
        return;
    case Kind::systemAudioLost:
        if (current) {
            Recording changed = *m_recording;
            changed.capturesSystemAudio = false;
            changed.systemAudioNote = event.message;
            setRecording(changed);
        }
        return;
    case Kind::failed:
        if (current) {
            stopRecording();
            onRecordingEnded(stoppedUnexpectedlyTitle, event.message);
        }
        return;
    case Kind::limitWarning:
        if (current) {
            Recording changed = *m_recording;
            changed.limitWarning = true;
            setRecording(changed);
            const auto i = indexOf(noteID);
            const qint64 limit = i ? m_notes[*i].limitMs : milliseconds(m_recordingLimit);
            onLimitWarning(limitWarningText(limit));
        }
        return;
    case Kind::limitReached:
        if (current) {
            stopRecording();
            onRecordingEnded(limitReachedTitle, limitReachedBody);
        }
        return;
    }
}

QString NotesModel::limitWarningText(qint64 limitMs)
{
    return QStringLiteral("This recording stops and saves itself in one minute, at its ") +
           AccountFormat::duration(std::max<qint64>(limitMs, 0) / 1000) + QStringLiteral(" limit.");
}

QCoro::Task<void> NotesModel::closeSection(QUuid id, qint64 index, qint64 endMs)
{
    QPointer<NotesModel> self(this);
    if (m_live) {
        // Awaited before the pass starts, so the pass sees the section closed.
        QCoro::Task<void> closing = updateAndApply(id, [index, endMs](Note& note) {
            for (NoteSection& section : note.sections) {
                if (section.index == index) {
                    section.closed = true;
                    section.endMs = std::max(endMs, section.startMs);
                    note.durationMs = std::max(note.durationMs, endMs);
                    break;
                }
            }
        });
        co_await std::move(closing);
    }
    if (self) {
        work(id);
    }
}

void NotesModel::stopRecording()
{
    if (!m_recorder || !m_recording) {
        return;
    }
    const QUuid id = m_recording->noteID;
    std::shared_ptr<NoteRecorder> recorder = std::move(m_recorder);
    setRecording(std::nullopt);
    stopMeterTimer();
    m_recordingActivity.reset();
    finishRecording(std::move(recorder), id);
}

QCoro::Task<void> NotesModel::finishRecording(std::shared_ptr<NoteRecorder> recorder, QUuid id)
{
    QPointer<NotesModel> self(this);
    // Closing the last section waits for its file to reach the disk, and a busy disk takes
    // its time: on the store's worker, before the note is written.
    const std::shared_ptr<NotesStore> store = m_live ? m_env.store : nullptr;
    QFuture<std::optional<Note>> written = onStore([recorder, store, id] {
        const qint64 ms = recorder->stop();
        if (!store) {
            return std::optional<Note>();
        }
        const std::vector<NoteRecorder::RecordedSection> recorded = recorder->recorded();
        return store->update(id, [&](Note& note) {
            note.durationMs = std::max(note.durationMs, ms);
            for (const auto& r : recorded) {
                auto it = std::find_if(note.sections.begin(), note.sections.end(),
                                       [&](const NoteSection& s) { return s.index == r.index; });
                if (it != note.sections.end()) {
                    it->closed = true;
                    it->endMs = std::max(r.endMs, it->startMs);
                } else {
                    NoteSection section;
                    section.index = r.index;
                    section.startMs = r.startMs;
                    section.endMs = r.endMs;
                    section.closed = true;
                    note.sections.push_back(section);
                }
            }
            for (NoteSection& section : note.sections) {
                if (!section.closed) {
                    section.closed = true;
                    section.endMs = std::max(section.startMs, ms);
                }
            }
            std::stable_sort(
                note.sections.begin(), note.sections.end(),
                [](const NoteSection& a, const NoteSection& b) { return a.index < b.index; });
            note.state = NoteState::finishing;
        });
    });
    std::optional<Note> note = co_await std::move(written);
    if (!self) {
        co_return;
    }
    if (note) {
        apply(std::move(*note));
    }
    m_blocked.remove(id);
    work(id);
}

void NotesModel::startMeterTimer()
{
    stopMeterTimer();
    m_meterTimer = new QTimer(this);
    m_meterTimer->setInterval(meterIntervalMs);
    connect(m_meterTimer, &QTimer::timeout, this, &NotesModel::refreshMeters);
    m_meterTimer->start();
}

void NotesModel::stopMeterTimer()
{
    if (m_meterTimer) {
        m_meterTimer->stop();
        m_meterTimer->deleteLater();
        m_meterTimer = nullptr;
    }
    m_meters->setMicrophone(0);
    m_meters->setSystem(0);
}

void NotesModel::refreshMeters()
{
    if (!m_recorder || !m_recording) {
        return;
    }
    const NoteRecorder::Levels levels = m_recorder->levels();
    m_meters->setMicrophone(levels.microphone);
    m_meters->setSystem(levels.system);
    const qint64 elapsed = m_recorder->elapsed();
    if (elapsed / 1000 != m_recording->elapsedMs / 1000) {
        Recording changed = *m_recording;
        changed.elapsedMs = elapsed;
        setRecording(changed);
    }
}

// Processing

void NotesModel::setWorking(const QUuid& id, bool working)
{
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
    if (m_processing.contains(id)) {
        m_pendingWork.insert(id);
        return;
    }
    setWorking(id, true);
    auto stop = std::make_shared<std::stop_source>();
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
    NoteProcessOutcome outcome = NoteProcessOutcome::failed;
    try {
        outcome = co_await std::move(pass);
    } catch (const std::exception& e) {
        // Nothing awaits this pass: an error left here would keep the note working for good.
        qCWarning(lcNotes) << "a pass ended on an error:" << e.what();
    } catch (...) {
        qCWarning(lcNotes) << "a pass ended on an error";
    }
    if (!self || m_processing.value(id) != stop) {
        co_return; // released, or deleted meanwhile
    }
    m_processing.remove(id);
    setWorking(id, false);
    const bool wasRetry = m_retryRequested.remove(id);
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
    if ((wasRetry || hadPending) && outcome != NoteProcessOutcome::cancelled) {
        work(id);
    }
}

// Edits

void NotesModel::addHighlight()
{
    if (m_recording && m_recorder) {
        const qint64 elapsed = m_recorder->elapsed();
        if (m_live) {
            // Appended: the recording time only grows, so the list stays in order.
            updateAndApply(m_recording->noteID, [elapsed](Note& note) {
                if (note.highlights.size() < mostHighlights) {
                    note.highlights.push_back({QUuid::createUuid(), elapsed, QString()});
                }
            });
        }
        return;
    }
    const std::optional<Note> note = selectedNote();
    if (!note || note->state == NoteState::recording) {
        return;
    }
    const qint64 at = m_player->noteID() == note->id ? m_player->positionMs() : 0;
    if (m_live) {
        updateAndApply(note->id, [at](Note& n) {
            if (n.highlights.size() < mostHighlights) {
                n.highlights.push_back({QUuid::createUuid(), at, QString()});
                sortHighlights(n);
            }
        });
    }
    setTab(NoteTab::highlights);
}

void NotesModel::sortHighlights(Note& note)
{
    std::stable_sort(
        note.highlights.begin(), note.highlights.end(),
        [](const NoteHighlight& a, const NoteHighlight& b) { return a.atMs < b.atMs; });
}

void NotesModel::bookmark(const QUuid& id, qint64 atMs)
{
    if (!m_live) {
        return;
    }
    updateAndApply(id, [atMs](Note& note) {
        if (note.highlights.size() >= mostHighlights) {
            return;
        }
        const qint64 t = std::min(std::max<qint64>(atMs, 0), std::max<qint64>(note.durationMs, 0));
        if (std::any_of(note.highlights.begin(), note.highlights.end(),
                        [t](const NoteHighlight& h) { return h.atMs == t; })) {
            return;
        }
        note.highlights.push_back({QUuid::createUuid(), t, QString()});
        sortHighlights(note);
    });
}

void NotesModel::renameHighlight(const QUuid& highlightID, const QUuid& noteID,
                                 const QString& label)
{
    const QString bounded = TextNormalization::bounded(label, longestHighlightLabel);
    if (!m_live) {
        return;
    }
    updateAndApply(noteID, [highlightID, bounded](Note& note) {
        for (NoteHighlight& h : note.highlights) {
            if (h.id == highlightID) {
                h.label = bounded;
                break;
            }
        }
    });
}

void NotesModel::deleteHighlight(const QUuid& highlightID, const QUuid& noteID)
{
    if (!m_live) {
        return;
    }
    updateAndApply(noteID, [highlightID](Note& note) {
        std::erase_if(note.highlights, [&](const NoteHighlight& h) { return h.id == highlightID; });
    });
}

void NotesModel::rename(const QUuid& id, const QString& title)
{
    const QString bounded = TextNormalization::bounded(title, longestTitle);
    if (!m_live) {
        return;
    }
    updateAndApply(id, [bounded](Note& note) {
        if (!bounded.isEmpty()) {
            note.title = bounded;
            note.titleEdited = true;
            return;
        }
        std::optional<QString> usable;
        if (note.summary) {
            usable = NoteSummarizer::usableTitle(note.summary->title);
        }
        note.title = usable.value_or(newNoteTitle);
        note.titleEdited = false;
    });
}

void NotesModel::setSpeakerNames(const QUuid& id, const QString& you, const QString& them)
{
    const QString youName = TextNormalization::bounded(you, longestSpeakerName);
    const QString themName = TextNormalization::bounded(them, longestSpeakerName);
    if (!m_live) {
        return;
    }
    updateAndApply(id, [youName, themName](Note& note) {
        for (const auto& [key, name] :
             {std::pair{Note::youSpeaker, youName}, std::pair{Note::themSpeaker, themName}}) {
            if (name.isEmpty()) {
                note.speakerNames.erase(key);
            } else {
                note.speakerNames[key] = name;
            }
        }
    });
}

void NotesModel::acceptNameSuggestion(const QUuid& id, const SpeakerNameSuggestion& suggestion)
{
    if (suggestion.speaker != Note::youSpeaker && suggestion.speaker != Note::themSpeaker) {
        return;
    }
    if (!m_live) {
        return;
    }
    const QString name = TextNormalization::bounded(suggestion.name, longestSpeakerName);
    updateAndApply(id, [speaker = suggestion.speaker, name](Note& note) {
        note.speakerNames[speaker] = name;
    });
}

void NotesModel::dismissNameSuggestion(const QUuid& id, const SpeakerNameSuggestion& suggestion)
{
    if (!m_live) {
        return;
    }
    updateAndApply(id, [key = suggestion.key()](Note& note) {
        if (!note.dismissedNameSuggestions.contains(key)) {
            note.dismissedNameSuggestions.append(key);
        }
    });
}

void NotesModel::restoreTranscript(const QUuid& id)
{
    if (!m_live || isWorking(id)) {
        return;
    }
    updateAndApply(id, [](Note& note) {
        if (!note.turnsFinal || note.state != NoteState::ready || !note.originalTurns) {
            return;
        }
        note.turns = std::move(*note.originalTurns);
        note.originalTurns.reset();
        note.summaryNeedsRefresh = true;
        note.summaryCache.clear();
    });
}

void NotesModel::removeAudio(const QUuid& id)
{
    if (!m_live || (m_recording && m_recording->noteID == id)) {
        return;
    }
    if (m_player->noteID() == id) {
        m_player->unload();
    }
    runRemoveAudio(id);
}

QCoro::Task<void> NotesModel::runRemoveAudio(QUuid id)
{
    QPointer<NotesModel> self(this);
    const std::shared_ptr<NotesStore> store = m_env.store;
    QFuture<StoredNote> removing = onStore(
        [store, id] { return std::make_shared<std::optional<Note>>(store->removeAudio(id)); });
    const StoredNote removed = co_await removing;
    std::optional<Note>& note = *removed;
    if (self && note) {
        co_await apply(std::move(*note));
    }
}

void NotesModel::deleteNote(const QUuid& id)
{
    if (!m_live || (m_recording && m_recording->noteID == id)) {
        return;
    }
    if (const auto stop = m_processing.take(id)) {
        stop->request_stop();
    }
    m_pendingWork.remove(id);
    m_retryRequested.remove(id);
    m_blocked.remove(id);
    setWorking(id, false);
    if (m_player->noteID() == id) {
        m_player->unload();
    }
    runDelete(id);
}

QCoro::Task<void> NotesModel::runDelete(QUuid id)
{
    QPointer<NotesModel> self(this);
    const std::shared_ptr<NotesStore> store = m_env.store;
    // A folder the store could not remove keeps its note listed: it is still on disk.
    QFuture<bool> deleting = onStore([store, id] {
        store->deleteNote(id);
        return !store->load(id).has_value();
    });
    const bool gone = co_await deleting;
    if (!self || !gone) {
        co_return;
    }
    const auto removed = std::erase_if(m_notes, [&](const Note& note) { return note.id == id; });
    if (removed > 0) {
        emit notesChanged();
    }
    if (m_selectedID == id) {
        setSelectedID(std::nullopt);
    }
}

void NotesModel::retry(const QUuid& id)
{
    if (!m_live) {
        return;
    }
    runRetry(id);
}

QCoro::Task<void> NotesModel::runRetry(QUuid id)
{
    QPointer<NotesModel> self(this);
    QCoro::Task<void> updating = updateAndApply(id, [](Note& note) {
        note.message.clear();
        if (note.state != NoteState::recording) {
            note.state = NoteState::finishing;
        }
    });
    co_await std::move(updating);
    if (!self) {
        co_return;
    }
    m_blocked.remove(id);
    if (m_processing.contains(id)) {
        m_retryRequested.insert(id);
    }
    work(id);
}

void NotesModel::refreshSummary(const QUuid& id)
{
    if (!m_live) {
        return;
    }
    runRefreshSummary(id);
}

QCoro::Task<void> NotesModel::runRefreshSummary(QUuid id)
{
    QPointer<NotesModel> self(this);
    const std::shared_ptr<NotesStore> store = m_env.store;
    QFuture<bool> reading = onStore([store, id] {
        const std::optional<Note> note = store->load(id);
        return note && note->state != NoteState::recording;
    });
    const bool refreshable = co_await reading;
    if (!self || !refreshable || m_processing.contains(id)) {
        co_return;
    }
    QCoro::Task<void> updating = updateAndApply(id, [](Note& note) {
        note.summaryRefreshRequested = true;
        note.summaryCache.clear();
    });
    co_await std::move(updating);
    if (self) {
        co_await runRetry(id);
    }
}

void NotesModel::copy(const QString& text, const QString& confirmation)
{
    if (!m_live || text.isEmpty()) {
        return;
    }
    if (m_env.writeClipboard) {
        m_env.writeClipboard(text);
    }
    m_toast = confirmation;
    emit toastChanged();
    if (!m_toastTimer) {
        m_toastTimer = new QTimer(this);
        m_toastTimer->setSingleShot(true);
        connect(m_toastTimer, &QTimer::timeout, this, [this] {
            m_toast.reset();
            emit toastChanged();
        });
    }
    m_toastTimer->start(toastMilliseconds); // restarts: the notice stays 2 s after the last copy
}

QCoro::Task<bool> NotesModel::editTurn(QUuid id, qsizetype index, NoteTurn turn, QString text,
                                       QString name)
{
    if (!m_live || isWorking(id)) {
        co_return false;
    }
    QPointer<NotesModel> self(this);
    auto accepted = std::make_shared<bool>(false);
    QFuture<StoredNote> written = update(id, [=](Note& n) {
        // The sheet names a passage by its place; the turns may have been replaced since (a
        // sync), so the place must still hold the passage the user edited.
        if (index < 0 || index >= qsizetype(n.turns.size()) || n.turns[index] != turn) {
            return;
        }
        *accepted = NoteEditing::replaceTurn(n, index, text, name);
    });
    const StoredNote note = co_await written;
    if (!self || !*note || !*accepted) {
        co_return false;
    }
    co_await apply(std::move(**note));
    co_return true;
}

QString NotesModel::shareDocument(const Note& note)
{
    return NoteExport::share(note, QTimeZone::systemTimeZone());
}

void NotesModel::copyShare(const Note& note)
{
    copy(shareDocument(note), noteCopied);
}

QCoro::Task<bool> NotesModel::saveShare(Note note, QString path)
{
    if (!m_live) {
        co_return false;
    }
    const QByteArray bytes = shareDocument(note).toUtf8();
    QFuture<bool> writing = onStore([bytes, path] {
        QSaveFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() &&
               file.commit();
    });
    co_return co_await writing;
}

QCoro::Task<bool> NotesModel::emailShare(Note note)
{
    if (!m_live || !m_env.runProgram) {
        co_return false;
    }
    QPointer<NotesModel> self(this);
    const QString document = shareDocument(note);
    QStringList arguments{QStringLiteral("--subject"), note.title};
    if (document.toUtf8().size() <= longestMailBody) {
        arguments << QStringLiteral("--body") << document;
    } else {
        // One argument may not pass 128 KiB, and the mail program percent-encodes the body: a
        // long document goes as an attachment, private to this user, with the summary as body.
        const std::function<QString()> folder = m_env.runtimeFolder;
        const QString name = note.id.toString(QUuid::WithoutBraces) + QStringLiteral(".txt");
        const QByteArray bytes = document.toUtf8();
        QFuture<QString> writing = onStore([folder, name, bytes] {
            if (!folder) {
                return QString();
            }
            try {
                const QString path = QDir(folder()).filePath(name);
                PrivateFiles::writeAtomically(path, bytes);
                return path;
            } catch (const FileError& e) {
                qCWarning(lcNotes) << "share attachment:" << e.message();
                return QString();
            }
        });
        const QString path = co_await writing;
        if (!self || path.isEmpty()) {
            co_return false;
        }
        arguments << QStringLiteral("--body") << NoteExport::summary(note)
                  << QStringLiteral("--attach") << path;
    }
    QCoro::Task<bool> mailing = m_env.runProgram(QStringLiteral("xdg-email"), arguments);
    co_return co_await std::move(mailing);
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
    if (std::any_of(list.begin(), list.end(), [](const NoteQuestion& asked) {
            return asked.state.kind == NoteQuestion::State::Kind::asking;
        })) {
        return;
    }
    const NoteQuestion asking{QUuid::createUuid(), q, NoteQuestion::State::asking()};
    list.insert(list.begin(), asking);
    if (list.size() > std::size_t(questionsKept)) {
        list.resize(questionsKept);
    }
    emit questionsChanged(id);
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
    const QString question = found->question;
    std::erase_if(list->second, [&](const NoteQuestion& q) { return q.id == questionID; });
    emit questionsChanged(noteID);
    ask(noteID, question);
}
