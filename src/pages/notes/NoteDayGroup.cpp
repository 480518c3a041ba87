/*
 * Splits the listed notes into titled sections in a single pass, after lifting the recorded note
 * out into a section of its own.
 */
#include "pages/notes/NoteDayGroup.h"

#include "notes/store/NoteFormat.h"

#include <algorithm>

std::vector<NoteDayGroup> NoteDayGroup::groups(const std::vector<ListedNote>& notes,
                                               const std::optional<QUuid>& recordingID,
                                               Timestamp now, const QTimeZone& zone)
{
    std::vector<NoteDayGroup> result;
    if (recordingID) {
        const auto live = std::find_if(notes.begin(), notes.end(), [&](const ListedNote& note) {
            return note.id == *recordingID;
        });
        // An id that is not in the list adds no section.
        if (live != notes.end())
            result.push_back({nowTitle, {*live}});
    }
    for (const ListedNote& note : notes) {
        // Passed over without ending a run, so notes of one day on either side of it still share a
        // section.
        if (recordingID && note.id == *recordingID)
            continue;
        const QString title = NoteFormat::day(note.createdAt, now, zone);
        if (!result.empty() && result.back().title == title)
            result.back().notes.push_back(note);
        else
            result.push_back({title, {note}});
    }
    return result;
}
