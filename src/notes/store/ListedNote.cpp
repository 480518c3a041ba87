/*
 * Copies a note's row fields and computes its preview text once, at construction.
 */
#include "notes/store/ListedNote.h"

ListedNote::ListedNote(const Note& note)
    : id(note.id)
    , title(note.title)
    , createdAt(note.createdAt)
    , durationMs(note.durationMs)
    , state(note.state)
    , source(note.source)
    , sourceApp(note.sourceApp)
    , preview(note.preview())
{}
