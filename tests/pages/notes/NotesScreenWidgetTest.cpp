/*
 * Drives a NotesScreen through its NotesModel and checks which view it shows: the list, the live
 * recording, a note's page or the start sheet. The earlier tests give the model a state with
 * setPreviewState, or change the selection, and then read the screen back. The last two load real
 * notes from a store, change a note folder's owner, mode or place on disk, and expect a newly
 * opened screen to name the note it leaves out. They hand folders to another account, so they skip
 * unless run as root.
 */
#include "pages/notes/NotesFixture.h"
#include "pages/notes/NotesListColumn.h"
#include "pages/notes/NotesScreen.h"
#include "pages/notes/NotesShellLink.h"
#include "platform/JsonCoding.h"
#include "support/FileChecks.h"
#include "support/Wait.h"
#include "support/WidgetSnapshots.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

using namespace NotesFixture;
using Mode = NotesScreen::Mode;

// A shown screen over a model that the test fills by hand. Member order matters: `notes` binds to
// the model inside `controller`, and `screen`, declared last, is destroyed before the model and
// the factory it was built from.
struct Screen
{
    Controller controller{false};
    NotesModel& notes = *controller.model;
    // Ids in the order the factory was called, so a test sees both which pages were built and that
    // none was built twice.
    std::vector<QUuid> pagesMade;
    // Stands in for the real note page with a plain label and records the call. It captures
    // `this`, so a Screen has to stay where it was constructed.
    NotesScreen::NotePageFactory pages = [this](NotesModel&, const QUuid& id, const NotesActions&,
                                                std::function<Timestamp()>) -> QWidget* {
        pagesMade.push_back(id);
        return new QLabel(id.toString());
    };
    std::unique_ptr<NotesScreen> screen;

    explicit Screen(bool withPages = true)
    {
        // Without pages the screen gets an empty std::function, which is how it learns that it
        // can't open a note.
        screen = std::make_unique<NotesScreen>(
            notes, NotesActions::live(notes, [] {}), [] { return Timestamp::now(); },
            withPages ? pages : NotesScreen::NotePageFactory());
        screen->resize(900, 640);
        screen->show();
    }
};

// The live controller once it has read `notes` from its store; `before` runs before the read.
bool loadedWith(Controller& controller, const std::vector<Note>& notes,
                const std::function<bool()>& before = {})
{
    // The order is the point here: create() comes first so that `before` finds the notes' folders
    // on disk, and the read comes last so that it meets whatever `before` did to them. A failing
    // `before` ends the call with false and nothing is read.
    for (const Note& note : notes)
        controller.store->create(note);
    if (before && !before())
        return false;
    bool loaded = false;
    // load() is a coroutine, so its end is only noted in a flag; waitUntil then waits for that
    // flag, and its result tells the caller whether the read finished in time.
    QCoro::connect(controller.model->load(), controller.model.get(), [&] { loaded = true; });
    return waitUntil([&] { return loaded; });
}

// Leaves elapsedMs at its default, which the list shows as 0:00; tests that need a running clock
// set it themselves.
NotesModel::Recording recordingOf(const Note& note)
{
    NotesModel::Recording r;
    r.noteID = note.id;
    r.source = NoteSource::room;
    r.microphoneName = QStringLiteral("Built-in microphone");
    return r;
}

