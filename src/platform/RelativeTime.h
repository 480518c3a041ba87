#pragma once

#include <QLocale>
#include <QString>

#include <memory>

// A moment `seconds` from now (negative: in the past) in the locale's words with short units
// and numbers ("5 min. ago", "in 0 sec."), in the largest unit that fits: seconds, minutes,
// hours, days, weeks, months, years. Making one loads the locale's data, so a list keeps one.
class RelativeTime
{
public:
    explicit RelativeTime(const QLocale& locale = QLocale());
    ~RelativeTime();
    RelativeTime(const RelativeTime&) = delete;
    RelativeTime& operator=(const RelativeTime&) = delete;

    QString shortText(double seconds) const;

private:
    struct Formatter;
    std::unique_ptr<Formatter> m_formatter;
};
