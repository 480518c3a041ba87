/*
 * Lists the note sources and gives each its stored text; any value but a call becomes "room".
 */
#include "notes/store/NoteSource.h"

#include <array>

template <> std::span<const NoteSource> allCases<NoteSource>()
{
    static constexpr std::array cases{NoteSource::room, NoteSource::call};
    return cases;
}

QString rawValue(NoteSource source)
{
    return source == NoteSource::call ? QStringLiteral("call") : QStringLiteral("room");
}