// Walks one screen through a whole recording: list, live view, the same note's page, another
// note's page and back to the list. Each step starts from the state the previous one left, so the
// steps can't be reordered.
TEST(NotesScreen, FollowsTheSelectionAndTheRecording)
{
    Screen s;
    Note live = readyNote(QStringLiteral("New recording"));
    live.state = NoteState::recording;
    const Note other = readyNote(QStringLiteral("Earlier"));
    // The arguments are the notes, the selection, the recording and the start sheet's request, in
    // that order. Here a note is marked as recording but nothing is selected, so the list stays.
    s.notes.setPreviewState({live, other}, std::nullopt, std::nullopt, std::nullopt, {});
    EXPECT_EQ(s.screen->mode(), Mode::list);
    EXPECT_EQ(s.screen->list()->rows().size(), 2);

    // A start publishes the recording, then selects its note: the live view.
    s.notes.setPreviewState({live, other}, std::nullopt, recordingOf(live), std::nullopt, {});
    // The row shows the running recording while the screen is still in list mode, before its note
    // is selected.
    EXPECT_EQ(s.screen->list()->row(live.id)->metaLabel()->text(), "Recording · 0:00");
    s.notes.select(live.id);
    EXPECT_EQ(s.screen->mode(), Mode::live);
    ASSERT_TRUE(s.screen->liveView());
    // Kept to compare addresses below: a clock tick has to update this view, not replace it with a
    // new one.
    LiveRecordingView* liveView = s.screen->liveView();
    // The clock moves in the same view.
    NotesModel::Recording later = recordingOf(live);
    later.elapsedMs = 61'000;
    s.notes.setPreviewState({live, other}, live.id, later, std::nullopt, {});
    EXPECT_EQ(s.screen->liveView(), liveView);

    // Stopping keeps the selection: the same note's page, without a new selection.
    s.notes.setPreviewState({live, other}, live.id, std::nullopt, std::nullopt, {});
    // `live` still carries NoteState::recording here; only the model's recording is gone. The
    // switch to the page therefore follows the recording, not the state stored in the note.
    EXPECT_EQ(s.screen->mode(), Mode::note);
    // Exactly one page so far, which also shows that the live view was reached without calling the
    // factory.
    EXPECT_EQ(s.pagesMade, std::vector<QUuid>{live.id});
    EXPECT_FALSE(s.screen->liveView());

    // Another note gets a page of its own; the back action clears the selection.
    s.notes.select(other.id);
    EXPECT_EQ(s.pagesMade, (std::vector<QUuid>{live.id, other.id}));
    s.notes.select(std::nullopt);
    EXPECT_EQ(s.screen->mode(), Mode::list);
    EXPECT_FALSE(s.screen->notePage());

    // The selected note deleted: back to the list.
    s.notes.select(other.id);
    // The selection still names the deleted note. An id with no note behind it has to give the
    // list, not an empty page.
    s.notes.setPreviewState({live}, other.id, std::nullopt, std::nullopt, {});
    EXPECT_EQ(s.screen->mode(), Mode::list);
    EXPECT_EQ(s.screen->list()->rows().size(), 1);
}

// The sidebar's badge reads the controller's recording through this link.
TEST(NotesScreen, TheShellLinkFollowsTheRecordingAndClearsTheSelection)
{
    // No screen is built here: the link works on the model alone.
    Controller controller(false);
    NotesModel& notes = *controller.model;
    NotesShellLink link(notes);
    QSignalSpy changed(&link, &ShellNotes::recordingChanged);
    Note live = readyNote(QStringLiteral("New recording"));
    live.state = NoteState::recording;
    EXPECT_FALSE(link.recordingElapsedMs());

    NotesModel::Recording running = recordingOf(live);
    // 3'725'000 ms is 1 h 2 min 5 s; the link hands over the raw milliseconds, without rounding or
    // formatting.
    running.elapsedMs = 3'725'000;
    notes.setPreviewState({live}, live.id, running, std::nullopt, {});
    // At least one signal, as the test doesn't fix how many a single state change may send.
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(link.recordingElapsedMs(), 3'725'000);

    link.clearSelection();
    EXPECT_FALSE(notes.selectedID());
    notes.setPreviewState({live}, std::nullopt, std::nullopt, std::nullopt, {});
    EXPECT_FALSE(link.recordingElapsedMs());
}

// With no factory there is no page to switch to, so the selection shows only as the highlighted
// row.
TEST(NotesScreen, WithoutANotePageASelectedNoteKeepsTheListWithItsRowSelected)
{
    Screen s(false);
    const Note note = readyNote();
    s.notes.setPreviewState({note}, note.id, std::nullopt, std::nullopt, {});
    EXPECT_EQ(s.screen->mode(), Mode::list);
    ASSERT_TRUE(s.screen->list()->row(note.id));
    EXPECT_TRUE(s.screen->list()->row(note.id)->isSelected());
}

