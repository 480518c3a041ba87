#pragma once

#include "records/PhaseValue.h"

enum class TranscriptionCheckPhaseKind
{
    idle,
    checking,
    ready,
    failed
};

// The state of the connection check shown in Settings. `ready` and `failed` carry a message.
class TranscriptionCheckPhase : public PhaseValue<TranscriptionCheckPhaseKind>
{
public:
    using Kind = TranscriptionCheckPhaseKind;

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

    // The message of `ready` and `failed`; empty for the other cases.
    const QString& message() const { return m_text; }

private:
    using PhaseValue::PhaseValue;
};
