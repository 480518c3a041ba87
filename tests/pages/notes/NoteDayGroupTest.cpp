/*
 * Checks how a list of notes is cut into titled runs by day, with the note being recorded moved to
 * the front under its own title. The time and the zone are passed in, so the results do not depend
 * on the machine's clock or settings. Whole results are compared as one string built by shape().
 */
#include "pages/notes/NoteDayGroup.h"

#include <gtest/gtest.h>

namespace {

// Must stay above now, which is initialised through at() and so needs the zone already built.
const QTimeZone zone("Europe/Berlin");

Timestamp at(int year, int month, int day, int hour = 12)
{
    return Timestamp::fromDateTime(QDateTime(QDate(year, month, day), QTime(hour, 0), zone));
}

const Timestamp now = at(2026, 3, 10, 9);

// Each note gets a fresh id, so two notes with the same time still differ.
Note note(const char* title, Timestamp createdAt)
{
    Note n;
    n.id = QUuid::createUuid();
    n.title = QString::fromLatin1(title);
    n.createdAt = createdAt;
    return n;
}

// "TITLE: a b | TITLE: c" for comparing a whole cut at once.
std::string shape(const std::vector<NoteDayGroup>& groups)
{
    QStringList sections;
    for (const NoteDayGroup& group : groups) {
        QStringList titles;
        for (const ListedNote& n : group.notes)
            titles << n.title;
        sections << group.title + ": " + titles.join(' ');
    }
    return sections.join(QStringLiteral(" | ")).toStdString();
}

TEST(NoteDayGroup, CutsRunsOfDaysInListOrder)
{
    const Note a = note("a", at(2026, 3, 10, 8));
    const Note b = note("b", at(2026, 3, 10, 1));
    const Note late = note("late", at(2026, 3, 9, 23));
    const Note march = note("march", at(2026, 3, 3));
    const Note old = note("old", at(2023, 12, 30));
    const Note again = note("again", at(2026, 3, 10, 7));
    // Created at the same moment as a, so only the id can tell which of the two is being recorded.
    const Note live = note("live", at(2026, 3, 10, 8));

    struct Case
    {
        const char* name;
        std::vector<ListedNote> notes;
        std::optional<QUuid> recording;
        const char* expected;
    };
    // The year appears only when it is not the current one: "Mar 3" but "Dec 30, 2023".
    const Case cases[] = {
        {"no recording: the first day leads",
         {a, b, late, march, old},
         std::nullopt,
         "Today: a b | Yesterday: late | Mar 3: march | Dec 30, 2023: old"},
        {"out of order days are not merged",
         {a, late, again},
         std::nullopt,
         "Today: a | Yesterday: late | Today: again"},
        {"the recorded note is listed once, under Now",
         {a, live, late},
         live.id,
         "Now: live | Today: a | Yesterday: late"},
        {"a recording that is not listed skips nothing",
         {a, late},
         live.id,
         "Today: a | Yesterday: late"},
        {"nothing to list", {}, live.id, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shape(NoteDayGroup::groups(c.notes, c.recording, now, zone)), c.expected)
            << c.name;
}

TEST(NoteDayGroup, DayBoundariesFollowTheTimeZone)
{
    // 23:30 in Berlin on the 9th is already the 10th in Tokyo.
    const Note n = note("n", at(2026, 3, 9, 23));
    // The note's 23:00 in Berlin is 22:00 UTC and 07:00 on the 10th in Tokyo; this moment is 20:00
    // on the 10th there, so both fall on one Tokyo day.
    const Timestamp noonTenth = at(2026, 3, 10, 12);
    EXPECT_EQ(NoteDayGroup::groups({n}, std::nullopt, noonTenth, zone).front().title,
              QStringLiteral("Yesterday"));
    EXPECT_EQ(
        NoteDayGroup::groups({n}, std::nullopt, noonTenth, QTimeZone("Asia/Tokyo")).front().title,
        QStringLiteral("Today"));
}

} // namespace
