/*
 * Turns a signed number of seconds into a short, localised phrase through ICU, choosing the
 * largest unit that fits; any ICU failure gives an empty string.
 */
#include "platform/RelativeTime.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>

#include <cmath>

struct RelativeTime::Formatter
{
    icu::RelativeDateTimeFormatter icu;
};

RelativeTime::RelativeTime(const QLocale& locale)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale icuLocale(locale.name().toLatin1().constData());
    auto formatter = std::make_unique<Formatter>(Formatter{icu::RelativeDateTimeFormatter(
        icuLocale, nullptr, UDAT_STYLE_SHORT, UDISPCTX_CAPITALIZATION_NONE, status)});
    // The formatter is kept only if ICU built it; otherwise m_formatter stays null and shortText
    // returns an empty string.
    if (U_SUCCESS(status))
        m_formatter = std::move(formatter);
}

RelativeTime::~RelativeTime() = default;

QString RelativeTime::shortText(double seconds) const
{
    const double span = std::abs(seconds);
    struct Step
    {
        double size;
        URelativeDateTimeUnit unit;
    };
    // Must stay in descending order, as the first step that fits wins. Months count as 30 days and
    // years as 365.
    static constexpr Step steps[] = {
        {365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH},
        {7.0 * 86400, UDAT_REL_UNIT_WEEK},   {86400, UDAT_REL_UNIT_DAY},
        {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
    };
    double amount = std::trunc(seconds);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const Step& step : steps) {
        if (span >= step.size) {
            // Truncates toward zero and keeps the sign, which tells past from future: -5400 passes
            // the 3600 step and becomes -1 hour.
            amount = std::trunc(seconds / step.size);
            unit = step.unit;
            break;
        }
    }
    if (!m_formatter)
        return {};
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text;
    m_formatter->icu.formatNumeric(amount, unit, text, status);
    if (U_FAILURE(status))
        return {};
    // The buffer is UTF-16 and need not end in a zero, so the length is passed along.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}
