#pragma once

#include "platform/Text.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// Field-by-field equality of the records: text compares by canonical equivalence, lists element
// by element in order, optionals equal when both are absent or both present and equal.
namespace RecordEquality {

// All overloads first, so that each one sees the others whatever the nesting.
bool equal(const QString& a, const QString& b);
bool equal(const QStringList& a, const QStringList& b);
template <class T> bool equal(const T& a, const T& b);
template <class T> bool equal(const std::optional<T>& a, const std::optional<T>& b);
template <class T> bool equal(const std::vector<T>& a, const std::vector<T>& b);

inline bool equal(const QString& a, const QString& b)
{
    return Text::canonicallyEqual(a, b);
}

template <class T> bool equal(const T& a, const T& b)
{
    return a == b;
}

template <class T> bool equal(const std::optional<T>& a, const std::optional<T>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    return !a || equal(*a, *b);
}

template <class List> bool equalElements(const List& a, const List& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < qsizetype(a.size()); ++i)
        if (!equal(a[i], b[i]))
            return false;
    return true;
}

inline bool equal(const QStringList& a, const QStringList& b)
{
    return equalElements(a, b);
}

template <class T> bool equal(const std::vector<T>& a, const std::vector<T>& b)
{
    return equalElements(a, b);
}

} // namespace RecordEquality
