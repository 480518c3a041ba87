/*
 * Checks the texts made from a note: the shared document, the summary, the follow-up mail, the
 * transcript and the line with date, length and source. Two builders supply the input: meeting()
 * gives a full note with edge cases among its turns, points and bookmarks, while bare() sets just
 * an id, a time and a state, which the tables of cases then change. Texts are compared whole, so
 * blank lines and final line breaks count. The tests pass the time zone in, so the results do not
 * depend on the zone of the machine.
 */
#include "notes/store/NoteExport.h"

#include <gtest/gtest.h>

namespace {

const QTimeZone utc = QTimeZone::utc();
// The single-digit hour and minute show the padding: the hour gets no leading zero, the minute
// does, as in 9:05 AM.
const Timestamp createdAt =
    Timestamp::fromDateTime(QDateTime(QDate(2026, 3, 10), QTime(9, 5), QTimeZone::utc()));

HostedSummaryEntry entry(const QString& text, const QString& quote, qint64 startMs)
{
    // The start time is a fallback: a quote that is found in a turn places the point at the start
    // of that turn instead.
    return {text, quote, 1, startMs};
}

// A finished call with every kind of summary point, a topic, bookmarks and a blank turn.
Note meeting()
{
    Note note;
    note.id = QUuid::createUuid();
    note.title = QStringLiteral("Weekly sync");
    note.createdAt = createdAt;
    // 4,000,000 ms are 1 h 6 min 40 s. The header drops the seconds and prints 1 h 6 min, while a
    // point clamped to this length prints 1:06:40.
    note.durationMs = 4'000'000;
    note.state = NoteState::ready;
    note.source = NoteSource::call;
    // The second text has spaces around it, which are trimmed, and the third is nothing but white
    // space, so the transcript leaves it out. Starts of 65,000 and 70,000 ms print as 1:05 and
    // 1:10.
    note.turns = {{"you", 0, 5'000, "We ship on Friday."},
                  {"them", 65'000, 70'000, " Sounds good, I will write the notes. "},
                  {"unclear", 68'000, 69'000, " \n "},
                  {"room", 70'000, 75'000, "And in the room."}};
    // Speakers without a name here differ: "you" still prints as You, while "room" prints its text
    // with no speaker in front.
    note.speakerNames = {{"them", "Dana"}};
    HostedSummary summary;
    summary.overview = HostedSummaryOverview{"The team agreed to ship.", {}};
    // The quote matches the second turn in spite of its case, so the point lands at 65,000 ms and
    // not at the 0 given here.
    summary.actions = {entry(" Write the notes\n", "sounds GOOD", 0)};
    // The second quote is found in the first turn, so that point gets time 0 and its 9,999 goes
    // unused.
    summary.decisions = {entry("   ", "We ship", 0), entry("Ship on Friday", "We ship on", 9'999)};
    summary.keyPoints = {entry("Late point", "said nowhere at all", 9'999'999)};
    // With no quote to look for, the given time stands: 3,725 s print as 1:02:05.
    summary.openQuestions = {entry("Who hosts?", "", 3'725'000)};
    summary.topics = {{"Launch", "Friday release.", {}}};
    note.summary = summary;
    // Stored out of time order: the export sorts by time, keeps the stored order of the two at
    // 65,000 ms, and names the blank one after its time.
    note.highlights = {{QUuid::createUuid(), 65'000, "  "},
                       {QUuid::createUuid(), 0, " Start "},
                       {QUuid::createUuid(), 65'000, "Second at the same time"}};
    return note;
}

Note bare()
{
    // Title, source and duration keep their defaults, which print as New recording, In person and
    // no length at all.
    Note note;
    note.id = QUuid::createUuid();
    note.createdAt = createdAt;
    note.state = NoteState::ready;
    return note;
}

TEST(NoteExport, TextsOfAFullNote)
{
    const Note note = meeting();
    EXPECT_EQ(NoteExport::share(note, utc),
              "# Weekly sync\n"
              "Mar 10, 2026 · 9:05 AM · 1 h 6 min · Call on this computer\n"
              "\n"
              "The team agreed to ship.\n"
              "\n"
              "## Action items\n"
              "- Write the notes (1:05)\n"
              "\n"
              "## Decisions\n"
              "- Ship on Friday (0:00)\n"
              "\n"
              "## Key takeaways\n"
              "- Late point (1:06:40)\n"
              "\n"
              "## Open questions\n"
              "- Who hosts? (1:02:05)\n"
              "\n"
              "## Launch\n"
              "Friday release.\n"
              "\n"
              "## Bookmarks\n"
              "- Start (0:00)\n"
              "- Bookmark at 1:05 (1:05)\n"
              "- Second at the same time (1:05)\n"
              "\n"
              "## Transcript\n"
              "[0:00] You: We ship on Friday.\n"
              "[1:05] Dana: Sounds good, I will write the notes.\n"
              "[1:10] And in the room.\n");
    // The same summary sections as in the shared text, but without heading marks, title,
    // bookmarks, transcript or a final line break.
    EXPECT_EQ(NoteExport::summary(note), "The team agreed to ship.\n"
                                         "\n"
                                         "Action items\n"
                                         "- Write the notes (1:05)\n"
                                         "\n"
                                         "Decisions\n"
                                         "- Ship on Friday (0:00)\n"
                                         "\n"
                                         "Key takeaways\n"
                                         "- Late point (1:06:40)\n"
                                         "\n"
                                         "Open questions\n"
                                         "- Who hosts? (1:02:05)\n"
                                         "\n"
                                         "Launch\n"
                                         "Friday release.");
    // The overview stands in for the key takeaways.
    EXPECT_EQ(NoteExport::followUp(note), "Subject: Weekly sync\n"
                                          "\n"
                                          "The team agreed to ship.\n"
                                          "\n"
                                          "Action items\n"
                                          "- Write the notes\n"
                                          "\n"
                                          "Decisions\n"
                                          "- Ship on Friday\n"
                                          "\n"
                                          "Open questions\n"
                                          "- Who hosts?");
    EXPECT_EQ(NoteExport::transcript(note), "[0:00] You: We ship on Friday.\n"
                                            "[1:05] Dana: Sounds good, I will write the notes.\n"
                                            "[1:10] And in the room.");
    // The day is named relative to the time passed in. One hour later is still the same date, so
    // it reads Today where the shared header has the full date.
    EXPECT_EQ(note.metaLine(createdAt.addSeconds(3600), utc),
              "Today 9:05 AM · 1 h 6 min · Call on this computer");
}

TEST(NoteExport, SummaryGroupsPlacePointsInTime)
{
    // A point's id is the group title plus its position in the stored list, so dropping a blank
    // entry does not renumber the rest. The flag is set for the action items alone.
    const std::vector<SummaryGroup> expected = {
        {"Action items", true, {{"Action items-0", "Write the notes", 65'000, "sounds GOOD"}}},
        // The blank first decision is skipped but keeps its position.
        {"Decisions", false, {{"Decisions-1", "Ship on Friday", 0, "We ship on"}}},
        // Not found, and past the end: at the duration.
        {"Key takeaways",
         false,
         {{"Key takeaways-0", "Late point", 4'000'000, "said nowhere at all"}}},
        {"Open questions", false, {{"Open questions-0", "Who hosts?", 3'725'000, ""}}},
    };
    EXPECT_EQ(meeting().summaryGroups(), expected);

    // Without a duration nothing is clamped above; a time before the start is 0.
    Note open = meeting();
    open.durationMs = 0;
    // The quote occurs in no turn, so the time of -300 is really used and then raised to 0.
    open.summary->keyPoints.push_back(entry("Early", "not said", -300));
    const auto groups = open.summaryGroups();
    // The size checks end the test on a mismatch, because the lines after them index into these
    // vectors.
    ASSERT_EQ(groups.size(), 4u);
    ASSERT_EQ(groups[2].points.size(), 2u);
    EXPECT_EQ(groups[2].points[0].atMs, 9'999'999);
    EXPECT_EQ(groups[2].points[1].atMs, 0);

    Note empty = meeting();
    // An empty summary whose one decision is blank gives no groups, just like a note without a
    // summary: a group with no points is left out.
    empty.summary = HostedSummary{};
    empty.summary->decisions = {entry(" ", "", 0)};
    EXPECT_TRUE(empty.summaryGroups().empty());
    empty.summary.reset();
    EXPECT_TRUE(empty.summaryGroups().empty());
}

TEST(NoteExport, SparseNotes)
{
    struct Case
    {
        const char* name;
        std::function<void(Note&)> prepare;
        // Topics do not count as points, but an overview does, even one with empty text. In these
        // cases the follow-up is empty exactly when this is false.
        bool hasPoints;
        QString share;
        QString summary;
        QString followUp;
    };
    const QString header = "# New recording\nMar 10, 2026 · 9:05 AM · In person";
    const QString stale =
        "Summary from an earlier transcript. Refresh it to include the latest edits.";
    // A topic with empty text leaves two blank lines after its heading, one for the empty text and
    // one that separates sections. The stale notice follows the header even when there is no
    // summary to refresh.
    const std::vector<Case> cases = {
        {"nothing but a title", [](Note&) {}, false, header + "\n", "", ""},
        {"stale flag without a summary", [](Note& n) { n.summaryNeedsRefresh = true; }, false,
         header + "\n\n" + stale + "\n", stale, ""},
        {"only topics",
         [](Note& n) {
             n.summary = HostedSummary{};
             n.summary->topics = {{"Budget", "", {}}, {"Hiring", "Two roles.", {}}};
         },
         false, header + "\n\n## Budget\n\n\n## Hiring\nTwo roles.\n",
         "Budget\n\n\nHiring\nTwo roles.", ""},
        {"empty overview",
         [](Note& n) {
             n.summary = HostedSummary{};
             // An overview without text does not stand in for the key takeaways, so the follow-up
             // lists them here.
             n.summary->overview = HostedSummaryOverview{};
             n.summary->keyPoints = {entry("Point", "", 0)};
             n.summaryNeedsRefresh = true;
         },
         true, header + "\n\n" + stale + "\n\n## Key takeaways\n- Point (0:00)\n",
         stale + "\n\nKey takeaways\n- Point (0:00)",
         "Subject: New recording\n\n" + stale + "\n\nKey takeaways\n- Point"},
        {"empty overview alone",
         [](Note& n) {
             n.summary = HostedSummary{};
             n.summary->overview = HostedSummaryOverview{};
         },
         true, header + "\n", "", "Subject: New recording"},
        {"blank turns only",
         [](Note& n) {
             n.turns = {{"you", 0, 1, " "}};
         },
         false, header + "\n", "", ""},
    };
    for (const auto& c : cases) {
        // A new note for each case keeps one case's changes out of the next.
        Note note = bare();
        c.prepare(note);
        EXPECT_EQ(note.hasSummaryPoints(), c.hasPoints) << c.name;
        EXPECT_EQ(NoteExport::share(note, utc), c.share) << c.name;
        EXPECT_EQ(NoteExport::summary(note), c.summary) << c.name;
        EXPECT_EQ(NoteExport::followUp(note), c.followUp) << c.name;
    }
}

TEST(NoteExport, HeaderAndMetaLine)
{
    // Half an hour before midnight in UTC is already 8:30 AM on March 11 in Tokyo, so the zone
    // decides the printed date.
    const Timestamp lateEvening =
        Timestamp::fromDateTime(QDateTime(QDate(2026, 3, 10), QTime(23, 30), QTimeZone::utc()));
    struct Case
    {
        qint64 durationMs;
        QTimeZone zone;
        const char* shareHeader;
        const char* metaLine;
    };
    const QTimeZone tokyo("Asia/Tokyo");
    // A length of 0 leaves the part out, while 500 ms prints as 0 min. Minutes are cut, not
    // rounded: 90,000 ms give 1 min. 5,400,000 ms are 90 minutes and print as 1 h 30 min.
    const Case cases[] = {
        {0, utc, "Mar 10, 2026 · 11:30 PM · In person", "Yesterday 11:30 PM · In person"},
        {500, utc, "Mar 10, 2026 · 11:30 PM · 0 min · In person",
         "Yesterday 11:30 PM · 0 min · In person"},
        {90'000, utc, "Mar 10, 2026 · 11:30 PM · 1 min · In person",
         "Yesterday 11:30 PM · 1 min · In person"},
        {5'400'000, tokyo, "Mar 11, 2026 · 8:30 AM · 1 h 30 min · In person",
         "Today 8:30 AM · 1 h 30 min · In person"},
    };
    for (const auto& c : cases) {
        Note note = bare();
        note.createdAt = lateEvening;
        note.durationMs = c.durationMs;
        // QString reads a char array as UTF-8, which the dots between the parts need.
        EXPECT_EQ(NoteExport::share(note, c.zone),
                  "# New recording\n" + QString(c.shareHeader) + "\n")
            << c.durationMs;
        // Twelve hours later it is 11:30 AM on March 11 in UTC, so the note is from yesterday. In
        // Tokyo both times fall on March 11, so it is from today.
        EXPECT_EQ(note.metaLine(lateEvening.addSeconds(12 * 3600), c.zone), c.metaLine)
            << c.durationMs;
    }
}

} // namespace
