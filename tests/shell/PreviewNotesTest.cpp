#include "shell/PreviewNotes.h"

#include "notes/controller/NotesModel.h"
#include "notes/store/NotesStore.h"
#include "platform/PathBytes.h"
#include "support/FileChecks.h"
#include "support/TaskRunner.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// A preview's controller lists nothing of the real notes, cannot record, and leaves no folder.
TEST(PreviewNotes, AThrowAwayStoreThatGoesWithThePreview)
{
    QTemporaryDir runtime;
    QString folder;
    {
        PreviewNotes preview(runtime.path());
        folder = preview.folder();
        EXPECT_TRUE(QFileInfo(folder).isDir());
        EXPECT_EQ(QFileInfo(folder).absolutePath(), QFileInfo(runtime.path()).absoluteFilePath());
        EXPECT_TRUE(QFileInfo(folder).fileName().startsWith(QStringLiteral("OndrelPreviewNotes-")));
        NotesEnvironment env = preview.environment(nullptr);
        EXPECT_EQ(env.store->root(), folder);
        NotesModel notes(std::move(env), false);
        TaskRunner::run(notes.load());
        notes.requestRecording();
        EXPECT_FALSE(TaskRunner::run(notes.startRecording(NoteSource::room)));
        EXPECT_FALSE(notes.recording());
        EXPECT_TRUE(QDir(folder).isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// In a runtime folder named in bytes that are no text, the preview's folder is made there and
// goes with the preview, with what was written in it.
TEST(PreviewNotes, ItsFolderGoesAlsoFromAFolderNamedInBytesThatAreNoText)
{
    QTemporaryDir runtime;
    const FileChecks::BytesFolder cafe(runtime.path());
    ASSERT_TRUE(cafe.made);
    {
        PreviewNotes preview(PathBytes::decode(cafe.path));
        const QByteArray folder = PathBytes::encode(preview.folder());
        ASSERT_TRUE(folder.startsWith(cafe.path + "/OndrelPreviewNotes-"));
        ASSERT_TRUE(FileChecks::writeFileAt(folder + "/left\xE9", "x"));
        EXPECT_EQ(FileChecks::namesIn(cafe.path).size(), 1);
    }
    EXPECT_TRUE(FileChecks::namesIn(cafe.path).isEmpty());
}
