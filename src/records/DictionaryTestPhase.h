#pragma once

#include "records/PhaseValue.h"

enum class DictionaryTestPhaseKind
{
    idle,
    recording,
    transcribing,
    result,
    failed
};

// The state of the recorded test of the personal dictionary on the words page. `result` carries
// the heard text, `failed` a message.
class DictionaryTestPhase : public PhaseValue<DictionaryTestPhaseKind>
{
public:
    using Kind = DictionaryTestPhaseKind;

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

    // The heard text of `result` or the message of `failed`; empty for the other cases.
    const QString& text() const { return m_text; }

private:
    using PhaseValue::PhaseValue;
};
