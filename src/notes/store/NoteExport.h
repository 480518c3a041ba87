#pragma once

#include "notes/store/Note.h"

#include <QString>
#include <QTimeZone>

// A note as plain text in its fixed layouts, for the clipboard and for sharing. Pure functions of
// the note; dates are written in `zone`.
namespace NoteExport {

// Shown above the summary when edits made it out of date.
inline const QString staleSentence =
    QStringLiteral("Summary from an earlier transcript. Refresh it to include the latest edits.");

// "[m:ss] Name: text", one line per turn that has text.
QString transcript(const Note& note);
// The same for some turns of the note (a selection of them): names come from the note.
QString transcript(const Note& note, const std::vector<NoteTurn>& turns);
// The overview, the timed points by group and the topics.
QString summary(const Note& note);
// A message draft after the meeting: subject, overview and the untimed points. Empty when the
// summary has no points.
QString followUp(const Note& note);
// The whole note as a document: title, header line, summary, bookmarks and transcript.
QString share(const Note& note, const QTimeZone& zone);

} // namespace NoteExport
