#pragma once

#include "notes/controller/NotesModel.h"
#include "pages/notes/LiveRecordingView.h"
#include "pages/notes/NotesActions.h"
#include "pages/notes/StartRecordingSheet.h"

#include <QPointer>
#include <QTimeZone>
#include <QWidget>

#include <functional>

class NotesListColumn;
class QStackedLayout;

// The Meetings page: the list while no note is selected, the live view of the note being
// recorded, or the page of any other selected note; and the start sheet over the window while
// the controller asks for it. It follows the controller's signals and updates what is shown in
// place.
class NotesScreen : public QWidget
{
    Q_OBJECT

public:
    // Builds the page of one note, which then follows the controller for that note itself;
    // made afresh whenever another note is shown. None: a selected note keeps the list.
    using NotePageFactory =
        std::function<QWidget*(NotesModel& notes, const QUuid& noteID, const NotesActions& actions,
                               std::function<Timestamp()> now)>;

    NotesScreen(NotesModel& notes, NotesActions actions, std::function<Timestamp()> now,
                NotePageFactory notePage, QTimeZone zone = QTimeZone::systemTimeZone(),
                QWidget* parent = nullptr);
    ~NotesScreen() override;

    enum class Mode
    {
        list,
        live,
        note
    };
    Mode mode() const { return m_mode; }

    NotesListColumn* list() const { return m_list; }
    // Null unless shown.
    LiveRecordingView* liveView() const { return m_live; }
    QWidget* notePage() const { return m_notePage; }
    StartRecordingSheet* startSheet() const { return m_sheet; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void choose();
    void refreshList();
    void noteChanged(const QUuid& id);
    void updateSheet();

    NotesModel& m_notes;
    NotesActions m_actions;
    std::function<Timestamp()> m_now;
    NotePageFactory m_notePageFactory;
    QTimeZone m_zone;
    QStackedLayout* m_stack;
    NotesListColumn* m_list;
    QPointer<LiveRecordingView> m_live;
    QPointer<QWidget> m_notePage;
    std::optional<QUuid> m_notePageID;
    QPointer<StartRecordingSheet> m_sheet;
    Mode m_mode = Mode::list;
};
