#pragma once

#include "records/PhaseValue.h"

enum class DictationPhaseKind
{
    ready,
    recording,
    transcribing,
    awaitingPlacement,
    copied,
    failed
};

// The state of the dictation that the application model publishes. `copied` and `failed` carry
// the message shown to the user.
class DictationPhase : public PhaseValue<DictationPhaseKind>
{
public:
    using Kind = DictationPhaseKind;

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

    // The message of `copied` and `failed`; empty for the other cases.
    const QString& message() const { return m_text; }

private:
    using PhaseValue::PhaseValue;
};
