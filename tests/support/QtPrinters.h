#pragma once

#include <QString>

#include <ostream>

// Readable GoogleTest messages for Qt values.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
