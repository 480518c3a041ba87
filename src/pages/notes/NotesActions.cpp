/*
 * Builds the record of closures through which views reach the notes controller. Each closure that
 * needs the controller holds a weak pointer to it, tested at the moment of the call, so a view may
 * keep its record longer than the controller lives. Closures without a result go through one
 * wrapper that drops late calls; the three that return a task test the pointer themselves, because
 * their callers must still get an answer.
 */
#include "pages/notes/NotesActions.h"

#include "notes/controller/NotesModel.h"
#include "notes/processing/SpeakerNameSuggestion.h"
#include "notes/store/NoteExport.h"

#include <QPointer>

namespace {

// A closure over the controller that does nothing once it is gone.
template <class F> auto guarded(NotesModel& model, F body)
{
    // QPointer turns null when the controller is destroyed, which a captured reference would not.
    // The body gets the live controller first, then the caller's arguments. Its return value is
    // dropped, so an action with a result cannot be built this way.
    return [controller = QPointer<NotesModel>(&model), body](auto&&... arguments) {
        if (controller)
            body(*controller, std::forward<decltype(arguments)>(arguments)...);
    };
}

// A task that finishes with false, so a caller awaiting an answer gets one even with no controller
// to ask.
QCoro::Task<bool> refused()
{
    co_return false;
}

} // namespace

NotesActions NotesActions::live(NotesModel& model, std::function<void()> record)
{
    const QPointer<NotesModel> controller(&model);
    NotesActions a;
    // Not wrapped: this one does not depend on the controller and still runs after it is gone.
    a.record = std::move(record);
    a.select = guarded(model, [](NotesModel& m, const QUuid& id) { m.select(id); });
    a.stop = guarded(model, [](NotesModel& m) { m.stopRecording(); });
    a.highlight = guarded(model, [](NotesModel& m) { m.addHighlight(); });
    a.retry = guarded(model, [](NotesModel& m, const QUuid& id) { m.retry(id); });
    a.refreshSummary = guarded(model, [](NotesModel& m, const QUuid& id) { m.refreshSummary(id); });
    // The controller bounds titles, labels and names and refuses when it is not live.
    a.rename = guarded(
        model, [](NotesModel& m, const QUuid& id, const QString& title) { m.rename(id, title); });
    a.setSpeakerNames =
        guarded(model, [](NotesModel& m, const QUuid& id, const QString& you, const QString& them) {
            m.setSpeakerNames(id, you, them);
        });
    // The controller copies only when it is live and the text is not empty.
    a.copySummary = guarded(model, [](NotesModel& m, const Note& note) {
        m.copy(NoteExport::summary(note), QStringLiteral("Summary copied"));
    });
    a.copyFollowUp = guarded(model, [](NotesModel& m, const Note& note) {
        m.copy(NoteExport::followUp(note), QStringLiteral("Follow-up draft copied"));
    });
    a.copyTranscript = guarded(model, [](NotesModel& m, const Note& note) {
        m.copy(NoteExport::transcript(note), QStringLiteral("Transcript copied"));
    });
    a.copyShare = guarded(model, [](NotesModel& m, const Note& note) { m.copyShare(note); });
    // Not a coroutine itself: it tests the pointer once, when called, and hands back the
    // controller's task as it is. The test is not repeated while that task runs.
    a.saveShare = [controller](const Note& note, const QString& path) -> QCoro::Task<bool> {
        return controller ? controller->saveShare(note, path) : refused();
    };
    a.emailShare = [controller](const Note& note) -> QCoro::Task<bool> {
        return controller ? controller->emailShare(note) : refused();
    };
    a.removeAudio = guarded(model, [](NotesModel& m, const QUuid& id) { m.removeAudio(id); });
    a.deleteNote = guarded(model, [](NotesModel& m, const QUuid& id) { m.deleteNote(id); });
    // The record takes the note's id first, the controller the bookmark's id first. Both are
    // QUuid, so the compiler would not notice a mix-up here or in deleteHighlight.
    a.renameHighlight =
        guarded(model, [](NotesModel& m, const QUuid& id, const QUuid& bookmarkID,
                          const QString& label) { m.renameHighlight(bookmarkID, id, label); });
    a.deleteHighlight = guarded(model, [](NotesModel& m, const QUuid& id, const QUuid& bookmarkID) {
        m.deleteHighlight(bookmarkID, id);
    });
    // There is no privacy page for recording the computer's audio on this desktop: nothing to
    // allow, nothing to open.
    a.openSystemAudioSettings = [] {};
    // Passes the turn along with its index, since an index alone could point at a different
    // passage once the note has changed.
    a.editTurn = [controller](const QUuid& id, qsizetype index, const NoteTurn& turn,
                              const QString& text,
                              const QString& speakerName) -> QCoro::Task<bool> {
        return controller ? controller->editTurn(id, index, turn, text, speakerName) : refused();
    };
    a.restoreTranscript =
        guarded(model, [](NotesModel& m, const QUuid& id) { m.restoreTranscript(id); });
    a.bookmark =
        guarded(model, [](NotesModel& m, const QUuid& id, qint64 atMs) { m.bookmark(id, atMs); });
    a.ask = guarded(model, [](NotesModel& m, const QUuid& id, const QString& question) {
        m.ask(id, question);
    });
    a.retryQuestion = guarded(model, [](NotesModel& m, const QUuid& id, const QUuid& questionID) {
        m.retryQuestion(id, questionID);
    });
    // Only the two sides of a call can take a proposed name.
    a.acceptNameSuggestion =
        guarded(model, [](NotesModel& m, const QUuid& id, const SpeakerNameSuggestion& s) {
            if (s.speaker == Note::youSpeaker || s.speaker == Note::themSpeaker)
                m.acceptNameSuggestion(id, s);
        });
    a.dismissNameSuggestion =
        guarded(model, [](NotesModel& m, const QUuid& id, const SpeakerNameSuggestion& s) {
            m.dismissNameSuggestion(id, s);
        });
    return a;
}
