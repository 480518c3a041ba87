#pragma once

// How a processing pass ended, and so what the notes controller does next.
enum class NoteProcessOutcome
{
    failed,         // stopped on an error; the note carries the message
    accountBlocked, // stopped on an account error of the web service; the note carries the message
    waiting,        // nothing more to do now: still recording, or a section is still open
    finished,       // every section transcribed and the note finished
    cancelled,      // the pass was stopped, or the note is gone or unreadable
};
