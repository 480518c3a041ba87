#include "desktop/DesktopFakes.h"
#include "pages/notes/NotePageFixture.h"
#include "pages/notes/NotePopover.h"
#include "pages/notes/NoteTranscriptTab.h"
#include "pages/notes/PassageList.h"
#include "pages/notes/TimeChip.h"
#include "pages/notes/TranscriptDrag.h"
#include "pages/notes/TurnView.h"
#include "support/PaintWatch.h"
#include "support/Wait.h"
#include "support/WidgetSnapshots.h"
#include "ui/PageFrame.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

using namespace NotePageTest;

namespace {

struct TranscriptTab : ::testing::Test
{
    RecordedActions recorded;
    FakeClipboard clipboard;
    std::vector<qint64> plays;
    QWidget window;
    NoteTranscriptTab* tab = nullptr;

    NoteTranscriptTab* show(const Note& note, bool isWorking = false)
    {
        delete window.layout();
        delete tab;
        tab = new NoteTranscriptTab(note, isWorking, recorded.actions(), &clipboard,
                                    [this](qint64 ms) { plays.push_back(ms); });
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(40 - NoteTranscriptTab::passageOutset, 0,
                                   40 - NoteTranscriptTab::passageOutset, 0);
        layout->addWidget(tab);
        window.setFixedWidth(700);
        paintOnCanvas(&window);
        window.show();
        window.adjustSize();
        return tab;
    }

    QStringList visibleTexts() const { return shownTexts(tab); }

    QPoint inText(qsizetype index, const QString& before) const
    {
        return passagePoint(tab, index, before, &window);
    }

