/*
 * Chooses which of three views fills the Meetings page and keeps it in step with the controller.
 * Signals that can change the choice lead to choose(), which settles the mode, removes views that
 * no longer fit and builds the one needed; the list itself stays alive throughout. refreshList()
 * copies the controller's state into the list, and only in list mode. The start sheet runs beside
 * this: updateSheet() opens, updates or closes it according to the controller's request, whatever
 * the mode.
 */
#include "pages/notes/NotesScreen.h"

#include "pages/notes/LiveRecordingView.h"
#include "pages/notes/NotesListColumn.h"
#include "pages/notes/StartRecordingSheet.h"
#include "ui/Theme.h"

#include <QPainter>
#include <QStackedLayout>

NotesScreen::NotesScreen(NotesModel& notes, NotesActions actions, std::function<Timestamp()> now,
                         NotePageFactory notePage, QTimeZone zone, QWidget* parent)
    : QWidget(parent)
    , m_notes(notes)
    , m_actions(std::move(actions))
    , m_now(std::move(now))
    , m_notePageFactory(std::move(notePage))
    , m_zone(std::move(zone))
{
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_list = new NotesListColumn(
        [this] {
            if (m_actions.record)
                m_actions.record();
        },
        [this](const QUuid& id) {
            if (m_actions.select)
                m_actions.select(id);
        },
        [this](const QString& text) { m_notes.setSearch(text); });
    m_stack->addWidget(m_list);

    connect(&m_notes, &NotesModel::selectedIDChanged, this, &NotesScreen::choose);
    connect(&m_notes, &NotesModel::notesChanged, this, &NotesScreen::choose);
    connect(&m_notes, &NotesModel::recordingChanged, this, [this] {
        // choose() goes first because it may create or delete m_live; only a view that remains
        // gets the new clock value.
        choose();
        if (m_live && m_notes.recording())
            m_live->setRecording(*m_notes.recording());
    });
    connect(&m_notes, &NotesModel::noteChanged, this, &NotesScreen::noteChanged);
    connect(&m_notes, &NotesModel::searchChanged, this, &NotesScreen::refreshList);
    connect(&m_notes, &NotesModel::workingIDsChanged, this, &NotesScreen::refreshList);
    connect(&m_notes, &NotesModel::leftOutChanged, this, &NotesScreen::refreshList);
    connect(&m_notes, &NotesModel::startSheetChanged, this, &NotesScreen::updateSheet);
    connect(&m_notes, &NotesModel::startProblemChanged, this, &NotesScreen::updateSheet);
    connect(&m_notes, &NotesModel::isStartingChanged, this, &NotesScreen::updateSheet);
    choose();
    // Notes listed at the last look may have been given away since, and notes left out mended:
    // the page shows the list, and what it leaves out, as they are now.
    m_notes.reload();
    // A sheet asked for before the page was made opens once the page is in its window.
    QMetaObject::invokeMethod(this, &NotesScreen::updateSheet, Qt::QueuedConnection);
}

NotesScreen::~NotesScreen()
{
    // The sheet's parent is the window, not this page, so it would not be deleted along with the
    // page. If the window has already deleted it, the QPointer is null.
    delete m_sheet;
}

