#pragma once

#include "platform/Text.h"

#include <QString>

// The state of the dictation that the application model publishes. `copied` and `failed` carry
// the message shown to the user; two phases are equal when they are the same case with equal
// messages.
class DictationPhase
{
public:
    enum class Kind
    {
        ready,
        recording,
        transcribing,
        awaitingPlacement,
        copied,
        failed
    };

    DictationPhase() = default; // ready

    static DictationPhase ready() { return DictationPhase(Kind::ready); }
    static DictationPhase recording() { return DictationPhase(Kind::recording); }
    static DictationPhase transcribing() { return DictationPhase(Kind::transcribing); }
    static DictationPhase awaitingPlacement() { return DictationPhase(Kind::awaitingPlacement); }
    static DictationPhase copied(const QString& message)
    {
        return DictationPhase(Kind::copied, message);
    }
    static DictationPhase failed(const QString& message)
    {
        return DictationPhase(Kind::failed, message);
    }

    Kind kind() const { return m_kind; }
    // The message of `copied` and `failed`; empty for the other cases.
    const QString& message() const { return m_message; }

    friend bool operator==(const DictationPhase& a, const DictationPhase& b)
    {
        return a.m_kind == b.m_kind && Text::canonicallyEqual(a.m_message, b.m_message);
    }

private:
    explicit DictationPhase(Kind kind, const QString& message = QString())
        : m_kind(kind)
        , m_message(message)
    {}

    Kind m_kind = Kind::ready;
    QString m_message;
};
