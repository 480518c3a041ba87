/*
 * Wires the notes screen to the application: its clock, the system time zone and a record action.
 */
#include "pages/notes/NotesSectionView.h"

#include "app/AppModel.h"

namespace {

NotesActions actionsFor(AppModel& model, NotesModel& notes)
{
    // Guarded pointers turn either step into nothing once its object is gone.
    return NotesActions::live(
        notes, [app = QPointer<AppModel>(&model), controller = QPointer<NotesModel>(&notes)] {
            if (app)
                app->showMainWindow(AppSection::notes);
            if (controller)
                controller->requestRecording();
        });
}

} // namespace

// The clock holds a plain reference, so the model must outlive this view.
NotesSectionView::NotesSectionView(AppModel& model, NotesModel& notes, NotePageFactory notePage,
                                   QWidget* parent)
    : NotesScreen(
          notes, actionsFor(model, notes), [&model] { return model.now(); }, std::move(notePage),
          QTimeZone::systemTimeZone(), parent)
{}
