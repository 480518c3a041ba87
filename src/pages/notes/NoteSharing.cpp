/*
 * Turns a note's title into a name for a text file and looks for the desktop's mail command.
 */
#include "pages/notes/NoteSharing.h"

#include "notes/store/Note.h"
#include "platform/Text.h"

#include <QStandardPaths>

QString NoteSharing::fileName(const Note& note)
{
    QString name;
    // The title "a/b" becomes "a-b"; a title of nothing but spaces ends up empty and takes the
    // fallback below.
    for (const QChar c : Text::trimmed(note.title))
        name += (c == QLatin1Char('/') || c.category() == QChar::Other_Control) ? QChar('-') : c;
    // "." and ".." name folders, not files.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("Note");
    return name + QStringLiteral(".txt");
}

bool NoteSharing::canEmail()
{
    return !QStandardPaths::findExecutable(QStringLiteral("xdg-email")).isEmpty();
}