    std::vector<TurnView::Emphasis> emphases(const Note& note) const
    {
        std::vector<TurnView::Emphasis> result;
        for (qsizetype i = 0; i < qsizetype(note.turns.size()); ++i)
            if (TurnView* view = tab->passages()->turnAt(i))
                result.push_back(view->content().emphasis);
        return result;
    }
};

TEST_F(TranscriptTab, AnEmptyTranscriptSaysWhyAndShowsNothingElse)
{
    const std::pair<NoteState, QString> cases[] = {
        {NoteState::recording, "The transcript is being written."},
        {NoteState::finishing, "The transcript is being written."},
        {NoteState::retry,
         "The transcript isn’t written yet. Your recording is kept on this computer."},
        {NoteState::interrupted,
         "The transcript isn’t written yet. Your recording is kept on this computer."},
        {NoteState::ready, "Nothing was said in this recording."}};
    for (const auto& [state, text] : cases) {
        Note note = readyNote();
        note.turns.clear();
        note.originalTurns = std::vector<NoteTurn>{};
        note.state = state;
        show(note);
        EXPECT_EQ(visibleTexts(), QStringList{text}) << rawValue(state).toStdString();
        EXPECT_FALSE(tab->findField()->isVisibleTo(tab));
        writeSnapshot(&window, "transcript-empty-" + rawValue(state));
    }
}

// The same tab follows a note without passages through its states.
TEST_F(TranscriptTab, TheEmptyTextFollowsTheNotesState)
{
    Note note = readyNote();
    note.turns.clear();
    note.state = NoteState::finishing;
    show(note);
    ASSERT_EQ(visibleTexts(), QStringList{"The transcript is being written."});
    const std::pair<NoteState, QString> steps[] = {
        {NoteState::retry,
         "The transcript isn’t written yet. Your recording is kept on this computer."},
        {NoteState::ready, "Nothing was said in this recording."}};
    for (const auto& [state, text] : steps) {
        note.state = state;
        tab->setNote(note, false);
        // A new part of a shown tab shows itself at the next turn of the event loop.
        EXPECT_TRUE(waitUntil([&] { return visibleTexts() == QStringList{text}; }))
            << rawValue(state).toStdString() << ": " << visibleTexts().join('|').toStdString();
    }
    writeSnapshot(&window, "transcript-empty-after-finishing");
}

// A drag selects from one passage into others. A copy within one passage gives the text alone;
// over several, each passage's part with its speaker and time, as the transcript's copy writes
// them. Select All takes the passages the find text lets through.
TEST_F(TranscriptTab, ASelectionRunsOverPassagesAndCopiesThemWithSpeakerAndTime)
{
    const Note note = readyNote();
    show(note);
    QApplication::setActiveWindow(&window);
    QWindow* handle = window.windowHandle();
    const auto copied = [&] {
        QGuiApplication::clipboard()->clear();
        QTest::keySequence(handle, QKeySequence::Copy);
        return QGuiApplication::clipboard()->text().toStdString();
    };
    struct Case
    {
        const char* what;
        qsizetype from;
        QString fromAfter;
        qsizetype to;
        QString toAfter;
        QString copied;
    };
    const Case cases[] = {
        {"within one passage", 1, "", 1, "Thanks. We", "Thanks. We"},
        {"into the next", 1, "", 2, "Then the",
         "[0:08] You: Thanks. We ship the release on Friday, after review.\n"
         "[0:12] Computer audio: Then the"},
        {"upward over three", 3, "I will", 1, "Thanks. ",
         "[0:08] You: We ship the release on Friday, after review.\n"
         "[0:12] Computer audio: Then the budget needs a look.\n"
         "[0:30] You: I will"},
    };
    for (const Case& c : cases) {
        const QPoint from = inText(c.from, c.fromAfter);
        const QPoint to = inText(c.to, c.toAfter);
        QTest::mousePress(handle, Qt::LeftButton, {}, from);
        QTest::mouseMove(handle, (from + to) / 2);
        QTest::mouseMove(handle, to);
        QTest::mouseRelease(handle, Qt::LeftButton, {}, to);
        EXPECT_EQ(copied(), c.copied.toStdString()) << c.what;
    }
    writeSnapshot(&window, QStringLiteral("transcript-selection"));

    QTest::keySequence(handle, QKeySequence::SelectAll);
    EXPECT_EQ(copied(), "[0:02] Computer audio: Hi, I'm Maria from sales.\n"
                        "[0:08] You: Thanks. We ship the release on Friday, after review.\n"
                        "[0:12] Computer audio: Then the budget needs a look.\n"
                        "[0:30] You: I will write it up.");
    // The keyboard moves the selection's end, over a passage's edge too.
    QTest::keySequence(handle, QKeySequence::SelectPreviousWord);
    QTest::keySequence(handle, QKeySequence::SelectPreviousWord);
    EXPECT_TRUE(copied().ends_with("\n[0:30] You: I will write it"));
    QTest::keySequence(handle, QKeySequence::SelectStartOfLine);
    QTest::keySequence(handle, QKeySequence::SelectPreviousChar);
    EXPECT_TRUE(copied().ends_with("[0:12] Computer audio: Then the budget needs a look."));

    tab->findField()->setText(QStringLiteral("the"));
    ASSERT_EQ(tab->shownTurns(), (std::vector<qsizetype>{1, 2}));
    QTest::mouseClick(handle, Qt::LeftButton, {}, inText(1, "Thanks"));
    QTest::keySequence(handle, QKeySequence::SelectAll);
    EXPECT_EQ(copied(), "[0:08] You: Thanks. We ship the release on Friday, after review.\n"
                        "[0:12] Computer audio: Then the budget needs a look.");
}

// The passage menu belongs to the tab, not to the passage's button: a new snapshot builds every
// passage again while it is open, and the menu stays and acts on the passage it was opened for.
// The tab going takes the menu along.
TEST_F(TranscriptTab, ThePassageMenuOutlivesAnUpdateWhileItIsOpen)
{
    const Note note = readyNote();
    const auto menuButton = [&] {
        for (auto* button : tab->findChildren<QAbstractButton*>())
            if (button->accessibleName() == QStringLiteral("Actions for passage at 0:12"))
                return button;
        return static_cast<QAbstractButton*>(nullptr);
    };
    // Opens the third passage's menu and delivers `update` while it is open.
    const auto openThenUpdate = [&](const std::function<void()>& update) {
        QPointer<QMenu> open;
        bool updated = false;
        onceMenuOpens([&](QMenu* menu) {
            open = menu;
            update();
            updated = true;
        });
        QTest::mouseClick(menuButton(), Qt::LeftButton);
        EXPECT_TRUE(waitUntil([&] { return updated; }));
        return open;
    };
    const auto choose = [](QMenu* menu, const QString& item) {
        QAction* action = menuItem(menu, item);
        ASSERT_TRUE(action) << item.toStdString();
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    };

    // A speaker renamed: the passages are built again, the passage is the same.
    show(note);
    Note renamed = note;
    renamed.speakerNames[Note::themSpeaker] = QStringLiteral("Maria");
    QPointer<QMenu> menu = openThenUpdate([&] { tab->setNote(renamed, false); });
    ASSERT_TRUE(menu && menu->isVisible());
    choose(menu, QStringLiteral("Edit text or speaker…"));
    EXPECT_TRUE(waitUntil([&] { return !menu; })) << "the menu stays after its choice";
    ASSERT_TRUE(tab->editing());
    EXPECT_EQ(tab->editing()->index, 2);
    EXPECT_EQ(tab->editSheet()->nameField()->text(), QStringLiteral("Maria"));

    // A finishing pass rewrote the passage: nothing to edit, the copy is what was shown.
    show(note);
    Note rewritten = note;
    rewritten.turns[2].text = QStringLiteral("Then the budget needs another look.");
    menu = openThenUpdate([&] { tab->setNote(rewritten, false); });
    ASSERT_TRUE(menu);
    menuItem(menu, QStringLiteral("Edit text or speaker…"))->trigger();
    EXPECT_FALSE(tab->editSheet());
    choose(menu, QStringLiteral("Copy passage"));
    ASSERT_FALSE(clipboard.content.formats.isEmpty());
    EXPECT_EQ(clipboard.content.formats.first().second, note.turns[2].text.toUtf8());

    // The page shows another tab: this one goes, and its menu with it.
    show(note);
    menu = openThenUpdate([&] { delete tab; });
    tab = nullptr;
    EXPECT_TRUE(waitUntil([&] { return !menu; }));
}

TEST_F(TranscriptTab, FindFiltersByTextAndSpeakerAndCountsResults)
{
    Note note = readyNote();
    note.speakerNames[Note::youSpeaker] = QStringLiteral("Ann Lee");
    show(note);
    EXPECT_FALSE(tab->countLabel()->isVisibleTo(tab));
    struct Case
    {
        QString typed;
        std::vector<qsizetype> shown;
        QString count;
        const char* picture;
    };
    const Case cases[] = {
        {"   ", {0, 1, 2, 3}, "4 results", "transcript-find-many"},
        {"BUDGET", {2}, "1 result", "transcript-find-one"},
        {"computer", {0, 2}, "2 results", nullptr},
        {"ann", {1, 3}, "2 results", nullptr},
        {"zebra", {}, "0 results", "transcript-find-none"},
    };
    for (const Case& c : cases) {
        tab->findField()->setText(c.typed);
        EXPECT_EQ(tab->shownTurns(), c.shown) << c.typed.toStdString();
        EXPECT_EQ(tab->countLabel()->text(), c.count);
        EXPECT_TRUE(tab->countLabel()->isVisibleTo(tab));
        EXPECT_TRUE(tab->clearButton()->isVisibleTo(tab));
        EXPECT_EQ(visibleTexts().contains("No matching passages."), c.shown.empty());
        EXPECT_EQ(tab->passages()->shownCount(), qsizetype(c.shown.size()));
        if (c.picture)
            writeSnapshot(&window, c.picture);
    }
    QTest::mouseClick(tab->clearButton(), Qt::LeftButton);
    EXPECT_TRUE(tab->findField()->text().isEmpty());
    EXPECT_EQ(tab->shownTurns().size(), 4u);
    EXPECT_FALSE(tab->countLabel()->isVisibleTo(tab));
}

TEST_F(TranscriptTab, PlayingIndexFollowsOnlyThisNotesAudio)
{
    const Note note = readyNote(); // passages at 2 s, 8 s, 12 s and 30 s
    PlayerSnapshot player{note.id, true, true, 0, 60'000};
    struct Case
    {
        const char* what;
        std::optional<QUuid> noteID;
        bool hasAudio;
        bool playing;
        qint64 position;
        std::optional<qsizetype> index;
    };
    const Case cases[] = {
        {"another note", QUuid::createUuid(), true, true, 12'000, std::nullopt},
        {"nothing loaded", std::nullopt, false, false, 12'000, std::nullopt},
        {"no audio", note.id, false, true, 12'000, std::nullopt},
        {"before the first passage", note.id, true, true, 1'000, std::nullopt},
        {"paused at the start", note.id, true, false, 0, std::nullopt},
        {"paused inside", note.id, true, false, 12'000, 2},
        {"at a start", note.id, true, true, 8'000, 1},
        {"in a gap", note.id, true, true, 20'000, 2},
        {"after the last end", note.id, true, true, 59'000, 3},
    };
    for (const Case& c : cases) {
        player.noteID = c.noteID;
        player.hasAudio = c.hasAudio;
        player.isPlaying = c.playing;
        player.positionMs = c.position;
        EXPECT_EQ(NoteTranscriptTab::playingIndex(note, player), c.index) << c.what;
    }
}

TEST_F(TranscriptTab, TheRealPlayerMovesTheHighlightAndFilteredOutDimsAll)
{
    using E = TurnView::Emphasis;
    const Note note = readyNote();
    PlayerFixture audio;
    show(note);
    const auto follow = [&] {
        const NotePlayer& p = *audio.player;
        tab->setPlayback({p.noteID(), p.hasAudio(), p.isPlaying(), p.positionMs(), p.durationMs(),
                          p.speedLabel()});
    };
    follow();
    EXPECT_EQ(emphases(note), (std::vector<E>{E::normal, E::normal, E::normal, E::normal}));
    audio.load(note);
    audio.player->play(12'500);
    follow();
    EXPECT_EQ(emphases(note), (std::vector<E>{E::dimmed, E::dimmed, E::playing, E::dimmed}));
    writeSnapshot(&window, "transcript-playing");
    audio.player->toggle(); // paused past 0: the passage stays highlighted
    follow();
    EXPECT_EQ(emphases(note)[2], E::playing);
    tab->findField()->setText(QStringLiteral("Friday"));
    EXPECT_EQ(emphases(note), (std::vector<E>{E::dimmed}));
}

TEST_F(TranscriptTab, PassageMenuActions)
{
    Note note = readyNote();
    show(note);
    EXPECT_TRUE(tab->canEdit());
    tab->bookmarkPassage(2);
    tab->copyPassage(1);
    EXPECT_EQ(recorded.calls, QStringList{"bookmark:12000"});
    ASSERT_FALSE(clipboard.content.formats.isEmpty());
    EXPECT_EQ(clipboard.content.formats.first().second, note.turns[1].text.toUtf8());
    EXPECT_TRUE(visibleTexts().filter("copied").isEmpty());

    const std::pair<const char*, std::function<void(Note&, bool&)>> refusals[] = {
        {"processing", [](Note&, bool& working) { working = true; }},
        {"transcript not final", [](Note& n, bool&) { n.turnsFinal = false; }},
        {"finishing", [](Note& n, bool&) { n.state = NoteState::finishing; }},
        {"retry", [](Note& n, bool&) { n.state = NoteState::retry; }},
    };
    for (const auto& [what, change] : refusals) {
        Note changed = readyNote();
        bool working = false;
        change(changed, working);
        show(changed, working);
        EXPECT_FALSE(tab->canEdit()) << what;
        tab->beginEdit(0);
        EXPECT_FALSE(tab->editSheet()) << what;
    }
    // The menu button names its passage's time.
    Note late = readyNote();
    late.turns[0].startMs = 65'000;
    show(late);
    QStringList names;
    for (auto* button : tab->findChildren<QAbstractButton*>())
        names << button->accessibleName();
    EXPECT_TRUE(names.contains("Actions for passage at 1:05"));
}

TEST_F(TranscriptTab, EditSheetClosesOnlyWhenTheEditIsStored)
{
    Note note = readyNote();
    show(note);
    tab->beginEdit(1);
    ASSERT_TRUE(tab->editSheet());
    ASSERT_TRUE(tab->editing());
    EXPECT_EQ(tab->editing()->index, 1);
    EXPECT_EQ(tab->editing()->turn, note.turns[1]);
    TranscriptEditSheet* sheet = tab->editSheet();
    EXPECT_EQ(sheet->nameField()->text(), QStringLiteral("You"));
    sheet->textEditor()->setPlainText(QStringLiteral("We ship on Friday.\n\nAfter review."));
    recorded.editAccepted = false;
    sheet->save();
    ASSERT_TRUE(waitUntil([&] { return sheet->problem().has_value(); }));
    EXPECT_EQ(recorded.calls, QStringList{"editTurn:1:We ship on Friday.\n\nAfter review.|You"});
    EXPECT_EQ(tab->editSheet(), sheet);
    recorded.editAccepted = true;
    sheet->save();
    EXPECT_TRUE(waitUntil([&] { return !tab->editSheet(); }));
    EXPECT_FALSE(tab->editing());
}

TEST_F(TranscriptTab, SuggestionCardsOnlyForReadyCallNotes)
{
    Note note = readyNote();
    show(note);
    QStringList texts = visibleTexts();
    EXPECT_TRUE(texts.contains("“Hi, I'm Maria from sales.”")) << texts.join('|').toStdString();
    ThemedButton* use = nullptr;
    for (auto* button : tab->findChildren<ThemedButton*>())
        if (button->text() == QStringLiteral("Use Maria"))
            use = button;
    ASSERT_NE(use, nullptr);
    EXPECT_EQ(use->accessibleName(),
              QStringLiteral("Rename Computer audio to Maria in every passage"));
    writeSnapshot(&window, "transcript-suggestion");
    QTest::mouseClick(use, Qt::LeftButton);
    EXPECT_EQ(recorded.calls, QStringList{"accept:Maria"});

    for (const auto& [what, working, source, state] :
         {std::tuple{"working", true, NoteSource::call, NoteState::ready},
          std::tuple{"in person", false, NoteSource::room, NoteState::ready},
          std::tuple{"finishing", false, NoteSource::call, NoteState::finishing}}) {
        Note other = readyNote();
        other.source = source;
        other.state = state;
        show(other, working);
        EXPECT_TRUE(visibleTexts().filter("Maria from sales.”").isEmpty()) << what;
    }
}

TEST_F(TranscriptTab, EditedLineAndSpeakerLabelsPopover)
{
    Note note = readyNote();
    note.originalTurns = note.turns;
    note.source = NoteSource::room;
    note.turns[0].speaker = Note::roomSpeaker;
    note.audioRemoved = true;
    show(note);
    EXPECT_TRUE(
        visibleTexts().contains("Edited transcript · Split-paragraph times are approximate"));
    // A room passage has no name, only its chip; chips without audio do not play.
    for (TimeChip* chip : tab->findChildren<TimeChip*>()) {
        EXPECT_FALSE(chip->isPlayable());
        QTest::mouseClick(chip, Qt::LeftButton);
    }
    EXPECT_TRUE(plays.empty());
    writeSnapshot(&window, "transcript-edited");
    QTest::mouseClick(tab->detailsButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return tab->detailsPopover() != nullptr; }));
    NotePopover* popover = tab->detailsPopover();
    EXPECT_EQ(popover->width(), 340);
    EXPECT_EQ(popover->findChild<QLabel*>()->text(),
              NoteTranscriptTab::speakerLabelsText(NoteSource::room));
    EXPECT_TRUE(NoteTranscriptTab::speakerLabelsText(NoteSource::room)
                    .contains("separated on this computer."));
    writeSnapshot(popover, "transcript-speaker-labels");
    QTest::keyClick(popover, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !tab->detailsPopover(); }));
}

// A note of short passages on a tab in a scrolling area, shown.
struct LongTranscript
{
    explicit LongTranscript(int passages)
    {
        Note note = readyNote();
        note.turns.clear();
        for (int i = 0; i < passages; ++i)
            note.turns.push_back(turn(i % 2 ? Note::youSpeaker : Note::themSpeaker, i * 5'000,
                                      QStringLiteral("Passage %1 about the budget.").arg(i)));
        tab = new NoteTranscriptTab(note, false, recorded.actions(), &clipboard, {});
        scroll.setWidget(tab);
        scroll.setWidgetResizable(true);
        scroll.resize(700, 500);
        scroll.show();
        list = tab->passages();
    }

    RecordedActions recorded;
    FakeClipboard clipboard;
    QScrollArea scroll;
    NoteTranscriptTab* tab = nullptr;
    PassageList* list = nullptr;
};

TEST(TranscriptTabLongNote, FindKeepsTheBuiltRowsInTranscriptOrder)
{
    LongTranscript transcript(200);
    QScrollArea& scroll = transcript.scroll;
    NoteTranscriptTab* tab = transcript.tab;
    PassageList* list = transcript.list;
    ASSERT_TRUE(waitUntil([&] { return list->shownCount() > 0; }));
    EXPECT_LT(list->shownCount(), 200) << "rows out of view are built later";
    QWidget* first = list->rowAt(0);

    // Passage 199 is built out of order while it alone matches, then waits for its turn.
    tab->findField()->setText(QStringLiteral("passage 199 "));
    ASSERT_NE(list->rowAt(199), nullptr);
    EXPECT_EQ(list->rowAt(0), nullptr);
    tab->findField()->clear();
    EXPECT_EQ(list->rowAt(0), first) << "the row was built again";
    EXPECT_EQ(list->rowAt(199), nullptr);

    const auto inOrder = [&] {
        for (qsizetype i = 1; i < list->shownCount(); ++i)
            if (list->rowAt(i)->y() <= list->rowAt(i - 1)->y())
                return false;
        return true;
    };
    EXPECT_TRUE(inOrder());
    // Scrolled to the end, every passage is shown, the early-built one last.
    EXPECT_TRUE(waitUntil([&] {
        scroll.verticalScrollBar()->setValue(scroll.verticalScrollBar()->maximum());
        return list->shownCount() == 200;
    }));
    EXPECT_TRUE(inOrder());
    EXPECT_GT(list->rowAt(199)->y(), list->rowAt(198)->y());
}

// A long transcript's scroll bar stands for every passage from the first paint, and dragging it
// to the end shows the last passage. The rows up to it are built in slices: the window keeps
// painting while the view moves there.
TEST(TranscriptTabLongNote, TheScrollBarStandsForTheWholeNote)
{
    LongTranscript transcript(2'000);
    QScrollArea& scroll = transcript.scroll;
    PassageList* list = transcript.list;
    QScrollBar* bar = scroll.verticalScrollBar();
    // The window has painted once before the drag: its first paint is no turn of the drag.
    PaintWatch barPaints(bar);
    ASSERT_TRUE(waitUntil([&] { return barPaints.paints > 0; }));
    ASSERT_GT(list->shownCount(), 0);
    ASSERT_LT(list->shownCount(), 2'000);
    const int rowHeight = list->rowAt(0)->height();
    // Within a fifth of the whole note's height while most rows are still to be built.
    EXPECT_GT(bar->maximum(), 2'000 * rowHeight * 4 / 5) << "rows " << rowHeight << " high";

    const TranscriptDrag::Figures drag = TranscriptDrag::dragToTheEnd(scroll, *list, 2'000);
    EXPECT_TRUE(drag.lastShown) << "value " << bar->value() << " of " << bar->maximum();
    const qint64 longest = drag.longestOwnTurnMs;
    std::printf("dragged to the end of 2,000 passages: the last one shown in %lld ms, the longest "
                "turn of the event loop %lld ms (%lld ms of its own), at most %lld rows built at "
                "once\n",
                drag.shownMs, drag.longestTurnMs, longest,
                static_cast<long long>(drag.mostRowsAtOnce));
    RecordProperty("longest_turn_ms", int(drag.longestTurnMs));
    // The rows up to the end are built in slices of a few milliseconds, the window turning
    // between them (tens of rows in this build): built in one turn, each move's hundreds of
    // rows come at once.
    EXPECT_LT(drag.mostRowsAtOnce, 300);
    // The goal is 50 ms for the longest turn, taken on the Release build
    // (bench_transcript_drag). Here the turn is the thread's own, without its waits for a
    // processor, which only a loaded machine adds; the bound leaves room for this build, and
    // building in slices is checked above, by count. AddressSanitizer slows building a row
    // several times over.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(longest, 300);
#endif
    writeSnapshot(&scroll, QStringLiteral("transcript-long-end"));
}

} // namespace
