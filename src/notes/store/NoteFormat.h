#pragma once

#include "platform/Timestamp.h"

#include <QString>
#include <QTimeZone>

// Recording times, clock positions and note days, in fixed English forms whatever the user's
// locale. The calendar is the Gregorian one in `zone`; callers pass the system's time zone.
namespace NoteFormat {

// "m:ss", or "h:mm:ss" from one hour up; negative times show as 0:00.
QString clock(qint64 ms);
// "Today", "Yesterday", "MMM d" within the reference's year, else "MMM d, yyyy".
QString day(Timestamp date, Timestamp now, const QTimeZone& zone);
// "h:mm AM".
QString time(Timestamp date, const QTimeZone& zone);

} // namespace NoteFormat
