#pragma once

#include <QString>

#include <ostream>

// Readable GoogleTest messages for Qt values. Include it before any GoogleTest header: its
// printers are only found when declared first.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
