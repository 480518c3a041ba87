/*
 * Tests a note's bookmarks tab as a real widget: how rows are ordered and titled, when a bookmark
 * can be added, and how one is renamed in place. Each test builds a Note, hands it to show(), then
 * clicks or types and compares two logs: the actions the tab asked for and the times it asked to
 * play. The actions only log, so no click changes the test's Note; a changed Note or a different
 * one needs another show(), while setPlayback() updates the tab in place.
 */
#include "pages/notes/NoteHighlightsTab.h"
#include "pages/notes/NotePageFixture.h"
#include "pages/notes/TimeChip.h"
#include "support/WidgetSnapshots.h"
#include "ui/ClampedText.h"
#include "ui/PageFrame.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace NotePageTest;

namespace {

struct HighlightsTab : ::testing::Test
{
    RecordedActions recorded;
    std::vector<qint64> plays;
    // Declared after both logs, so it is destroyed before them, along with the tab, whose
    // callbacks point into them.
    QWidget window;
    NoteHighlightsTab* tab = nullptr;

    NoteHighlightsTab* show(const Note& note, const PlayerSnapshot& player = {})
    {
        // A widget refuses a second layout while it has one, so the old one goes first. Deleting a
        // layout leaves its widgets alive, hence the separate delete of the tab; on the first call
        // both are null.
        delete window.layout();
        delete tab;
        tab = new NoteHighlightsTab(note, recorded.actions(),
                                    [this](qint64 ms) { plays.push_back(ms); });
        tab->setPlayback(player);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(40, 6, 40, 24);
        layout->addWidget(tab);
        window.setFixedWidth(640);
        paintOnCanvas(&window);
        window.show();
        window.adjustSize();
        return tab;
    }

    // Hidden texts count too, in the order findChildren() meets them.
    QStringList titles() const
    {
        QStringList result;
        // Rows rebuilt just now are shown on the next turn of the event loop.
        for (auto* text : tab->findChildren<ClampedText*>())
            result << text->text();
        return result;
    }
};

TEST_F(HighlightsTab, RowsInTimeOrderWithTitles)
{
    Note note = readyNote();
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid();
    // Given out of order to show three rules: 1'000 moves to the front, the two at 5'000 keep the
    // order they were given in, and a blank label falls back to the time just as a null one does.
    note.highlights = {{a, 5'000, QStringLiteral("First five")},
                       {b, 1'000, QStringLiteral("   ")},
                       {c, 5'000, QStringLiteral("Second five")},
                       {QUuid::createUuid(), 3'600'000, QString()}};
    show(note);
    EXPECT_EQ(titles(), (QStringList{"Bookmark at 0:01", "First five", "Second five",
                                     "Bookmark at 1:00:00"}));
    // Playable chips play, whichever note the player holds.
    TimeChip* chip = tab->findChildren<TimeChip*>().first();
    QTest::mouseClick(chip, Qt::LeftButton);
    EXPECT_EQ(plays, std::vector<qint64>{1'000});
    EXPECT_FALSE(tab->addButton()->isVisibleTo(tab));
    tab->rowButton(c, QStringLiteral("Delete"))->click();
    EXPECT_EQ(recorded.calls, QStringList{"deleteHighlight"});
}

TEST_F(HighlightsTab, AddButtonOnlyWhileThePlayerHoldsThisNote)
{
    Note note = readyNote();
    note.highlights.clear();
    // The position is 3'725 s, which is 1 h, 2 min and 5 s, hence 1:02:05 on the button.
    const PlayerSnapshot here{note.id, true, true, 3'725'000, 10'800'000};
    show(note, here);
    ASSERT_TRUE(tab->addButton()->isVisibleTo(tab));
    EXPECT_EQ(tab->addButton()->text(), QStringLiteral("Add bookmark at 1:02:05"));
    writeSnapshot(&window, "bookmarks-empty-with-add");
    tab->addButton()->click();
    // The note shown at the moment the button names, never a running recording.
    EXPECT_EQ(recorded.calls, QStringList{"bookmark:3725000"});
    tab->setPlayback({note.id, true, true, 4'000, 10'800'000});
    EXPECT_EQ(tab->addButton()->text(), QStringLiteral("Add bookmark at 0:04"));

    tab->setPlayback({QUuid::createUuid(), true, true, 4'000, 60'000});
    EXPECT_FALSE(tab->addButton()->isVisibleTo(tab));
    // `here` still names this note, so what hides the button now is the note's own lack of audio:
    // first the flag, then the missing file name.
    note.audioRemoved = true;
    show(note, here);
    EXPECT_FALSE(tab->addButton()->isVisibleTo(tab));
    note.audioRemoved = false;
    note.audioFile.reset();
    show(note, here);
    EXPECT_FALSE(tab->addButton()->isVisibleTo(tab));
}

TEST_F(HighlightsTab, RenameInPlace)
{
    Note note = readyNote();
    const QUuid named = note.highlights[0].id;   // "Budget" at 0:12
    const QUuid unnamed = note.highlights[1].id; // no label at 0:05
    show(note, {note.id, true, false, 20'000, 60'000});
    tab->rowButton(unnamed, QStringLiteral("Rename"))->click();
    ASSERT_TRUE(tab->nameField());
    EXPECT_TRUE(tab->nameField()->text().isEmpty());
    EXPECT_EQ(tab->nameField()->placeholderText(), QStringLiteral("Name this bookmark"));
    QTest::keyClicks(tab->nameField(), QStringLiteral("Typed"));
    // Renaming another row drops what was typed in the first.
    tab->rowButton(named, QStringLiteral("Rename"))->click();
    EXPECT_EQ(tab->editingID(), named);
    EXPECT_EQ(tab->nameField()->text(), QStringLiteral("Budget"));
    EXPECT_TRUE(titles().contains("Bookmark at 0:05"));
    QCoreApplication::processEvents();
    writeSnapshot(&window, "bookmarks-renaming");
    // The spaces reach the action as typed; the tab does not trim them.
    tab->nameField()->setText(QStringLiteral("  Budget review "));
    QTest::keyClick(tab->nameField(), Qt::Key_Return);
    EXPECT_FALSE(tab->editingID());
    EXPECT_EQ(recorded.calls, QStringList{"renameHighlight:  Budget review "});
    tab->rowButton(unnamed, QStringLiteral("Rename"))->click();
    // Saving an untouched empty field still calls the action, with an empty label.
    tab->rowButton(unnamed, QStringLiteral("Save"))->click();
    EXPECT_EQ(recorded.calls.last(), QStringLiteral("renameHighlight:"));
}

} // namespace
