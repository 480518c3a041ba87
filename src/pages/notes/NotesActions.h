#pragma once

#include "notes/store/Note.h"

#include <QString>
#include <QUuid>

#include <functional>

class NotesModel;
struct SpeakerNameSuggestion;

// Everything a notes view can do, as one record of closures over the notes controller. Views
// get note snapshots to show and this record to act with; a refused action changes nothing and
// says nothing. Only editTurn reports, through its result.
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
    std::function<void(const Note& note)> share;
    std::function<void(const QUuid& noteID)> removeAudio;
    std::function<void(const QUuid& noteID)> deleteNote; // "delete" is a keyword
    std::function<void(const QUuid& noteID, const QUuid& bookmarkID, const QString& label)>
        renameHighlight;
    std::function<void(const QUuid& noteID, const QUuid& bookmarkID)> deleteHighlight;
    std::function<void()> openSystemAudioSettings;
    std::function<bool(const QUuid& noteID, int index, const QString& text,
                       const QString& speakerName)>
        editTurn;
    std::function<void(const QUuid& noteID)> restoreTranscript;
    std::function<void(const QUuid& noteID, qint64 atMs)> bookmark;
    std::function<void(const QUuid& noteID, const QString& question)> ask;
    std::function<void(const QUuid& noteID, const QUuid& questionID)> retryQuestion;
    std::function<void(const QUuid& noteID, const SpeakerNameSuggestion& suggestion)>
        acceptNameSuggestion;
    std::function<void(const QUuid& noteID, const SpeakerNameSuggestion& suggestion)>
        dismissNameSuggestion;

    // Limits of the texts the record bounds before they reach the controller.
    static constexpr int titleLimit = 120;
    static constexpr int bookmarkLabelLimit = 80;
    static constexpr int speakerNameLimit = 40;

    // The record for a controller. `record` is kept as given: opening the main window belongs
    // to the application model. The closures keep the controller by reference, so it must
    // outlive every copy of the record (the application model holds it for the process).
    static NotesActions live(NotesModel& model, std::function<void()> record);
};
