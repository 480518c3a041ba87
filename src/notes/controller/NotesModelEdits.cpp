/*
 * Applies the user's changes to notes and hands notes out as text by clipboard, file or mail. An
 * edit is a small function that receives the Note to change and goes to updateAndApply; editTurn
 * uses update and apply separately because it must report whether the edit took. Slow disk work
 * goes through onStore, and each coroutine that touches the model after a wait first checks a
 * QPointer, since the model may be gone by then. Retry and summary refresh end in work, which
 * starts a processing pass.
 */
#include "notes/controller/NotesModel.h"

#include "notes/controller/NotesModelSupport.h"
#include "notes/processing/NoteSummarizer.h"
#include "notes/processing/SpeakerNameSuggestion.h"
#include "notes/store/NoteEditing.h"
#include "notes/store/NoteExport.h"
#include "notes/store/NotePlayer.h"
#include "notes/store/NotesStore.h"
#include "platform/LogFile.h"
#include "platform/PrivateFiles.h"
#include "records/TextNormalization.h"

#include <QDir>
#include <QTimeZone>
#include <QTimer>
#include <qcoro/qcorofuture.h>

#include <algorithm>

// Edits

void NotesModel::addHighlight()
{
    // During a recording the mark goes to the note being recorded, whichever note is selected, and
    // the open tab stays as it is.
    if (m_recording && m_recorder) {
        const qint64 elapsed = m_recorder->elapsed();
        if (m_live) {
            // Appended: the recording time only grows, so the list stays in order.
            updateAndApply(m_recording->noteID, [elapsed](Note& note) {
                // The limit is checked inside the function, against the note being changed, not
                // against a copy that may be behind. A full list takes no further mark.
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
    // The player's position counts only if the player holds this very note. Otherwise the mark
    // goes to the start, at 0.
    const qint64 at = m_player->noteID() == note->id ? m_player->positionMs() : 0;
    if (m_live) {
        updateAndApply(note->id, [at](Note& n) {
            if (n.highlights.size() < mostHighlights) {
                n.highlights.push_back({QUuid::createUuid(), at, QString()});
                // Playback can stand before existing marks, unlike a running recording. With marks
                // at 5000 and 9000, one set at 7000 is appended last and then sorted between them.
                sortHighlights(n);
            }
        });
    }
    setTab(NoteTab::highlights);
}

// Stable, so that marks with the same time keep the order in which they were added.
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
        // Held within the note: in a note of 60000 ms, a request for 75000 becomes 60000 and one
        // for -5 becomes 0. The inner max keeps the upper end from falling below 0.
        const qint64 t = std::min(std::max<qint64>(atMs, 0), std::max<qint64>(note.durationMs, 0));
        // Compared after the clamp, so two requests beyond the end both land on the duration and
        // the second adds nothing.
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
    // Captured by value, because the function may run when the caller's references are no longer
    // valid. An ID that matches no highlight leaves the list as it was.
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
        // A title the user typed is flagged as edited. An empty one means the opposite: the flag
        // is cleared and the note goes back to an automatic title.
        if (!bounded.isEmpty()) {
            note.title = bounded;
            note.titleEdited = true;
            return;
        }
        // The summary's title comes first, if there is a summary and usableTitle accepts its
        // title; failing that, the note gets the title a new recording starts with.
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
            // An empty name removes the entry instead of storing a blank. With "Ana" for you and
            // nothing for them, one entry is set and the other erased, both in the same update.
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
    // Only the two known speakers may be named; assigning under another key would add an entry to
    // the map.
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
        // Each key is kept once, so dismissing the same suggestion again does not lengthen the
        // list.
        if (!note.dismissedNameSuggestions.contains(key)) {
            note.dismissedNameSuggestions.append(key);
        }
    });
}

void NotesModel::restoreTranscript(const QUuid& id)
{
    // Refused while a pass works on the note, since this swaps the turns.
    if (!m_live || isWorking(id)) {
        return;
    }
    updateAndApply(id, [](Note& note) {
        // Needs final turns, a ready note and a kept original. The state is tested here too, on
        // the note about to be changed.
        if (!note.turnsFinal || note.state != NoteState::ready || !note.originalTurns) {
            return;
        }
        note.turns = std::move(*note.originalTurns);
        // Moving from the contents leaves the optional engaged. Without the reset, a second
        // restore would find an original present and put moved-from turns in place.
        note.originalTurns.reset();
        // The summary was made for the turns just replaced, so it is marked for refresh and its
        // cached parts are dropped. No pass starts from here.
        note.summaryNeedsRefresh = true;
        note.summaryCache.clear();
    });
}

void NotesModel::removeAudio(const QUuid& id)
{
    // The note being recorded keeps its audio: the recorder is still at work on it.
    if (!m_live || (m_recording && m_recording->noteID == id)) {
        return;
    }
    // The player lets go of the note before its audio is removed.
    if (m_player->noteID() == id) {
        m_player->unload();
    }
    runRemoveAudio(id);
}

// Takes the ID by value: the coroutine goes on after its caller has returned, when a reference
// could dangle.
QCoro::Task<void> NotesModel::runRemoveAudio(QUuid id)
{
    QPointer<NotesModel> self(this);
    const std::shared_ptr<NotesStore> store = m_env.store;
    // Filled in by the function given to onStore and read only after its future has finished, so
    // the two never touch it at once.
    const auto linked = std::make_shared<bool>(false);
    QFuture<StoredNote> removing = onStore([store, id, linked] {
        auto removed = std::make_shared<std::optional<Note>>(store->removeAudio(id));
        *linked = !*removed && store->folderIsLink(id);
        return removed;
    });
    const StoredNote removed = co_await removing;
    std::optional<Note>& note = *removed;
    if (self && *linked) {
        showToast(NotesStore::linkedFolderProblem);
    }
    if (self && note) {
        co_await apply(std::move(*note));
    }
}

void NotesModel::deleteNote(const QUuid& id)
{
    if (!m_live || (m_recording && m_recording->noteID == id)) {
        return;
    }
    // Taking the entry out matters as much as the stop request: when the pass resumes, runPass no
    // longer finds its own stop source here and leaves without applying anything.
    if (const auto stop = m_processing.take(id)) {
        stop->request_stop();
    }
    // Everything remembered about the note goes too, so no queued pass or block outlives it.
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
    const auto linked = std::make_shared<bool>(false);
    QFuture<bool> deleting = onStore([store, id, linked] {
        store->deleteNote(id);
        *linked = store->folderIsLink(id);
        // Success is judged by loading the note again, not by the delete call itself. Only a note
        // that can no longer be loaded leaves the list.
        return !store->load(id).has_value();
    });
    const bool gone = co_await deleting;
    if (self && *linked) {
        showToast(NotesStore::linkedFolderProblem);
    }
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

// Puts the note back to finishing, lifts its block and asks for a pass. The order counts: work
// returns at once for a blocked note, and the pass should find the new state stored.
QCoro::Task<void> NotesModel::runRetry(QUuid id)
{
    QPointer<NotesModel> self(this);
    QCoro::Task<void> updating = updateAndApply(id, [](Note& note) {
        note.message.clear();
        // A note still recording keeps its state; only its message is cleared.
        if (note.state != NoteState::recording) {
            note.state = NoteState::finishing;
        }
    });
    co_await std::move(updating);
    if (!self) {
        co_return;
    }
    m_blocked.remove(id);
    // With a pass running, work merely queues another. The flag tells runPass that the user asked
    // again, so an account failure of the running pass does not block the note.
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
    // Asks the store, not the list in memory, whether the note exists and is past recording.
    QFuture<bool> reading = onStore([store, id] {
        const std::optional<Note> note = store->load(id);
        return note && note->state != NoteState::recording;
    });
    const bool refreshable = co_await reading;
    // Checked after the wait, as a pass may have begun meanwhile. In that case the request ends
    // here.
    if (!self || !refreshable || m_processing.contains(id)) {
        co_return;
    }
    QCoro::Task<void> updating = updateAndApply(id, [](Note& note) {
        // Stored before runRetry starts the pass, so that the pass can see the request.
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
    showToast(confirmation);
}

void NotesModel::showToast(const QString& text)
{
    m_toast = text;
    emit toastChanged();
    // One timer serves all notices. It is made on first use and, as a child of the model, goes
    // with it.
    if (!m_toastTimer) {
        m_toastTimer = new QTimer(this);
        m_toastTimer->setSingleShot(true);
        connect(m_toastTimer, &QTimer::timeout, this, [this] {
            m_toast.reset();
            emit toastChanged();
        });
    }
    m_toastTimer->start(toastMilliseconds); // restarts: the notice stays 2 s after the last one
}

QCoro::Task<bool> NotesModel::editTurn(QUuid id, qsizetype index, NoteTurn turn, QString text,
                                       QString name)
{
    if (!m_live || isWorking(id)) {
        co_return false;
    }
    QPointer<NotesModel> self(this);
    // Shared, because the function holds copies of its captures: a plain local captured by value
    // could not carry the result back.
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
    // False covers a released model, a note that could not be updated and an edit that was turned
    // down. Nothing is applied in those cases.
    if (!self || !*note || !*accepted) {
        co_return false;
    }
    co_await apply(std::move(**note));
    co_return true;
}

// Copying, saving and mailing all build their text here, so they give the same document.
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
    // Encoded before the hand-over, so the worker needs neither the note nor the model.
    const QByteArray bytes = shareDocument(note).toUtf8();
    // By the path's bytes, whole or not at all: Qt's own save would name a twin of a folder whose
    // name is no UTF-8.
    QFuture<bool> writing = onStore([bytes, path] {
        try {
            PrivateFiles::writeAtomically(path, bytes);
            return true;
        } catch (const FileError&) {
            return false;
        }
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
    // Measured in UTF-8 bytes, not in QString units: an "é" counts as one unit but two bytes.
    if (document.toUtf8().size() <= longestMailBody) {
        arguments << QStringLiteral("--body") << document;
    } else {
        // One argument may not pass 128 KiB, and the mail program percent-encodes the body: a
        // long document goes as an attachment, private to this user, with the summary as body.
        const std::function<QString()> folder = m_env.runtimeFolder;
        // Named after the note, so mailing the same note again uses the same path instead of
        // adding files.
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
                LogFile::warn(lcNotes(), "share attachment:", e);
                return QString();
            }
        });
        const QString path = co_await writing;
        // An empty path stands for no folder or a failed write. No mail is started without its
        // attachment.
        if (!self || path.isEmpty()) {
            co_return false;
        }
        arguments << QStringLiteral("--body") << NoteExport::summary(note)
                  << QStringLiteral("--attach") << path;
    }
    QCoro::Task<bool> mailing = m_env.runProgram(QStringLiteral("xdg-email"), arguments);
    co_return co_await std::move(mailing);
}