void NotesScreen::choose()
{
    const std::optional<Note> note = m_notes.selectedNote();
    const std::optional<NotesModel::Recording>& recording = m_notes.recording();
    Mode mode = Mode::list;
    // The live view wins over the note page, so the note being recorded never gets a page from the
    // factory while the recording lasts.
    if (note && recording && recording->noteID == note->id)
        mode = Mode::live;
    else if (note && m_notePageFactory)
        mode = Mode::note;

    // Deleting the views sets their QPointers to null, which the cases below test for.
    // m_notePageID is a plain value and must be reset by hand: otherwise choosing the same note
    // again would match the old id, and no page would be built.
    if (mode != Mode::live && m_live) {
        m_stack->removeWidget(m_live);
        delete m_live;
    }
    if (mode != Mode::note && m_notePage) {
        m_stack->removeWidget(m_notePage);
        delete m_notePage;
        m_notePageID.reset();
    }
    // Must be set before refreshList(), which does nothing in other modes.
    m_mode = mode;
    switch (mode) {
    case Mode::list:
        refreshList();
        m_stack->setCurrentWidget(m_list);
        break;
    case Mode::live:
        if (!m_live) {
            m_live = new LiveRecordingView(*recording, *note, m_notes.meters(), m_actions);
            m_stack->addWidget(m_live);
        }
        m_stack->setCurrentWidget(m_live);
        break;
    case Mode::note:
        // The page's identity is its note: another note gets a fresh page.
        if (m_notePageID != note->id) {
            // Going straight from one note to another keeps the mode, so the clean-up above has
            // left the old page in place.
            if (m_notePage) {
                m_stack->removeWidget(m_notePage);
                delete m_notePage;
            }
            m_notePage = m_notePageFactory(m_notes, note->id, m_actions, m_now);
            m_notePageID = note->id;
            m_stack->addWidget(m_notePage);
        }
        m_stack->setCurrentWidget(m_notePage);
        break;
    }
}

void NotesScreen::refreshList()
{
    // Changes that arrive while the list is hidden can be dropped, because choose() refreshes it
    // in full on the way back.
    if (m_mode != Mode::list)
        return;
    NotesListColumn::Inputs inputs;
    inputs.notes = m_notes.visibleNotes();
    inputs.selectedID = m_notes.selectedID();
    inputs.search = m_notes.search();
    if (const auto& recording = m_notes.recording())
        inputs.recording = NotesListColumn::LiveRecording{recording->noteID, recording->elapsedMs};
    inputs.workingIDs = m_notes.workingIDs();
    inputs.leftOut = m_notes.leftOut();
    inputs.now = m_now();
    inputs.zone = m_zone;
    m_list->setInputs(std::move(inputs));
}

void NotesScreen::noteChanged(const QUuid& id)
{
    // A change to the note being recorded updates the live view in place, without going through
    // choose().
    if (m_mode == Mode::live && m_live && m_notes.recording() &&
        m_notes.recording()->noteID == id) {
        if (const std::optional<Note> note = m_notes.selectedNote())
            m_live->setNote(*note);
        return;
    }
    // A deleted or replaced selection, or a changed row.
    choose();
}

void NotesScreen::updateSheet()
{
    const std::optional<NotesModel::StartSheet>& request = m_notes.startSheet();
    if (!request) {
        if (m_sheet) {
            m_sheet->hide();
            // The sheet's own callback may have led here through dismissStartSheet(), so it is not
            // deleted while its code could still be running. m_sheet is cleared at once because
            // the QPointer stays set until the deletion happens, and a new request would otherwise
            // reuse the closing sheet.
            m_sheet->deleteLater();
            m_sheet = nullptr;
        }
        return;
    }
    const StartRecordingSheet::Inputs inputs{request->systemAudioSupported, m_notes.startProblem(),
                                             m_notes.isStarting()};
    if (!m_sheet) {
        // The choice is taken afresh from the controller at each opening.
        m_sheet = new StartRecordingSheet(
            request->source, NotesModel::systemAudioUnsupported,
            [notes = QPointer<NotesModel>(&m_notes)](NoteSource source) {
                if (notes)
                    notes->startRecording(source); // runs on; its result is the sheet's state
            },
            [notes = QPointer<NotesModel>(&m_notes)] {
                if (notes)
                    notes->dismissStartSheet();
            },
            window());
        m_sheet->setInputs(inputs);
        m_sheet->open();
        return;
    }
    // An open sheet takes only the new problem and progress state; request->source is read only
    // when the sheet is made, so the user's choice is not reset from it.
    m_sheet->setInputs(inputs);
}

void NotesScreen::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Theme::canvas());
}