// The model's request decides whether the sheet exists; the sheet's own clicks change only what is
// chosen in it.
TEST(NotesScreen, TheStartSheetFollowsTheController)
{
    Screen s;
    const Note note = readyNote();
    NotesModel::StartSheet request;
    request.source = NoteSource::call;
    request.systemAudioSupported = true;
    s.notes.setPreviewState({note}, std::nullopt, std::nullopt, request, {});
    // The sheet may need a turn of the event loop to appear, hence the wait before the pointer is
    // used.
    ASSERT_TRUE(waitUntil([&] { return s.screen->startSheet() != nullptr; }));
    StartRecordingSheet* sheet = s.screen->startSheet();
    EXPECT_EQ(sheet->source(), NoteSource::call);
    EXPECT_TRUE(sheet->isModal() || sheet->windowModality() == Qt::WindowModal);
    // Moves the sheet's choice away from the request's `call`, so that the reopening below can
    // tell a fresh start from a remembered choice.
    QTest::mouseClick(sheet->choice(NoteSource::room), Qt::LeftButton);

    // Escape asks the controller, which closes the sheet by clearing its request.
    QTest::keyClick(sheet, Qt::Key_Escape);
    // Checked without waiting: both the request and the sheet are gone by the time the key event
    // returns.
    EXPECT_FALSE(s.notes.startSheet());
    EXPECT_FALSE(s.screen->startSheet());

    // Opened again, the sheet starts from the controller's choice, not the last one.
    s.notes.setPreviewState({note}, std::nullopt, std::nullopt, request, {});
    ASSERT_TRUE(s.screen->startSheet());
    EXPECT_EQ(s.screen->startSheet()->source(), NoteSource::call);
}

// A note the store leaves out, as another account owns its folder, is said above the list with
// what to do; once that is done, the page shows the list as it is.
TEST(NotesScreen, ANoteLeftOutIsSaidAboveTheListUntilItIsMended)
{
    // Only root may chown a folder to an account other than its own.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another account";
    Controller controller(true);
    NotesModel& notes = *controller.model;
    const Note mine = readyNote(QStringLiteral("Planning"));
    const Note theirs = readyNote(QStringLiteral("Not mine"));
    // A note's folder is named after its id. The path is worked out now, but the folder appears
    // only when loadedWith creates the note.
    const QString folder = controller.folder.filePath(Json::uuidText(theirs.id));
    // The folder changes hands between creation and the read, so the very first load already has
    // to leave the note out.
    ASSERT_TRUE(loadedWith(controller, {mine, theirs}, [&] {
        return ::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0;
    }));

    auto screen = std::make_unique<NotesScreen>(
        notes, NotesActions::live(notes, [] {}), [] { return Timestamp::now(); },
        NotesScreen::NotePageFactory());
    screen->resize(900, 640);
    screen->show();
    NotesListColumn* list = screen->list();
    EXPECT_EQ(list->rows().size(), 1);
    ASSERT_TRUE(list->leftOutNotice());
    // The notice's text is taken from the first label found inside it.
    const QLabel* said = list->leftOutNotice()->findChild<QLabel*>();
    ASSERT_TRUE(said);
    // One arg() call fills all three places, since it replaces each occurrence of the
    // lowest-numbered marker.
    EXPECT_EQ(said->text(),
              QStringLiteral("One meeting is not listed. Could not use the program's folders: "
                             "another user could change “%1”: it belongs to nobody. Rename it out "
                             "of the way (mv -T %1 %1.nobody); as it belongs to nobody, the "
                             "administrator may have to remove it.")
                  .arg(folder));
    // The text contains a command, so the user must be able to select and copy it.
    EXPECT_TRUE(said->textInteractionFlags() & Qt::TextSelectableByMouse);
    writeSnapshot(screen.get(), QStringLiteral("notes-list-left-out"));

    // The command as shown, then the page opened again.
    ASSERT_EQ(::rename(QFile::encodeName(folder).constData(),
                       QFile::encodeName(folder + QStringLiteral(".nobody")).constData()),
              0);
    // The new screen is built before the old one is destroyed by the assignment. `list` pointed
    // into the old one, so the checks below go through screen->list() again.
    screen = std::make_unique<NotesScreen>(
        notes, NotesActions::live(notes, [] {}), [] { return Timestamp::now(); },
        NotesScreen::NotePageFactory());
    screen->show();
    // The test doesn't call load() a second time; opening the page has to bring the fresh reading
    // that drops the notice.
    ASSERT_TRUE(waitUntil([&] { return !screen->list()->leftOutNotice(); }));
    // Still one row: the renamed folder is neither listed as a note nor reported again.
    EXPECT_EQ(screen->list()->rows().size(), 1);
}

