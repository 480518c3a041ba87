#pragma once

#include "notes/store/Note.h"

#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include <functional>

class NotesModel;
struct SpeakerNameSuggestion;

// Everything a notes view can do, as one record of closures over the notes controller. Views
// get note snapshots to show and this record to act with; a refused action changes nothing and
// says nothing. Only editTurn (and the two share actions that write elsewhere) report, through
// their results.
struct NotesActions
{
    std::function<void()> record;
    std::function<void(const QUuid& noteID)> select;
    std::function<void()> stop;
    std::function<void()> highlight;
    std::function<void(const QUuid& noteID)> retry;
    std::function<void(const QUuid& noteID)> refreshSummary;
    std::function<void(const QUuid& noteID, const QString& title)> rename;
    std::function<void(const QUuid& noteID, const QString& you, const QString& them)>
        setSpeakerNames;
    std::function<void(const Note& note)> copySummary;
    std::function<void(const Note& note)> copyFollowUp;
    std::function<void(const Note& note)> copyTranscript;
    // Sharing a note as text, the three ways this desktop offers: to the clipboard, saved as a
    // file the user picks, or handed to the mail program.
    std::function<void(const Note& note)> copyShare;
    std::function<QCoro::Task<bool>(const Note& note, const QString& path)> saveShare;
    std::function<QCoro::Task<bool>(const Note& note)> emailShare;
    std::function<void(const QUuid& noteID)> removeAudio;
    std::function<void(const QUuid& noteID)> deleteNote; // "delete" is a keyword
    std::function<void(const QUuid& noteID, const QUuid& bookmarkID, const QString& label)>
        renameHighlight;
    std::function<void(const QUuid& noteID, const QUuid& bookmarkID)> deleteHighlight;
    std::function<void()> openSystemAudioSettings;
    // Replaces the passage at `index`, which must still be `turn` (the note may have changed
    // while the edit sheet was open); true when the edit was stored.
    std::function<QCoro::Task<bool>(const QUuid& noteID, qsizetype index, const NoteTurn& turn,
                                    const QString& text, const QString& speakerName)>
        editTurn;
    std::function<void(const QUuid& noteID)> restoreTranscript;
    std::function<void(const QUuid& noteID, qint64 atMs)> bookmark;
    std::function<void(const QUuid& noteID, const QString& question)> ask;
    std::function<void(const QUuid& noteID, const QUuid& questionID)> retryQuestion;
    std::function<void(const QUuid& noteID, const SpeakerNameSuggestion& suggestion)>
        acceptNameSuggestion;
    std::function<void(const QUuid& noteID, const SpeakerNameSuggestion& suggestion)>
        dismissNameSuggestion;

    // The record for a controller. `record` is kept as given: opening the main window belongs
    // to the application model. Once the controller is gone the closures do nothing (editTurn and
    // the share writes answer false).
    static NotesActions live(NotesModel& model, std::function<void()> record);
};
