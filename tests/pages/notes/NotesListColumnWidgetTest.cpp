/*
 * Feeds a NotesListColumn hand-made notes at a fixed time and zone, and checks the sections, rows,
 * chips, empty texts and record button it shows. Tests that need a view use Column, which hands
 * the view a complete set of inputs on each set() and records what the view reports through its
 * three callbacks. The wording of the meta line and the choice of chip are checked directly on
 * static functions, without a view.
 */
#include "pages/notes/NotesListColumn.h"
#include "support/WidgetSnapshots.h"
#include "ui/ClampedText.h"
#include "ui/PageFrame.h"
#include "ui/ThemedButton.h"

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// A fixed zone keeps the expected clock times and day sections the same on a machine set to any
// other zone.
const QTimeZone zone("Europe/Berlin");

// Takes the time as a clock in the test zone shows it, so at(2026, 3, 10, 15, 5) is the moment
// that reads 3:05 PM in a row.
Timestamp at(int year, int month, int day, int hour, int minute = 0)
{
    return Timestamp::fromDateTime(QDateTime(QDate(year, month, day), QTime(hour, minute), zone));
}

// The moment the view takes as the present. Sections go by calendar day from here: a note from
// 17:00 on 9 March is only 23 hours old but belongs under YESTERDAY.
const Timestamp now = at(2026, 3, 10, 16);

// Every call makes a new id, so a test has to keep the note it made to find its row or mark it as
// selected, live or working.
Note note(const QString& title, Timestamp createdAt, NoteState state = NoteState::ready,
          NoteSource source = NoteSource::room, qint64 durationMs = 0)
{
    Note n;
    n.id = QUuid::createUuid();
    n.title = title;
    n.createdAt = createdAt;
    n.state = state;
    n.source = source;
    n.durationMs = durationMs;
    return n;
}

struct Column
{
    std::vector<QUuid> selected;
    QStringList searches;
    int records = 0;
    // Declared after the members its callbacks write to, so it is destroyed before them and no
    // callback can reach a member that is gone.
    NotesListColumn view{[this] { ++records; }, [this](const QUuid& id) { selected.push_back(id); },
                         [this](const QString& text) { searches << text; }};

    Column()
    {
        paintOnCanvas(&view);
        view.resize(560, 640);
        view.show();
    }

    // Replaces all inputs at once: an argument left out means none, not unchanged. Calling set()
    // with notes alone therefore also ends a live recording and clears the selection and the
    // search.
    void set(std::vector<ListedNote> notes,
             std::optional<NotesListColumn::LiveRecording> recording = {},
             std::optional<QUuid> selectedID = {}, QString search = {}, QSet<QUuid> working = {})
    {
        view.setInputs({std::move(notes),
                        selectedID,
                        std::move(search),
                        recording,
                        std::move(working),
                        now,
                        zone,
                        {}});
    }
};

TEST(NotesListColumn, TheTitleSitsWhereOtherPagesPutTheirs)
{
    Column c;
    c.set({});
    DetailPage other({new PageHeader(QStringLiteral("History"), QStringLiteral("Recent"))});
    other.resize(c.view.size());
    other.show();
    // Measures from the page's own top edge, since the labels may sit at different depths in the
    // two pages. A missing label gives -1.
    const auto titleTop = [](const QWidget* page, const QString& text) {
        for (const QLabel* label : page->findChildren<QLabel*>())
            if (label->text() == text)
                return label->mapTo(page, QPoint(0, 0)).y();
        return -1;
    };
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    EXPECT_EQ(titleTop(&c.view, "Meetings"), titleTop(&other, "History"));
    // Were both titles missing, the comparison above would pass with -1 on each side; this check
    // rules that out.
    EXPECT_GT(titleTop(&c.view, "Meetings"), 0);
}

