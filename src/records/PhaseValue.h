#pragma once

#include "platform/Text.h"

#include <QString>

// The shape shared by the published state enumerations: a case, and for the cases that carry
// one, a text. Two values are equal when they are the same case with equal texts; the derived
// types' factories keep the text empty for the cases without one.
template <class Kind> class PhaseValue
{
public:
    Kind kind() const { return m_kind; }

    friend bool operator==(const PhaseValue& a, const PhaseValue& b)
    {
        return a.m_kind == b.m_kind && Text::canonicallyEqual(a.m_text, b.m_text);
    }

protected:
    PhaseValue() = default;
    explicit PhaseValue(Kind kind, const QString& text = QString())
        : m_kind(kind)
        , m_text(text)
    {}

    Kind m_kind{};
    QString m_text;
};
