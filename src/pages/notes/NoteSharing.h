#pragma once

#include <QString>

struct Note;

// What the page's Share menu needs to know of the desktop.
namespace NoteSharing {

// The note's title as a file name: "/" and control characters replaced, ".txt" added.
QString fileName(const Note& note);
// Whether the desktop's e-mail composer (xdg-email) is on PATH.
bool canEmail();

} // namespace NoteSharing
