/*
 * Tests the page of a single note: its banner, title, menus, tabs, dialogs and sheets. The
 * DetailView fixture builds the page from a fixed snapshot and hands it actions that only record
 * their names, so a click can be checked by what it asked for while the page itself stays as it
 * was. The last two tests instead connect the page to a live model, where a change travels through
 * the model and comes back to the page. Work that finishes later, such as the summary's groups or
 * a closing dialog, is waited for with waitUntil before it is checked or pictured.
 */
#include "desktop/DesktopFakes.h"
#include "pages/notes/AskRecordingView.h"
#include "pages/notes/NoteDetailView.h"
#include "pages/notes/NoteHighlightsTab.h"
#include "pages/notes/NotePageFixture.h"
#include "pages/notes/NoteSummaryTab.h"
#include "pages/notes/NoteTranscriptTab.h"
#include "pages/notes/NotesFixture.h"
#include "pages/notes/NotesScreen.h"
#include "pages/notes/PlayerBar.h"
#include "pages/notes/SpeakerNamesSheet.h"
#include "pages/notes/TranscriptEditSheet.h"
#include "support/Wait.h"
#include "support/WidgetSnapshots.h"
#include "ui/Placeholders.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <string_view>

using namespace NotePageTest;

namespace {

// Holds one page at a time together with everything it reports to. The recorded calls, chosen
// files and tab requests live in the fixture and not in the page, so they add up over several
// show() calls unless a test clears them.
struct DetailView : ::testing::Test
{
    RecordedActions recorded;
    PlayerFixture audio;
    QStringList chosenFiles;
    QTemporaryDir home;
    // Declared after the player and the temporary home, so the page is destroyed before the things
    // it uses.
    std::unique_ptr<NoteDetailView> view;
    QList<NoteTab> tabWrites;
    int backs = 0;

