/*
 * Turns millisecond counts and timestamps into display text and keeps no state. The day and time
 * forms share one fixed US English locale, so month names and AM/PM ignore the user's settings.
 */
#include "notes/store/NoteFormat.h"

#include <QLocale>

namespace {

QLocale english()
{
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

} // namespace

QString NoteFormat::clock(qint64 ms)
{
    const qint64 value = std::max<qint64>(ms, 0);
    // Part seconds are dropped, not rounded: 3'725'900 ms counts as 3725 s and reads 1:02:05.
    const qint64 seconds = value / 1000;
    if (value >= 3'600'000) {
        return QString::asprintf("%lld:%02lld:%02lld", value / 3'600'000, seconds / 60 % 60,
                                 seconds % 60);
    }
    return QString::asprintf("%lld:%02lld", seconds / 60, seconds % 60);
}

QString NoteFormat::day(Timestamp date, Timestamp now, const QTimeZone& zone)
{
    // Both instants become calendar dates in the zone first, so at 00:05 a note from 23:55 is
    // already "Yesterday".
    const QDate day = date.toDateTime().toTimeZone(zone).date();
    const QDate today = now.toDateTime().toTimeZone(zone).date();
    if (day == today) {
        return QStringLiteral("Today");
    }
    if (day == today.addDays(-1)) {
        return QStringLiteral("Yesterday");
    }
    return english().toString(day, day.year() == today.year() ? QStringLiteral("MMM d")
                                                              : QStringLiteral("MMM d, yyyy"));
}

QString NoteFormat::time(Timestamp date, const QTimeZone& zone)
{
    return english().toString(date.toDateTime().toTimeZone(zone).time(), QStringLiteral("h:mm AP"));
}
