/*
 * Writes a moment with a locale's medium date and short time through ICU, or in Qt's short format
 * when ICU gives no formatter.
 */
#include "platform/DateTimeText.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace DateTimeText {

QString mediumDateShortTime(const QDateTime& moment, const QLocale& locale)
{
    const icu::Locale icuLocale(locale.name().toLatin1().constData());
    const std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kShort, icuLocale));
    if (!format)
        return locale.toString(moment, QLocale::ShortFormat);
    icu::UnicodeString text;
    format->format(UDate(moment.toMSecsSinceEpoch()), text);
    // Both string types hold UTF-16, so the units are copied without conversion.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

} // namespace DateTimeText