// A note given to another account, or opened to a shared group, while it is listed, or put
// behind the user's own link to another account's folder, drops out when the page opens again,
// said above the list with what mends it. The command, run as shown, mends it: the next opening
// says nothing, and lists the note again where it is the user's.
TEST(NotesScreen, ANoteGivenAwayWhileListedDropsOutWhenThePageOpensAgain)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another account";
    const auto encoded = [](const QString& path) { return QFile::encodeName(path); };
    // Holds the folder that the link case moves out of the store; the cases share it, so each one
    // clears it at its end.
    QTemporaryDir elsewhere;
    const struct
    {
        const char* name;
        // Returns void because gtest's ASSERT macros need that inside a function.
        std::function<void(const QString& folder)> giveAway;
        QString said; // "%1" the note's folder, "%2" the other folder
        // How the wanted command begins, used to find it in the notice's text.
        const char* command;
        // Two where the command gives the note back, one where it only moves the folder or link
        // out of the way.
        qsizetype rowsAfter;
    } cases[] = {
        {"given to another account",
         [&](const QString& folder) {
             ASSERT_EQ(::chown(encoded(folder).constData(), 65534, 65534), 0);
         },
         QStringLiteral("another user could change “%1”: it belongs to nobody. Rename it out of "
                        "the way (mv -T %1 %1.nobody); as it belongs to nobody, the administrator "
                        "may have to remove it."),
         "mv -T ", 1},
        {"opened to a shared group",
         [&](const QString& folder) {
             // uid_t(-1) leaves the owner as it is, so only the group changes. Mode 0775 then lets
             // that group write; `chmod go-w` turns it into 0755, and the note is listed again.
             ASSERT_EQ(::chown(encoded(folder).constData(), uid_t(-1), 65534), 0);
             ASSERT_EQ(::chmod(encoded(folder).constData(), 0775), 0);
         },
         QStringLiteral("another user could change “%1”: the group “nogroup” may write to it "
                        "(mode 0775). Take their write access away (chmod go-w %1)."),
         "chmod go-w ", 2},
        {"behind the user's link to another account's folder",
         [&](const QString& folder) {
             // The folder moves away and a link takes its old path, so the store meets a link of
             // the user's that leads to a folder of someone else's. `rm` removes just the link,
             // hence one row afterwards.
             const QString theirs = elsewhere.filePath("nob");
             ASSERT_TRUE(QDir().rename(folder, theirs));
             ASSERT_EQ(::chown(encoded(theirs).constData(), 65534, 65534), 0);
             ASSERT_TRUE(QFile::link(theirs, folder));
         },
         QStringLiteral("“%1” is a link to “%2”: it belongs to nobody. Remove the link (rm %1)."),
         "rm ", 1},
    };
    // A controller of its own for each case, so no folder or notice carries over from the one
    // before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Controller controller(true);
        NotesModel& notes = *controller.model;
        const Note given = readyNote(QStringLiteral("Given away"));
        ASSERT_TRUE(loadedWith(controller, {readyNote(QStringLiteral("Planning")), given}));
        // Opens the page anew on the same model, as a user coming back to it would.
        const auto open = [&] {
            auto screen = std::make_unique<NotesScreen>(
                notes, NotesActions::live(notes, [] {}), [] { return Timestamp::now(); },
                NotesScreen::NotePageFactory());
            screen->show();
            return screen;
        };
        auto screen = open();
        // The baseline: both notes are listed and nothing is said, so the later notice can only
        // come from giveAway.
        EXPECT_EQ(screen->list()->rows().size(), 2);
        EXPECT_FALSE(screen->list()->leftOutNotice());

        const QString folder = controller.folder.filePath(Json::uuidText(given.id));
        c.giveAway(folder);
        screen = open();
        ASSERT_TRUE(waitUntil([&] { return screen->list()->leftOutNotice() != nullptr; }));
        EXPECT_EQ(screen->list()->rows().size(), 1);
        EXPECT_FALSE(screen->list()->row(given.id));
        const QLabel* said = screen->list()->leftOutNotice()->findChild<QLabel*>();
        ASSERT_TRUE(said);
        // replace() works on a copy, as the case is const, and does nothing where the text has no
        // "%2".
        EXPECT_EQ(said->text(),
                  QStringLiteral("One meeting is not listed. Could not use the program's "
                                 "folders: ") +
                      QString(c.said)
                          .replace(QStringLiteral("%1"), folder)
                          .replace(QStringLiteral("%2"), elsewhere.filePath("nob")));

        // Runs the command exactly as the notice shows it, so wrong quoting or a wrong path in the
        // text fails the test.
        ASSERT_EQ(FileChecks::runByBash(FileChecks::commandIn(said->text(), c.command)), 0);
        screen = open();
        ASSERT_TRUE(waitUntil([&] { return !screen->list()->leftOutNotice(); }));
        EXPECT_EQ(screen->list()->rows().size(), c.rowsAfter);
        // The moved folder outlives its link and is removed here; in the other cases there is
        // nothing at this path.
        QDir(elsewhere.filePath("nob")).removeRecursively();
    }
}

} // namespace
