#pragma once

#include "pages/notes/NotesScreen.h"

class AppModel;

// What the main window shows for the Meetings section: the notes screen over the notes
// controller, with the action record whose `record` first brings the main window to Meetings.
class NotesSectionView : public NotesScreen
{
    Q_OBJECT

public:
    NotesSectionView(AppModel& model, NotesModel& notes, NotePageFactory notePage,
                     QWidget* parent = nullptr);
};
