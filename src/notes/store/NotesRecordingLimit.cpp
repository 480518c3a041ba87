/*
 * Turns a recording limit into hours and milliseconds by its position in the enum, so the
 * enumerators must stay in order from one.
 */
#include "notes/store/NotesRecordingLimit.h"

#include <array>

template <> std::span<const NotesRecordingLimit> allCases<NotesRecordingLimit>()
{
    static constexpr std::array cases{NotesRecordingLimit::one, NotesRecordingLimit::two,
                                      NotesRecordingLimit::three, NotesRecordingLimit::four};
    return cases;
}

int rawValue(NotesRecordingLimit limit)
{
    return int(limit) + 1;
}

qint64 milliseconds(NotesRecordingLimit limit)
{
    // Three hours give 10,800,000.
    return qint64(rawValue(limit)) * 3'600'000;
}
