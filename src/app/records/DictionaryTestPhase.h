#pragma once

#include "platform/Text.h"

#include <QString>

// The state of the recorded test of the personal dictionary on the words page. `result` carries
// the heard text, `failed` a message.
class DictionaryTestPhase
{
public:
    enum class Kind
    {
        idle,
        recording,
        transcribing,
        result,
        failed
    };

    DictionaryTestPhase() = default; // idle

    static DictionaryTestPhase idle() { return DictionaryTestPhase(Kind::idle); }
    static DictionaryTestPhase recording() { return DictionaryTestPhase(Kind::recording); }
    static DictionaryTestPhase transcribing() { return DictionaryTestPhase(Kind::transcribing); }
    static DictionaryTestPhase result(const QString& heardText)
    {
        return DictionaryTestPhase(Kind::result, heardText);
    }
    static DictionaryTestPhase failed(const QString& message)
    {
        return DictionaryTestPhase(Kind::failed, message);
    }

    Kind kind() const { return m_kind; }
    // The heard text of `result` or the message of `failed`; empty for the other cases.
    const QString& text() const { return m_text; }

    friend bool operator==(const DictionaryTestPhase& a, const DictionaryTestPhase& b)
    {
        return a.m_kind == b.m_kind && Text::canonicallyEqual(a.m_text, b.m_text);
    }

private:
    explicit DictionaryTestPhase(Kind kind, const QString& text = QString())
        : m_kind(kind)
        , m_text(text)
    {}

    Kind m_kind = Kind::idle;
    QString m_text;
};
