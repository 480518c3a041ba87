/*
 * Formats seconds as minutes and seconds, dropping fractions and clamping out-of-range input
 * first.
 */
#include "records/DurationText.h"

#include <cmath>
#include <limits>

namespace DurationText {

QString format(double seconds)
{
    qint64 whole = 0;
    // Converting a double of 2^63 or more to `qint64` is undefined, so it is caught before the
    // cast.
    if (seconds >= 0x1p63)
        whole = std::numeric_limits<qint64>::max();
    else if (seconds > 0) // false for NaN
        whole = qint64(std::floor(seconds));
    // 61.9 becomes 61, then 1 and 1, padded to "1:01".
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

} // namespace DurationText
