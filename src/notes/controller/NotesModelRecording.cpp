/*
 * Takes a recording from the first checks to the stored note. startRecording stores a note, starts
 * a recorder for it and then makes both current; the recorder's events come back through the event
 * loop to handle. stopRecording clears the current recording at once, while finishRecording stops
 * the recorder on the store's worker, completes the note's sections and starts processing. A timer
 * copies levels and elapsed time to the interface in between.
 */
#include "notes/controller/NotesModel.h"

#include "audio/NoteAudioSource.h"
#include "audio/NoteCaptureError.h"
#include "notes/controller/NotesModelSupport.h"
#include "notes/store/NotePlayer.h"
#include "notes/store/NoteRecorder.h"
#include "notes/store/NotesStore.h"
#include "service/AccountFormat.h"

#include <QTimer>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <exception>

// Recording

QCoro::Task<bool> NotesModel::startRecording(NoteSource source)
{
    // m_isStarting covers the waits below, during which m_recording is still empty and a second
    // start would otherwise get through.
    if (!m_live || m_recording || m_isStarting) {
        co_return false;
    }
    QPointer<NotesModel> self(this);
    setIsStarting(true);
    setStartProblem(std::nullopt);
    // Ends the starting state on each refusal. It captures this, so it may be called only after
    // self has been checked. With nullopt no problem is shown.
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
    // An unknown amount of free space does not prevent a recording; an amount exactly at the
    // minimum does.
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
    // Looked at again, as the waits above gave other code a chance to run.
    if (m_recording) {
        co_return refuse(std::nullopt);
    }

    // Taken from the start sheet now, because the sheet is cleared once the recording is under
    // way. Only a call has such an app.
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
    // The note is stored before any audio is recorded, so a failure here ends the start with no
    // recorder made. Exceptions become false on the worker.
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
    // Only a call records system audio; otherwise the recorder gets a null source.
    std::shared_ptr<NoteAudioSource> system =
        source == NoteSource::call ? m_env.makeSystemAudio() : nullptr;
    auto recorder = std::make_shared<NoteRecorder>(
        store->root() + u'/' + note.id.toString(QUuid::WithoutBraces).toUpper(), microphone, system,
        note.limitMs, sectionConfiguration);
    const QUuid id = note.id;
    // Queued to the model's thread, and the pointer is tested again on arrival because the model
    // may be released in between. The ID travels along, so an event that arrives late is still
    // matched to its own note.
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
    // The note stored above is deleted before self is checked, so a failed start leaves no empty
    // note even if the model is gone.
    if (failure) {
        QFuture<void> deleting = onStore([store, id] { store->deleteNote(id); });
        co_await deleting;
        if (!self) {
            co_return false;
        }
        // The general text holds unless the error is a NoteCaptureError with a description of its
        // own.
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
    // The recorder is running but nobody would own it, so it is stopped here.
    if (!self) {
        recorder->stop();
        co_return false;
    }

    m_recorder = recorder;
    m_notes.insert(m_notes.begin(), note);
    emit notesChanged();
    Recording live{id,      source,       0,    microphone->displayName(), recorder->systemActive(),
                   callApp, std::nullopt, false};
    // The system part can be missing although the microphone works. The recording goes on with a
    // note saying whether capture failed or is not supported.
    if (source == NoteSource::call && !live.capturesSystemAudio) {
        live.systemAudioNote =
            m_env.systemAudioSupported() ? systemAudioNotCaptured : systemAudioUnsupported;
    }
    setRecording(live);
    m_startSheet.reset();
    emit startSheetChanged();
    // Playback is halted and the player emptied before the new note is selected.
    if (m_player->isPlaying()) {
        m_player->toggle();
    }
    m_player->unload();
    setSelectedID(id);
    setTab(NoteTab::transcript);
    if (m_env.beginActivity) {
        // Held for as long as the recording runs; stopRecording releases it.
        m_recordingActivity = m_env.beginActivity(activityReason);
    }
    startMeterTimer();
    // Last, after m_recording is set, so that at no point do both guards at the top let a second
    // start pass.
    setIsStarting(false);
    co_return true;
}

void NotesModel::handle(const NoteRecorder::Event& event, const QUuid& noteID)
{
    using Kind = NoteRecorder::Event::Kind;
    // False for events that arrive after the stop or belong to another note. Section events are
    // handled all the same, by note ID, because they concern the stored note.
    const bool current = m_recording && m_recording->noteID == noteID;
    switch (event.kind) {
    case Kind::sectionOpened:
        if (m_live) {
            updateAndApply(noteID, [event](Note& note) {
                const bool known =
                    std::any_of(note.sections.begin(), note.sections.end(),
                                [&](const NoteSection& s) { return s.index == event.index; });
                // The same index is added only once. finishRecording may already have written the
                // section if this event was delayed.
                if (!known) {
                    NoteSection section;
                    section.index = event.index;
                    section.startMs = event.ms;
                    // The section has no length until it is closed.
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
            // Stopped first, so the recording is no longer current when its end is announced.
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
            // The limit given to this note at its start counts; the present setting serves only if
            // the note is not in the list.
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
    // The limit is passed on in whole seconds: 5400000 ms gives 5400. A negative limit counts as
    // 0.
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
                    // An end before the start is raised to it: start 30000 with end 29000 gives
                    // 30000. The note's duration likewise only grows.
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
    // Copied before setRecording clears the state it is read from.
    const QUuid id = m_recording->noteID;
    // The move leaves m_recorder null, so a second call returns at the check above and the
    // recorder is stopped once.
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
        // When the model is not live the recorder is still stopped, but nothing is written.
        if (!store) {
            return std::optional<Note>();
        }
        const std::vector<NoteRecorder::RecordedSection> recorded = recorder->recorded();
        return store->update(id, [&](Note& note) {
            note.durationMs = std::max(note.durationMs, ms);
            // The recorder's own list fills in what events have not delivered yet. If the note has
            // sections 0 and 1 and the recorder lists 0 to 2, the first two get their final ends
            // and 2 is added closed.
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
            // Sections the recorder did not list must not stay open either; they end where the
            // recording stopped.
            for (NoteSection& section : note.sections) {
                if (!section.closed) {
                    section.closed = true;
                    section.endMs = std::max(section.startMs, ms);
                }
            }
            // Added sections were appended, so the order by index is restored.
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
    // A pass during the recording may have blocked the note. The finished recording gets a fresh
    // attempt.
    m_blocked.remove(id);
    work(id);
}

void NotesModel::startMeterTimer()
{
    // Ends an earlier timer first, so there is never more than one running.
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
    // Set to zero, or the meters would keep showing the last level.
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
    // Levels change on each tick, the recording state only when the whole second does: from 1900
    // to 2010 it is updated, from 2010 to 2900 it is not.
    if (elapsed / 1000 != m_recording->elapsedMs / 1000) {
        Recording changed = *m_recording;
        changed.elapsedMs = elapsed;
        setRecording(changed);
    }
}
