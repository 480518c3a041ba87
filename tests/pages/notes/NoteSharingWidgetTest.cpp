/*
 * Checks two rules for sharing a note: its title becomes a plain file name, and email is on offer
 * just while an executable xdg-email can be found on PATH.
 */
#include "pages/notes/NoteSharing.h"

#include "notes/store/Note.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(NoteSharing, FileNamesStayInTheirFolder)
{
    // A slash or line break becomes a dash, while ".." and a title of blanks fall back to "Note".
    const std::pair<QString, QString> cases[] = {{"Plans/Q3 review", "Plans-Q3 review.txt"},
                                                 {"..", "Note.txt"},
                                                 {"   ", "Note.txt"},
                                                 {"Line\nbreak", "Line-break.txt"},
                                                 {"Café ☕", "Café ☕.txt"}};
    Note note;
    for (const auto& [title, expected] : cases) {
        note.title = title;
        EXPECT_EQ(NoteSharing::fileName(note), expected) << title.toStdString();
    }
}

TEST(NoteSharing, EmailIsOfferedOnlyWithAComposerOnPath)
{
    QTemporaryDir folder;
    const QByteArray saved = qgetenv("PATH");
    // The folder starts empty, so the first answer must be no. The second call has to search again
    // instead of remembering it.
    qputenv("PATH", folder.path().toUtf8());
    EXPECT_FALSE(NoteSharing::canEmail());
    QFile script(folder.filePath(QStringLiteral("xdg-email")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    EXPECT_TRUE(NoteSharing::canEmail());
    qputenv("PATH", saved);
}

} // namespace
