#pragma once

#include <QLocale>
#include <QString>

namespace RelativeTime {

// A moment `seconds` from now (negative: in the past) in the locale's words with short units
// and numbers ("5 min. ago", "in 0 sec."), in the largest unit that fits: seconds, minutes,
// hours, days, weeks, months, years.
QString shortText(double seconds, const QLocale& locale = QLocale());

} // namespace RelativeTime
