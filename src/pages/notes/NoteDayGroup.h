#pragma once

#include "notes/store/ListedNote.h"

#include <QTimeZone>
#include <QUuid>

#include <optional>
#include <vector>

// A section of the notes list: "Now" for the note being recorded, else a day title and the
// run of notes of that day in list order.
struct NoteDayGroup
{
    QString title;
    std::vector<ListedNote> notes;

    static inline const QString nowTitle = QStringLiteral("Now");

    // Cuts the list into sections without sorting: the recorded note (when listed) alone under
    // "Now" first, then each run of notes with the same day title. A day that comes back after
    // another day starts a section of its own.
    static std::vector<NoteDayGroup> groups(const std::vector<ListedNote>& notes,
                                            const std::optional<QUuid>& recordingID, Timestamp now,
                                            const QTimeZone& zone);

    friend bool operator==(const NoteDayGroup&, const NoteDayGroup&) = default;
};