TEST(NotesListColumn, MetaTextAndChips)
{
    const Timestamp threeOhFive = at(2026, 3, 10, 15, 5);
    struct MetaCase
    {
        qint64 durationMs;
        const char* expected;
    };
    // A zero duration leaves the part out altogether, while 500 ms still gives "0 min". Minutes
    // are cut, not rounded: 754,000 ms is 12 min 34 s and reads "12 min". From an hour on,
    // 3,900,000 ms is 65 minutes and reads "1 h 5 min", and a full hour drops its zero minutes.
    const MetaCase metas[] = {{0, "3:05 PM"},
                              {500, "3:05 PM · 0 min"},
                              {59'999, "3:05 PM · under 1 min"},
                              {754'000, "3:05 PM · 12 min"},
                              {3'600'000, "3:05 PM · 1 h"},
                              {3'900'000, "3:05 PM · 1 h 5 min"}};
    for (const MetaCase& c : metas)
        EXPECT_EQ(
            NotesListColumn::metaText(
                note("n", threeOhFive, NoteState::ready, NoteSource::room, c.durationMs), zone),
            QString::fromUtf8(c.expected))
            << c.durationMs;

    struct ChipCase
    {
        const char* name;
        NoteState state;
        NoteSource source;
        // No app and an empty app name are different inputs: the first falls back to "Call", the
        // second gives a chip with empty text.
        std::optional<QString> app;
        bool working;
        const char* text;
        Chip::Tone tone;
    };
    // The cases fix an order of precedence. Retry comes before work in progress, work in progress
    // before the source, and for a call the app's name before the general word.
    const ChipCase chips[] = {
        {"retry wins over working", NoteState::retry, NoteSource::call, "Zoom", true, "Needs retry",
         Chip::Tone::warning},
        {"interrupted",
         NoteState::interrupted,
         NoteSource::room,
         {},
         false,
         "Needs retry",
         Chip::Tone::warning},
        {"finishing",
         NoteState::finishing,
         NoteSource::room,
         {},
         false,
         "Writing up…",
         Chip::Tone::accent},
        {"ready but working", NoteState::ready, NoteSource::call, "Zoom", true, "Writing up…",
         Chip::Tone::accent},
        {"call with its app", NoteState::ready, NoteSource::call, "Zoom", false, "Zoom",
         Chip::Tone::neutral},
        {"call without an app",
         NoteState::ready,
         NoteSource::call,
         {},
         false,
         "Call",
         Chip::Tone::neutral},
        {"call with an empty app name", NoteState::ready, NoteSource::call, QString(""), false, "",
         Chip::Tone::neutral},
        {"a recording note that is not live",
         NoteState::recording,
         NoteSource::room,
         {},
         false,
         "In person",
         Chip::Tone::neutral},
    };
    for (const ChipCase& c : chips) {
        Note n = note("n", now, c.state, c.source);
        n.sourceApp = c.app;
        // The working state isn't part of the note; it comes from a set of ids kept beside it, so
        // a note in the ready state can still show "Writing up…".
        const QSet<QUuid> working = c.working ? QSet<QUuid>{n.id} : QSet<QUuid>{};
        const NoteRow::Chip chip = NotesListColumn::stateChip(n, working);
        EXPECT_EQ(chip.text, QString::fromUtf8(c.text)) << c.name;
        EXPECT_EQ(chip.tone, c.tone) << c.name;
    }
}

TEST(NotesListColumn, EmptyTextsFollowTheSearchAsTyped)
{
    Column c;
    c.set({});
    ASSERT_TRUE(c.view.emptyLabel());
    EXPECT_EQ(c.view.emptyLabel()->text(),
              "Record a meeting, interview or conversation to get started.");
    writeSnapshot(&c.view, "notes-list-empty");
    // Without notes, the text depends on whether the search is empty as typed, so three spaces
    // already count as a search here, although they filter nothing out below.
    c.set({}, {}, {}, "   ");
    ASSERT_TRUE(c.view.emptyLabel());
    EXPECT_EQ(c.view.emptyLabel()->text(), "No meetings match that search.");
    writeSnapshot(&c.view, "notes-list-no-match");
    // Spaces only with notes given: every note is listed.
    c.set({note("a", now)}, {}, {}, "   ");
    EXPECT_FALSE(c.view.emptyLabel());
    EXPECT_EQ(c.view.rows().size(), 1);
}

TEST(NotesListColumn, SectionsRowsAndEveryChip)
{
    Column c;
    Note zoom = note("Weekly sync with the design team about the new onboarding flow and the "
                     "pricing page",
                     at(2026, 3, 10, 15, 5), NoteState::ready, NoteSource::call, 754'000);
    zoom.sourceApp = QStringLiteral("Zoom");
    zoom.turns = {{"you", 0, 4000, "Let's go through the onboarding screens one by one."}};
    Note writing = note("Interview", at(2026, 3, 10, 11), NoteState::finishing);
    Note working = note("Call", at(2026, 3, 9, 17), NoteState::ready, NoteSource::call, 3'900'000);
    Note retry = note("Lecture", at(2026, 3, 3, 9), NoteState::retry, NoteSource::room, 59'999);
    retry.message = QStringLiteral("The transcript could not be written. Try again.");
    Note old = note("Planning", at(2023, 12, 30, 10), NoteState::ready, NoteSource::room, 500);
    c.set({zoom, writing, working, retry, old}, {}, working.id, {}, {working.id});
    // Five notes make four sections because the first two share 10 March. A day earlier in the
    // current year goes without its year, and one from 2023 carries it.
    EXPECT_EQ(c.view.sectionTitles(), QStringList({"TODAY", "YESTERDAY", "MAR 3", "DEC 30, 2023"}));
    EXPECT_EQ(c.view.row(zoom.id)->chip()->text(), "Zoom");
    EXPECT_EQ(c.view.row(working.id)->chip()->text(), "Writing up…");
    EXPECT_EQ(c.view.row(retry.id)->previewText()->text(), retry.message);

    // The selected row: its own ground and the selected state for assistive technologies.
    NoteRow* selected = c.view.row(working.id);
    EXPECT_TRUE(selected->isSelected());
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(selected);
    ASSERT_TRUE(a11y);
    EXPECT_TRUE(a11y->state().selected);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(c.view.row(zoom.id))->state().selected);
    writeSnapshot(&c.view, "notes-list-sections");

    // A click anywhere on a row, blank parts included, selects it.
    NoteRow* row = c.view.row(old.id);
    // Five pixels from the right edge at half height, to hit the row away from its texts.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 5, row->height() / 2));
    EXPECT_EQ(c.selected, std::vector<QUuid>{old.id});
    // A selection that names no listed note highlights nothing.
    c.set({zoom, old}, {}, QUuid::createUuid());
    for (NoteRow* r : c.view.rows())
        EXPECT_FALSE(r->isSelected());
}

TEST(NotesListColumn, TheLiveRowRunsItsClockInPlace)
{
    Column c;
    Note live =
        note("New recording", at(2026, 3, 10, 15, 50), NoteState::recording, NoteSource::call);
    Note other = note("Standup", at(2026, 3, 10, 9), NoteState::recording);
    // Both notes are in the recording state, but only the one named here is live. It moves under
    // NOW, and its clock shows the milliseconds given here, not the time since the note was
    // created.
    c.set({live, other}, NotesListColumn::LiveRecording{live.id, 0});
    EXPECT_EQ(c.view.sectionTitles(), QStringList({"NOW", "TODAY"}));
    NoteRow* row = c.view.row(live.id);
    EXPECT_EQ(row->metaLabel()->text(), "Recording · 0:00");
    EXPECT_FALSE(row->chip());
    EXPECT_FALSE(row->previewText()->isVisibleTo(row));
    // A recording-state note that is not live keeps its chip and preview.
    EXPECT_EQ(c.view.row(other.id)->chip()->text(), "In person");
    EXPECT_EQ(c.view.row(other.id)->previewText()->text(), "Recording…");
    // The record button cannot be pressed while recording.
    ThemedButton* record = c.view.recordButton();
    EXPECT_FALSE(record->isEnabled());
    EXPECT_EQ(record->kind(), ThemedButtonKind::quiet);
    EXPECT_EQ(record->accessibleName(), "Recording in progress");
    // Qt passes no click on to a disabled button, so the count of records has to stay at zero.
    QTest::mouseClick(record, Qt::LeftButton);
    EXPECT_EQ(c.records, 0);
    writeSnapshot(&c.view, "notes-list-now-0-00");

    // A tick of the clock changes the text without laying the sections out again.
    const int rebuilds = c.view.rebuilds();
    c.set({live, other}, NotesListColumn::LiveRecording{live.id, 3'600'000});
    EXPECT_EQ(c.view.rebuilds(), rebuilds);
    EXPECT_EQ(c.view.row(live.id), row);
    EXPECT_EQ(row->metaLabel()->text(), "Recording · 1:00:00");
    writeSnapshot(&c.view, "notes-list-now-1-00-00");

    // The recording ends: the primary button is back.
    c.set({live, other});
    // This is the pointer fetched during the recording, so the button has to be one object that
    // changes its look and is not built anew.
    EXPECT_TRUE(record->isEnabled());
    EXPECT_EQ(record->kind(), ThemedButtonKind::primary);
    EXPECT_EQ(record->accessibleName(), "Record a meeting");
    QTest::mouseClick(record, Qt::LeftButton);
    EXPECT_EQ(c.records, 1);
    writeSnapshot(&c.view, "notes-list-record-idle");
}

TEST(NotesListColumn, TypingSendsEveryKeystroke)
{
    Column c;
    c.set({note("a", now)});
    // Each entry is the field's whole text after a key, not the key alone. The check follows
    // without any wait, so a delay that gathers keystrokes before reporting them would fail here.
    QTest::keyClicks(c.view.searchField(), "ab");
    EXPECT_EQ(c.searches, QStringList({"a", "ab"}));
}

} // namespace
