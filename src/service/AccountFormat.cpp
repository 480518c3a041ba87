/*
 * Turns an account's times and second counts into short English texts. The functions keep no state
 * beyond one compiled pattern: day checks and converts a time, and renewsSentence wraps its result
 * or falls back to a fixed sentence. Durations are cut to whole units, never rounded up.
 */
#include "service/AccountFormat.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

namespace AccountFormat {

std::optional<QString> day(const QString& iso, std::optional<QTimeZone> timeZone)
{
    if (iso.isEmpty())
        return std::nullopt;
    // An internet date-time: full date, "T", full time with optional fraction, and "Z" or an
    // offset. Qt's ISO reader alone would also take a date without time or zone.
    static const QRegularExpression form(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$)"));
    if (!form.match(iso).hasMatch())
        return std::nullopt;
    const QDateTime instant = QDateTime::fromString(iso, Qt::ISODateWithMs);
    // The pattern checks only digits and layout, so a month 13 passes it and is turned away here.
    if (!instant.isValid())
        return std::nullopt;
    const QDateTime shown =
        timeZone ? instant.toTimeZone(*timeZone) : instant.toTimeZone(QTimeZone::systemTimeZone());
    // The C locale keeps month names English whatever the system language.
    return QLocale::c().toString(shown, QStringLiteral("MMM d"));
}

QString renewsSentence(const QString& resetsAt)
{
    if (const auto d = day(resetsAt, QTimeZone::utc()))
        return QStringLiteral("Renews ") + *d + QLatin1Char('.');
    return QStringLiteral("Renews on the 1st.");
}

QString compact(qint64 seconds)
{
    if (seconds <= 0)
        return QStringLiteral("0 min");
    if (seconds < 60)
        return QStringLiteral("under 1 min");
    // Minutes run on to two hours: 7199 s gives "119 min", 7200 s gives "2 h".
    if (seconds < 7200)
        return QString::number(seconds / 60) + QStringLiteral(" min");
    return QString::number(seconds / 3600) + QStringLiteral(" h");
}

QString duration(qint64 seconds)
{
    if (seconds < 1)
        return QStringLiteral("0 min");
    if (seconds < 60)
        return QStringLiteral("under 1 min");
    if (seconds < 3600)
        return QString::number(seconds / 60) + QStringLiteral(" min");
    const qint64 hours = seconds / 3600;
    // 9000 s is 150 min, and 150 % 60 leaves 30: "2 h 30 min".
    const qint64 minutes = (seconds / 60) % 60;
    if (minutes == 0)
        return QString::number(hours) + QStringLiteral(" h");
    return QStringLiteral("%1 h %2 min").arg(hours).arg(minutes);
}

} // namespace AccountFormat
