#pragma once

#include <QString>
#include <QTimeZone>

#include <optional>

// Texts of durations and renewal days shown for the account.
namespace AccountFormat {

// "Mar 1": the month and day of an RFC 3339 time (with or without fractional seconds) in
// `timeZone`, or in the system's zone when none is given. Nothing for text that is no such time.
std::optional<QString> day(const QString& iso, std::optional<QTimeZone> timeZone);
// "Renews Feb 1." for the UTC day of `resetsAt`, else "Renews on the 1st.".
QString renewsSentence(const QString& resetsAt);
// Short form for the sidebar: "under 1 min", "119 min", "2 h".
QString compact(qint64 seconds);
// Hours and minutes: "under 1 min", "59 min", "1 h", "2 h 30 min".
QString duration(qint64 seconds);

} // namespace AccountFormat
