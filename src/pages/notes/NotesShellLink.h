#pragma once

#include "notes/controller/NotesModel.h"
#include "pages/ShellNotes.h"

// The shell's view of the notes controller: the sidebar's recording badge and the meetings page
// opening on its list.
class NotesShellLink final : public ShellNotes
{
public:
    explicit NotesShellLink(NotesModel& notes, QObject* parent = nullptr)
        : ShellNotes(parent)
        , m_notes(notes)
    {
        connect(&notes, &NotesModel::recordingChanged, this, &ShellNotes::recordingChanged);
    }

    std::optional<qint64> recordingElapsedMs() const override
    {
        if (const auto& recording = m_notes.recording())
            return recording->elapsedMs;
        return std::nullopt;
    }

    void clearSelection() override { m_notes.select(std::nullopt); }

private:
    NotesModel& m_notes;
};