    // Replaces the page with a new one for the given note. Pointers taken from the earlier page,
    // such as its title, tabs or sheets, are dead after this call.
    NoteDetailView* show(const Note& note, NoteTab tab = NoteTab::summary, bool working = false,
                         std::optional<QString> toast = std::nullopt,
                         std::vector<NoteQuestion> questions = {})
    {
        // The old page goes before the new one is built, so two pages never share the player.
        view.reset();
        // The page's current time is set to one hour after the note was created, which keeps texts
        // and pictures the same on every run.
        NoteDetailView::Snapshot snapshot{
            note, tab, working, toast, note.createdAt.addSeconds(3'600), std::move(questions)};
        NoteDetailView::Services services;
        services.player = audio.player.get();
        services.documentsFolder = home.filePath(QStringLiteral("Documents"));
        services.homeFolder = home.path();
        // Stands in for the file dialog: it notes the suggested path and accepts it unchanged.
        services.chooseFile = [this](QWidget*, const QString& suggested) {
            chosenFiles << suggested;
            return suggested;
        };
        view = std::make_unique<NoteDetailView>(
            std::move(snapshot), recorded.actions(), std::move(services), [this] { ++backs; },
            [this](NoteTab t) { tabWrites << t; });
        view->resize(820, 700);
        view->show();
        return view.get();
    }

    // Texts of the menu's items as "title" or "title (off)", separators as "-".
    static QStringList items(QMenu& menu)
    {
        QStringList result;
        for (QAction* action : menu.actions())
            result << (action->isSeparator()
                           ? QStringLiteral("-")
                           : action->text() + (action->isEnabled() ? "" : " (off)"));
        return result;
    }

    // The summary as the page shows it a moment after it opens: the question box and the
    // takeaway groups come once the note's groups are worked out off the main thread.
    bool summaryShown() const
    {
        // Returns false while another tab is open, so it can be polled at any time. It needs both
        // headings, so waiting for it on a note that lacks action items or decisions would run
        // out.
        NoteSummaryTab* tab = view->summaryTab();
        if (!tab || !tab->askView() || !tab->askView()->isVisibleTo(view.get()))
            return false;
        const QStringList texts = shownTexts(tab);
        return texts.contains(QStringLiteral("ACTION ITEMS")) &&
               texts.contains(QStringLiteral("DECISIONS"));
    }

    // Gives the banner as one line, labels first and then the buttons in brackets, whatever their
    // places on screen: "The service could not be reached. [Retry]". No banner gives an empty
    // string.
    QString bannerText() const
    {
        if (!view->banner())
            return QString();
        QStringList texts;
        for (QLabel* label : view->banner()->findChildren<QLabel*>())
            texts << label->text();
        for (QAbstractButton* button : view->banner()->findChildren<QAbstractButton*>())
            texts << "[" + button->text() + "]";
        return texts.join(' ');
    }
};

TEST_F(DetailView, StatusBanner)
{
    struct Case
    {
        // Null for the cases that are checked by text only and get no picture.
        const char* picture;
        NoteState state;
        QString message;
        bool stale;
        bool working;
        int sections;
        int done;
        QString banner;
    };
    const QString unfinished = "This note isn’t finished. Your recording is kept on this computer.";
    const QString staleText =
        "The transcript has changed. This summary is from the previous version.";
    // The cases also fix which reason wins when several hold. A message comes before a stale
    // summary, as the first one has both, and an unfinished note keeps its Retry button even while
    // work is going on.
    const Case cases[] = {
        {"note-banner-retry", NoteState::ready, "The service could not be reached.", true, false, 0,
         0, "The service could not be reached. [Retry]"},
        {"note-banner-finish", NoteState::interrupted, "", false, false, 0, 0,
         unfinished + " [Finish transcript]"},
        {nullptr, NoteState::retry, "", false, true, 0, 0, unfinished + " [Retry]"},
        {"note-banner-parts", NoteState::finishing, "", false, false, 5, 3,
         "Writing the transcript… 3 of 5 parts"},
        {nullptr, NoteState::ready, "", false, true, 2, 2, "Finishing…"},
        {"note-banner-stale", NoteState::ready, "", true, false, 0, 0,
         staleText + " [Refresh summary]"},
        {nullptr, NoteState::ready, "", false, false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        Note note = readyNote();
        note.state = c.state;
        note.message = c.message;
        note.summaryNeedsRefresh = c.stale;
        for (int i = 0; i < c.sections; ++i) {
            NoteSection section;
            // The first sections are the finished ones: with 5 sections and 3 done, numbers 0 to 2
            // are marked, which reads "3 of 5 parts".
            section.done = i < c.done;
            note.sections.push_back(section);
        }
        show(note, NoteTab::summary, c.working);
        EXPECT_EQ(bannerText(), c.banner) << c.picture;
        // The summary's groups are worked out off the main thread: the picture shows them.
        ASSERT_TRUE(waitUntil([&] { return view->summaryTab()->groupsPlaced(); })) << c.picture;
        if (c.picture)
            writeSnapshot(view.get(), c.picture);
    }
    // The banner's action names the note.
    Note retry = readyNote();
    retry.state = NoteState::retry;
    show(retry);
    view->banner()->findChild<QAbstractButton*>()->click();
    EXPECT_EQ(recorded.calls, QStringList{"retry"});

    Note summarised = readyNote();
    // The text depends on what the note already has: with a summary in place only the finishing is
    // left, without one the summary is still being written.
    EXPECT_EQ(NoteDetailView::progressText(summarised), QStringLiteral("Finishing…"));
    summarised.summary.reset();
    EXPECT_EQ(NoteDetailView::progressText(summarised), QStringLiteral("Writing the summary…"));
}

// A title of 120 characters wraps onto two lines and ends in "…" at the end of the second, at
// the default width and the smallest; a short one shows whole.
TEST_F(DetailView, ALongTitleShowsTwoWholeLines)
{
    Note note = readyNote();
    note.title = QStringLiteral("Quarterly planning with the design, sales and support teams about "
                                "the autumn release, its budget and the hiring plan for next year")
                     .left(120);
    // left() returns a shorter string unchanged, so this catches an edit that makes the text too
    // short to test the limit.
    ASSERT_EQ(note.title.size(), 120);
    for (const int width : {820, 560}) {
        show(note);
        view->resize(width, 700);
        QLabel* title = view->titleLabel();
        // The title gets its real width only once the layout has run; before that, the line breaks
        // would be measured against the wrong size.
        ASSERT_TRUE(waitUntil([&] { return title->width() < width; }));
        // Delivers the layout requests still waiting after the text changed, so that the height
        // checked below belongs to the final lines.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // The page breaks the title itself and puts the line ends into the label's text, so the
        // lines can be read back here.
        const QStringList lines = title->text().split('\n');
        EXPECT_LE(lines.size(), 2) << width;
        const QFontMetricsF metrics(title->font());
        for (const QString& line : lines)
            EXPECT_LE(metrics.horizontalAdvance(line), title->contentsRect().width() + 1) << width;
        EXPECT_GE(title->height(), int(metrics.lineSpacing() * lines.size())) << width;
        // Only the narrow page is certain to cut the title, so only there is the ellipsis
        // required.
        if (width == 560) {
            EXPECT_TRUE(lines.last().endsWith(QChar(0x2026))) << qPrintable(title->text());
        }
        // A screen reader gets the whole title, without the added line breaks or the ellipsis.
        EXPECT_EQ(title->accessibleName(), note.title);
        ASSERT_TRUE(waitUntil([&] { return view->summaryTab()->groupsPlaced(); }));
        writeSnapshot(view.get(), QStringLiteral("note-long-title-%1").arg(width));
    }
    note.title = QStringLiteral("Budget");
    show(note);
    EXPECT_EQ(view->titleLabel()->text(), QStringLiteral("Budget"));
}

TEST_F(DetailView, MenuByNoteKind)
{
    const QStringList all{"Rename",
                          "Copy follow-up email",
                          "Rename speakers…",
                          "Refresh summary",
                          "Copy transcript",
                          "Restore original transcript…",
                          "-",
                          "Remove audio…",
                          "Delete…"};
    struct Case
    {
        const char* what;
        std::function<void(Note&)> change;
        bool working;
        QStringList menu;
    };
    // An action that does not apply to this kind of note is left out, while one that is only
    // impossible now is listed but off. A room recording has no "Rename speakers…", and a note
    // without an original transcript has no "Restore original transcript…"; during processing,
    // both refresh and restore stay in the menu, switched off.
    const Case cases[] = {
        {"a call note with everything", [](Note& n) { n.originalTurns = n.turns; }, false, all},
        {"in person, never edited",
         [](Note& n) { n.source = NoteSource::room; },
         false,
         {"Rename", "Copy follow-up email", "Refresh summary", "Copy transcript", "-",
          "Remove audio…", "Delete…"}},
        {"processing",
         [](Note& n) { n.originalTurns = n.turns; },
         true,
         {"Rename", "Copy follow-up email", "Rename speakers…", "Refresh summary (off)",
          "Copy transcript", "Restore original transcript… (off)", "-", "Remove audio…",
          "Delete…"}},
        {"turns without summary points, audio removed",
         [](Note& n) {
             // Without a summary the follow-up email has nothing to copy, so it is off, while
             // refreshing stays on because the turns are there to summarise.
             n.summary.reset();
             n.audioRemoved = true;
         },
         false,
         {"Rename", "Copy follow-up email (off)", "Rename speakers…", "Refresh summary",
          "Copy transcript", "-", "Delete…"}},
        {"summary without turns, audio not written",
         [](Note& n) {
             n.turns.clear();
             n.audioFile.reset();
             // Set but empty differs from not set: the restore item is listed here, though off,
             // where a note with no original at all does not show it.
             n.originalTurns = std::vector<NoteTurn>{};
             n.state = NoteState::finishing;
         },
         false,
         {"Rename", "Copy follow-up email", "Rename speakers…", "Refresh summary (off)",
          "Copy transcript (off)", "Restore original transcript… (off)", "-", "Delete…"}},
    };
    for (const Case& c : cases) {
        Note note = readyNote();
        c.change(note);
        show(note, NoteTab::summary, c.working);
        std::unique_ptr<QMenu> menu = view->makeMenu();
        EXPECT_EQ(items(*menu), c.menu) << c.what;
        // The player follows the same rule as "Remove audio…": both need a file that has been
        // written and not removed since.
        EXPECT_EQ(view->playerBar()->isVisibleTo(view.get()),
                  note.audioFile.has_value() && !note.audioRemoved)
            << c.what;
        // The first case is the one with every item present and enabled, so it serves as the
        // picture.
        if (&c == &cases[0]) {
            menu->adjustSize();
            writeSnapshot(menu.get(), "note-menu");
        }
        menu.reset();
    }
}

TEST_F(DetailView, ToolbarFollowsTheTab)
{
    // The tab buttons are in the order summary, transcript, bookmarks, and are addressed by that
    // index below.
    Note note = readyNote();
    show(note, NoteTab::summary, false, QStringLiteral("Summary copied"));
    EXPECT_EQ(view->copyButton()->text(), QStringLiteral("Copy summary"));
    EXPECT_TRUE(view->toastLabel()->isVisibleTo(view.get()));
    // The label counts the note's bookmarks; with none, as further down, the number and its dot
    // are dropped.
    EXPECT_EQ(view->tabButtons()[2]->text(), QStringLiteral("Bookmarks · 2"));
    ASSERT_TRUE(waitUntil([&] { return summaryShown(); }));
    writeSnapshot(view.get(), "note-summary-tab");
    view->copyButton()->click();
    view->tabButtons()[1]->click();
    // The click asked for the transcript but changed nothing on the page, so the copy button would
    // still copy the summary.
    EXPECT_EQ(tabWrites, QList<NoteTab>{NoteTab::transcript});
    // A screen reader's action on a tab (its toggle) asks for it as a click does; each tab shows
    // the page's own tab until the page follows.
    QAccessibleInterface* bookmarks = QAccessible::queryAccessibleInterface(view->tabButtons()[2]);
    ASSERT_TRUE(bookmarks && bookmarks->actionInterface());
    // Uses whichever action the tab lists first. Without one the name would be empty, nothing
    // would happen, and the next check would fail.
    bookmarks->actionInterface()->doAction(bookmarks->actionInterface()->actionNames().value(0));
    EXPECT_EQ(tabWrites, (QList<NoteTab>{NoteTab::transcript, NoteTab::highlights}));
    EXPECT_TRUE(view->tabButtons()[0]->isChecked());
    EXPECT_FALSE(view->tabButtons()[2]->isChecked());

    show(note, NoteTab::transcript);
    EXPECT_EQ(view->copyButton()->text(), QStringLiteral("Copy transcript"));
    ASSERT_TRUE(view->transcriptTab());
    writeSnapshot(view.get(), "note-transcript-tab");
    view->copyButton()->click();
    // Both calls are here because the recorder outlives the page that show() replaced.
    EXPECT_EQ(recorded.calls, (QStringList{"copySummary", "copyTranscript"}));

    show(note, NoteTab::highlights);
    // Bookmarks have no copy of their own, so the button is hidden; without a summary, on the
    // summary tab, it is shown but disabled.
    EXPECT_FALSE(view->copyButton()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->shareButton()->isEnabled());
    ASSERT_TRUE(view->highlightsTab());
    writeSnapshot(view.get(), "note-bookmarks-tab");

    Note bare = readyNote();
    bare.summary.reset();
    bare.highlights.clear();
    show(bare);
    EXPECT_FALSE(view->copyButton()->isEnabled());
    // The turns alone are enough to share. Sharing goes off only once they are cleared as well.
    EXPECT_TRUE(view->shareButton()->isEnabled());
    EXPECT_EQ(view->tabButtons()[2]->text(), QStringLiteral("Bookmarks"));
    bare.turns.clear();
    show(bare);
    EXPECT_FALSE(view->shareButton()->isEnabled());
    view->backButton()->click();
    EXPECT_EQ(backs, 1);
    EXPECT_EQ(view->backButton()->accessibleName(), QStringLiteral("Back to meetings"));
}

TEST_F(DetailView, Confirmations)
{
    struct Case
    {
        NoteDetailView::Confirm which;
        const char* picture;
        QString title;
        QString button;
        QString message;
        QString call;
    };
    const Case cases[] = {
        {NoteDetailView::Confirm::deleteNote, "confirm-delete", "Delete this note?", "Delete note",
         "This removes the note, its transcript and its audio from this computer. It cannot be "
         "undone.",
         "deleteNote"},
        {NoteDetailView::Confirm::removeAudio, "confirm-remove-audio", "Remove the audio?",
         "Remove audio",
         "The transcript and summary stay. The recording is deleted from this computer and "
         "cannot be played again.",
         "removeAudio"},
        {NoteDetailView::Confirm::restore, "confirm-restore", "Restore the original transcript?",
         "Restore original",
         "This replaces your transcript edits with the original transcription. Refresh the "
         "summary afterward.",
         "restoreTranscript"},
    };
    for (const Case& c : cases) {
        show(readyNote());
        // The first round backs out and the second confirms on the same page, which also shows
        // that a cancelled dialog can be opened again.
        for (const bool confirm : {false, true}) {
            // Leaves only this round's calls, so that the empty list after Escape means that
            // backing out did nothing.
            recorded.calls.clear();
            view->confirm(c.which);
            QMessageBox* box = view->confirmation();
            ASSERT_TRUE(box);
            EXPECT_EQ(box->windowModality(), Qt::WindowModal);
            EXPECT_EQ(box->text(), c.title);
            EXPECT_EQ(box->informativeText(), c.message);
            // Found by its role, because the order of a message box's buttons differs between
            // platforms.
            QAbstractButton* destructive = nullptr;
            for (QAbstractButton* button : box->buttons())
                if (box->buttonRole(button) == QMessageBox::DestructiveRole)
                    destructive = button;
            ASSERT_TRUE(destructive);
            EXPECT_EQ(destructive->text(), c.button);
            if (confirm) {
                destructive->click();
                EXPECT_EQ(recorded.calls, QStringList{c.call});
            } else {
                // The picture has to be taken before Escape closes the box.
                writeSnapshot(box, c.picture);
                QTest::keyClick(box, Qt::Key_Escape);
                EXPECT_TRUE(recorded.calls.isEmpty());
            }
            // The closed box must be gone before the next round, or confirmation() could still
            // hand back the old one.
            EXPECT_TRUE(waitUntil([&] { return !view->confirmation(); }));
        }
    }
}

TEST_F(DetailView, RenameInPlace)
{
    Note note = readyNote();
    // A title the user never wrote is not offered for editing: the field starts empty with a
    // placeholder. Once titleEdited is set, the same title is filled in, as the second half shows.
    note.titleEdited = false;
    note.title = QStringLiteral("New recording");
    show(note);
    view->beginRename();
    EXPECT_TRUE(view->titleField()->text().isEmpty());
    EXPECT_EQ(view->titleField()->placeholderText(), QStringLiteral("Title"));
    // Waits for the focus as well as the summary, so that the keys below reach a field that is
    // ready and the picture shows the full page.
    ASSERT_TRUE(waitUntil([&] { return view->titleField()->hasFocus() && summaryShown(); }));
    writeSnapshot(view.get(), "note-rename-field");
    // Return with an empty field hands the empty title on.
    QTest::keyClick(view->titleField(), Qt::Key_Return);
    EXPECT_FALSE(view->editingTitle());
    EXPECT_EQ(recorded.calls, QStringList{"rename:"});

    note.titleEdited = true;
    // Sets up a new page, but recorded.calls keeps its "rename:" entry; the later check for
    // exactly one entry therefore shows that Escape renamed nothing.
    show(note);
    view->beginRename();
    EXPECT_EQ(view->titleField()->text(), QStringLiteral("New recording"));
    QTest::keyClicks(view->titleField(), QStringLiteral(" draft"));
    // Focus leaving neither commits nor cancels; "Rename" again starts over.
    view->backButton()->setFocus();
    EXPECT_TRUE(view->editingTitle());
    std::unique_ptr<QMenu> menu = view->makeMenu();
    // "Rename" is the first item in each menu. Triggering it during a rename throws away the typed
    // " draft" and fills in the note's title again.
    menu->actions().first()->trigger();
    EXPECT_EQ(view->titleField()->text(), QStringLiteral("New recording"));
    EXPECT_TRUE(waitUntil([&] { return view->titleField()->hasFocus(); }));
    QTest::keyClicks(view->titleField(), QStringLiteral("!"));
    QTest::keyClick(view->titleField(), Qt::Key_Escape);
    EXPECT_FALSE(view->editingTitle());
    EXPECT_EQ(view->titleLabel()->text(), QStringLiteral("New recording"));
    EXPECT_EQ(recorded.calls, QStringList{"rename:"});
    // A click on the title starts a rename, and so does its accessible action.
    QTest::mouseClick(view->titleLabel(), Qt::LeftButton);
    EXPECT_TRUE(view->editingTitle());
    QTest::keyClick(view->titleField(), Qt::Key_Escape);
    ASSERT_FALSE(view->editingTitle());
    QAccessibleInterface* title = QAccessible::queryAccessibleInterface(view->titleLabel());
    ASSERT_TRUE(title && title->actionInterface());
    EXPECT_EQ(title->text(QAccessible::Name), QStringLiteral("New recording"));
    // Runs the first action the title label lists, the way a screen reader would, and expects the
    // same result as the click above.
    title->actionInterface()->doAction(title->actionInterface()->actionNames().value(0));
    EXPECT_TRUE(view->editingTitle());
}

TEST_F(DetailView, ShareMenuAndSpeakerSheet)
{
    QTemporaryDir bin;
    // PATH belongs to the whole process. It points to an empty folder here, so that a mail helper
    // installed on the machine cannot add an item to the menu, and it is put back further down.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8());
    Note note = readyNote();
    note.title = QStringLiteral("Q3/Q4 plans");
    show(note);
    std::unique_ptr<QMenu> menu = view->makeShareMenu();
    EXPECT_EQ(items(*menu), (QStringList{"Copy as text", "Save as text file…"}));
    // The slash in the title would split the file name into a folder and a file, so it becomes a
    // hyphen: "Q3/Q4 plans" is saved as "Q3-Q4 plans.txt".
    const QString inDocuments = home.filePath(QStringLiteral("Documents/Q3-Q4 plans.txt"));
    // The folder is made after the menu, which shows that the suggested place is worked out when
    // the item is triggered and not when the menu is built.
    ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("Documents")));
    menu->actions()[0]->trigger();
    menu->actions()[1]->trigger();
    EXPECT_EQ(chosenFiles, QStringList{inDocuments});
    // The share actions may report after trigger() has returned, so the calls are counted until
    // both are in.
    EXPECT_TRUE(waitUntil([&] { return recorded.calls.size() == 2; }));
    EXPECT_EQ(recorded.calls, (QStringList{"copyShare", "saveShare:" + inDocuments}));
    // Without a Documents folder the dialog starts at home.
    ASSERT_TRUE(QDir(home.path()).rmdir(QStringLiteral("Documents")));
    menu->actions()[1]->trigger();
    EXPECT_EQ(chosenFiles.last(), home.filePath(QStringLiteral("Q3-Q4 plans.txt")));
    EXPECT_TRUE(waitUntil([&] { return recorded.calls.size() == 3; }));
    // An empty file is enough: it only has to be found on PATH and be executable, because the
    // recorded action never runs it.
    QFile mailer(bin.filePath(QStringLiteral("xdg-email")));
    ASSERT_TRUE(mailer.open(QIODevice::WriteOnly));
    mailer.close();
    mailer.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // A new menu is made so that the helper is looked for again; it now has a third item for
    // email.
    menu = view->makeShareMenu();
    ASSERT_EQ(items(*menu).size(), 3);
    menu->actions()[2]->trigger();
    EXPECT_TRUE(waitUntil([&] { return recorded.calls.size() == 4; }));
    EXPECT_EQ(recorded.calls.last(), QStringLiteral("emailShare"));
    qputenv("PATH", path);
    // The menu goes before show() destroys the page that made it.
    menu.reset();

    recorded.calls.clear();
    // Only the other speaker has a name, so one field starts empty and the other filled. Saving
    // hands on both, including the one left unchanged.
    note.speakerNames[Note::themSpeaker] = QStringLiteral("Maria");
    show(note);
    view->renameSpeakers();
    SpeakerNamesSheet* sheet = view->speakerSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->youField()->text().isEmpty());
    EXPECT_EQ(sheet->themField()->text(), QStringLiteral("Maria"));
    sheet->youField()->setText(QStringLiteral("Ann"));
    sheet->saveButton()->click();
    EXPECT_EQ(recorded.calls, QStringList{"setSpeakerNames:Ann|Maria"});
    EXPECT_TRUE(waitUntil([&] { return !view->speakerSheet(); }));
}

// The page over a live controller and a temporary store: its snapshot follows the controller.
TEST(DetailViewOverController, FollowsTheControllerAndRefusesAStaleEdit)
{
    NotesFixture::Controller controller(true);
    Note note = readyNote();
    note.audioFile.reset();
    controller.store->create(note);
    NotesModel& model = *controller.model;
    // Loading is a coroutine that finishes in the event loop. The note can be selected only after
    // that, once the model knows it.
    bool loaded = false;
    QCoro::connect(model.load(), &model, [&] { loaded = true; });
    ASSERT_TRUE(waitUntil([&] { return loaded; }));
    model.select(note.id);
    const NotesActions actions = NotesActions::live(model, [] {});
    std::unique_ptr<NoteDetailView> page(
        NoteDetailView::follow(model, note.id, actions, nullptr, {}));
    ASSERT_TRUE(page);
    page->show();
    page->beginRename();
    page->titleField()->setText(QStringLiteral("Budget review"));
    // The new title reaches the label by way of the action, the model and the page's next
    // snapshot, hence the wait instead of a direct check.
    QTest::keyClick(page->titleField(), Qt::Key_Return);
    EXPECT_TRUE(
        waitUntil([&] { return page->titleLabel()->text() == QStringLiteral("Budget review"); }));

    page->tabButtons()[1]->click();
    // Unlike in the fixture, the tab really changes here, because the page is connected to a model
    // that takes the request and answers it.
    ASSERT_TRUE(waitUntil([&] { return page->transcriptTab() != nullptr; }));
    NoteTranscriptTab* tab = page->transcriptTab();
    tab->beginEdit(1);
    TranscriptEditSheet* sheet = tab->editSheet();
    ASSERT_TRUE(sheet);
    // The passages are replaced underneath while the sheet is open.
    std::optional<Note> replaced = controller.store->update(note.id, [](Note& n) {
        n.turns.insert(n.turns.begin(), turn(Note::youSpeaker, 0, QStringLiteral("Hello.")));
    });
    ASSERT_TRUE(replaced);
    sheet->textEditor()->setPlainText(QStringLiteral("Edited text."));
    sheet->save();
    // The edit is refused with a message and the sheet stays open, so the typed text is not lost.
    ASSERT_TRUE(waitUntil([&] { return sheet->problem().has_value(); }));
    EXPECT_EQ(tab->editSheet(), sheet);
}

// The page's menus belong to the page and hold no loop of their own: the note going while one is
// open deletes the page under it, and the menu goes with the page.
TEST(DetailViewOverController, AMenuOpenWhileItsNoteGoesGoesWithThePage)
{
    NotesFixture::Controller controller(false);
    NotesModel& notes = *controller.model;
    // The page factory is given its address; declared before the screen, it outlives every page
    // the screen makes.
    FakeClipboard clipboard;
    NotesScreen screen(
        notes, NotesActions::live(notes, [] {}), [] { return Timestamp::now(); },
        NoteDetailView::factory(&clipboard));
    screen.resize(1000, 700);
    screen.show();
    for (const char* which : {"more actions", "share"}) {
        const Note note = readyNote();
        // Puts the note into the model and selects it, which makes the screen build its page at
        // once; the empty state set below removes both again.
        notes.setPreviewState({note}, note.id, std::nullopt, std::nullopt, {});
        auto* page = qobject_cast<NoteDetailView*>(screen.notePage());
        ASSERT_TRUE(page) << which;
        // Becomes null by itself when the menu is deleted, which is how the last check sees the
        // menu go.
        QPointer<QMenu> open;
        bool updated = false;
        // Has to be set up before the click that opens the menu. It refers to this round's
        // variables, so the round waits until it has run.
        onceMenuOpens([&](QMenu* menu) {
            open = menu;
            // A sync removed the note.
            notes.setPreviewState({}, std::nullopt, std::nullopt, std::nullopt, {});
            updated = true;
        });
        // Compares the text; comparing the two pointers directly would not be reliable.
        QTest::mouseClick(which == std::string_view("share") ? page->shareButton()
                                                             : page->moreButton(),
                          Qt::LeftButton);
        EXPECT_TRUE(waitUntil([&] { return updated; })) << which;
        // The page must already be gone here, while its menu is given a moment more to follow.
        EXPECT_FALSE(screen.notePage()) << which;
        EXPECT_TRUE(waitUntil([&] { return !open; })) << which;
    }
}

} // namespace
