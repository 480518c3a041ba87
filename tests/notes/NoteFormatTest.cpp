/*
 * Checks how times are written for the reader: a position as a clock, a date relative to now, and
 * a time of day. Both date functions take the zone as an argument, so one instant can give
 * different answers. The tables pair instants near midnight and New Year with zones hours apart.
 */
#include "notes/store/NoteFormat.h"

#include <gtest/gtest.h>

namespace {

// Reads the date and time as a wall clock in the given zone. That zone may differ from the one the
// text is later formatted for.
Timestamp at(const QTimeZone& zone, int year, int month, int day, int hour, int minute)
{
    return Timestamp::fromDateTime(QDateTime(QDate(year, month, day), QTime(hour, minute), zone));
}

TEST(NoteFormat, Clock)
{
    // Negative times show as zero and fractions of a second are cut. Minutes are padded once there
    // are hours, and hours run on past a day: 90,061 s give 25:01:01.
    const std::pair<qint64, const char*> cases[] = {{-5'000, "0:00"},        {0, "0:00"},
                                                    {999, "0:00"},           {59'999, "0:59"},
                                                    {61'000, "1:01"},        {3'599'999, "59:59"},
                                                    {3'600'000, "1:00:00"},  {7'322'123, "2:02:02"},
                                                    {90'061'000, "25:01:01"}};
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(NoteFormat::clock(ms), QLatin1String(text)) << ms;
    }
}

TEST(NoteFormat, DaysFollowTheGivenTimeZone)
{
    const QTimeZone berlin("Europe/Berlin");
    const QTimeZone tokyo("Asia/Tokyo");
    struct Case
    {
        QTimeZone zone;
        Timestamp date;
        Timestamp now;
        const char* expected;
    };
    // Calendar dates decide, not hours passed: 23:55 to 0:05 is Yesterday after ten minutes, and
    // 0:05 to 23:50 is still Today. The year appears when it differs from the current one in that
    // zone.
    const Case cases[] = {
        {berlin, at(berlin, 2026, 3, 10, 0, 5), at(berlin, 2026, 3, 10, 23, 50), "Today"},
        {berlin, at(berlin, 2026, 3, 9, 23, 55), at(berlin, 2026, 3, 10, 0, 5), "Yesterday"},
        {berlin, at(berlin, 2026, 3, 8, 12, 0), at(berlin, 2026, 3, 10, 12, 0), "Mar 8"},
        {berlin, at(berlin, 2025, 12, 30, 12, 0), at(berlin, 2026, 1, 1, 12, 0), "Dec 30, 2025"},
        {berlin, at(berlin, 2025, 12, 31, 23, 0), at(berlin, 2026, 1, 1, 0, 30), "Yesterday"},
        // 23:30 in Berlin on the 9th is already the 10th in Tokyo.
        {tokyo, at(berlin, 2026, 3, 9, 23, 30), at(tokyo, 2026, 3, 10, 20, 0), "Today"},
        {berlin, at(berlin, 2026, 3, 9, 23, 30), at(tokyo, 2026, 3, 10, 20, 0), "Yesterday"},
        // New Year's Eve in Berlin is New Year's Day in Tokyo.
        {tokyo, at(berlin, 2025, 12, 31, 20, 0), at(tokyo, 2026, 1, 3, 12, 0), "Jan 1"},
        {berlin, at(berlin, 2025, 12, 31, 20, 0), at(tokyo, 2026, 1, 3, 12, 0), "Dec 31, 2025"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoteFormat::day(c.date, c.now, c.zone), QLatin1String(c.expected))
            << c.expected << " in " << c.zone.id().constData();
    }
}

TEST(NoteFormat, TimeOfDay)
{
    const QTimeZone tokyo("Asia/Tokyo");
    EXPECT_EQ(NoteFormat::time(at(tokyo, 2026, 1, 1, 0, 0), tokyo), QStringLiteral("12:00 AM"));
    EXPECT_EQ(NoteFormat::time(at(tokyo, 2026, 1, 1, 12, 0), tokyo), QStringLiteral("12:00 PM"));
    EXPECT_EQ(NoteFormat::time(at(tokyo, 2026, 1, 1, 9, 5), tokyo), QStringLiteral("9:05 AM"));
    // 9:05 in Tokyo is 0:05 UTC, and Berlin is one hour ahead of UTC in January.
    EXPECT_EQ(NoteFormat::time(at(tokyo, 2026, 1, 1, 9, 5), QTimeZone("Europe/Berlin")),
              QStringLiteral("1:05 AM"));
}

} // namespace
