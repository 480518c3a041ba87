/*
 * Lists the note states and gives each its stored text; a new state needs an entry in both.
 */
#include "notes/store/NoteState.h"

#include <array>

template <> std::span<const NoteState> allCases<NoteState>()
{
    static constexpr std::array cases{NoteState::recording, NoteState::finishing, NoteState::ready,
                                      NoteState::retry, NoteState::interrupted};
    return cases;
}

QString rawValue(NoteState state)
{
    switch (state) {
    case NoteState::recording:
        return QStringLiteral("recording");
    case NoteState::finishing:
        return QStringLiteral("finishing");
    case NoteState::ready:
        return QStringLiteral("ready");
    case NoteState::retry:
        return QStringLiteral("retry");
    case NoteState::interrupted:
        return QStringLiteral("interrupted");
    }
    // Reached only by a value outside the enumerators, which gets a null string.
    return {};
}
