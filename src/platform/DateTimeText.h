#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

// A moment as the locale writes a medium date with a short time ("Dec 14, 2026, 9:05 PM" in
// English), in the local time zone.
namespace DateTimeText {

QString mediumDateShortTime(const QDateTime& moment, const QLocale& locale = QLocale());

} // namespace DateTimeText
