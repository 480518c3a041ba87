/*
 * Goes between QDateTime and the stored seconds through whole Unix milliseconds, so finer
 * fractions are lost on that path.
 */
#include "platform/Timestamp.h"

#include <cmath>

Timestamp Timestamp::now()
{
    return fromDateTime(QDateTime::currentDateTimeUtc());
}

Timestamp Timestamp::fromDateTime(const QDateTime& dateTime)
{
    return fromUnixMilliseconds(dateTime.toMSecsSinceEpoch());
}

qint64 Timestamp::unixMilliseconds() const
{
    // Rounds to the nearest millisecond, as a cut would lose one when the double sits a hair low.
    return qint64(std::llround(unixSeconds() * 1000.0));
}

QDateTime Timestamp::toDateTime() const
{
    return QDateTime::fromMSecsSinceEpoch(unixMilliseconds(), Qt::UTC);
}
