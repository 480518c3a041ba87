#include "shell/PreviewNotes.h"

#include "notes/store/NotesStore.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QUuid>

PreviewNotes::PreviewNotes(const QString& runtimeFolder)
    : m_folder(QDir(runtimeFolder)
                   .filePath(QStringLiteral("OndrelPreviewNotes-") +
                             QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()))
{
    PrivateFiles::ensureFolder(m_folder, PrivateFiles::Existing::MustBeOwn);
}

PreviewNotes::~PreviewNotes()
{
    // By its bytes: Qt's own removal would name a twin of a folder whose name is no UTF-8.
    PathBytes::removeAll(m_folder);
}

NotesEnvironment PreviewNotes::environment(NoteAudioExporting* exporter)
{
    NotesEnvironment env;
    env.store = std::make_shared<NotesStore>(m_folder);
    env.service = &m_service;
    env.exporter = exporter;
    env.clock = SignInClock::live();
    env.now = &Timestamp::now;
    return env;
}
