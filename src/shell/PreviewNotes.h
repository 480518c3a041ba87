#pragma once

#include "notes/controller/NotesEnvironment.h"
#include "service/UnreachableNotesService.h"

#include <QString>

// The notes controller's services for a preview window: a store over a throw-away folder
// "OndrelPreviewNotes-<UUID>" in the program's runtime folder, removed with this object, and the
// unreachable notes service. With a controller that is not live, a preview touches no note,
// microphone or web service.
class PreviewNotes
{
public:
    // Throws FileError when the folder cannot be made.
    explicit PreviewNotes(const QString& runtimeFolder);
    ~PreviewNotes();
    PreviewNotes(const PreviewNotes&) = delete;
    PreviewNotes& operator=(const PreviewNotes&) = delete;

    const QString& folder() const { return m_folder; }
    // The store and the service; the caller adds what the preview's player and clipboard need.
    NotesEnvironment environment(NoteAudioExporting* exporter);

private:
    QString m_folder;
    UnreachableNotesService m_service;
};
