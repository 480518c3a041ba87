#pragma once

#include "platform/Text.h"

#include <QString>

// The state of the connection check shown in Settings. `ready` and `failed` carry a message.
class TranscriptionCheckPhase
{
public:
    enum class Kind
    {
        idle,
        checking,
        ready,
        failed
    };

    TranscriptionCheckPhase() = default; // idle

    static TranscriptionCheckPhase idle() { return TranscriptionCheckPhase(Kind::idle); }
    static TranscriptionCheckPhase checking() { return TranscriptionCheckPhase(Kind::checking); }
    static TranscriptionCheckPhase ready(const QString& message)
    {
        return TranscriptionCheckPhase(Kind::ready, message);
    }
    static TranscriptionCheckPhase failed(const QString& message)
    {
        return TranscriptionCheckPhase(Kind::failed, message);
    }

    Kind kind() const { return m_kind; }
    // The message of `ready` and `failed`; empty for the other cases.
    const QString& message() const { return m_message; }

    friend bool operator==(const TranscriptionCheckPhase& a, const TranscriptionCheckPhase& b)
    {
        return a.m_kind == b.m_kind && Text::canonicallyEqual(a.m_message, b.m_message);
    }

private:
    explicit TranscriptionCheckPhase(Kind kind, const QString& message = QString())
        : m_kind(kind)
        , m_message(message)
    {}

    Kind m_kind = Kind::idle;
    QString m_message;
};
