#include "desktop/DesktopFakes.h"
#include "notes/store/NoteExport.h"
#include "pages/notes/NoteSharing.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

struct Sharing : ::testing::Test
{
    QTemporaryDir folder;
    QByteArray savedPath = qgetenv("PATH");
    Note note;

    Sharing()
    {
        note.id = QUuid::createUuid();
        note.title = QStringLiteral("Plans/Q3 review");
        note.state = NoteState::ready;
        note.turns = {{Note::youSpeaker, 0, 4'000, QStringLiteral("We ship on Friday.")}};
    }
    ~Sharing() override { qputenv("PATH", savedPath); }

    QString argumentsFile() const { return folder.filePath(QStringLiteral("arguments")); }

    // A stand-in composer on PATH that writes each argument on a line of its own.
    void installMailer()
    {
        const QString bin = folder.filePath(QStringLiteral("bin"));
        QDir().mkpath(bin);
        QFile script(bin + QStringLiteral("/xdg-email"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; "
                                    "done > '%1.part'\nmv '%1.part' '%1'\n")
                         .arg(argumentsFile())
                         .toUtf8());
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ExeOwner);
        qputenv("PATH", bin.toUtf8() + ':' + savedPath);
    }

    QStringList mailerArguments()
    {
        if (!waitUntil([&] { return QFile::exists(argumentsFile()); }))
            return {};
        QFile file(argumentsFile());
        file.open(QIODevice::ReadOnly);
        QStringList arguments = QString::fromUtf8(file.readAll()).split(QStringLiteral("\n--\n"));
        arguments.removeLast();
        return arguments;
    }
};

TEST_F(Sharing, SavedFileEqualsTheShareDocument)
{
    NoteSharing sharing(nullptr, folder.filePath("attachments"), folder.path());
    QString suggested;
    sharing.chooseFile = [&](QWidget*, const QString& path) {
        suggested = path;
        return folder.filePath(QStringLiteral("saved.txt"));
    };
    ASSERT_TRUE(sharing.saveAs(note, nullptr));
    EXPECT_EQ(suggested, folder.filePath(QStringLiteral("Plans-Q3 review.txt")));
    QFile saved(folder.filePath(QStringLiteral("saved.txt")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(saved.readAll()),
              NoteExport::share(note, QTimeZone::systemTimeZone()));

    // A cancelled dialog writes nothing; an unwritable place reports failure.
    sharing.chooseFile = [](QWidget*, const QString&) { return QString(); };
    EXPECT_FALSE(sharing.saveAs(note, nullptr));
    sharing.chooseFile = [&](QWidget*, const QString&) {
        return folder.filePath(QStringLiteral("missing/folder/x.txt"));
    };
    EXPECT_FALSE(sharing.saveAs(note, nullptr));
}

TEST_F(Sharing, FileNamesStayInTheirFolder)
{
    const std::pair<QString, QString> cases[] = {{"a/b", "a-b.txt"},
                                                 {"..", "Note.txt"},
                                                 {"   ", "Note.txt"},
                                                 {"Line\nbreak", "Line-break.txt"},
                                                 {"Café ☕", "Café ☕.txt"}};
    for (const auto& [title, expected] : cases) {
        note.title = title;
        EXPECT_EQ(NoteSharing::fileName(note), expected) << title.toStdString();
    }
}

TEST_F(Sharing, CopyGoesThroughTheClipboardWriter)
{
    FakeClipboard clipboard;
    NoteSharing sharing(&clipboard, folder.filePath("attachments"), folder.path());
    sharing.copy(note);
    ASSERT_FALSE(clipboard.content.formats.isEmpty());
    EXPECT_EQ(clipboard.content.formats.first(),
              qMakePair(QStringLiteral("text/plain"),
                        NoteExport::share(note, QTimeZone::systemTimeZone()).toUtf8()));
}

TEST_F(Sharing, MailerGetsTheBodyOrForLongNotesAnAttachment)
{
    qputenv("PATH", folder.filePath(QStringLiteral("empty")).toUtf8());
    EXPECT_TRUE(NoteSharing::mailer().isEmpty());
    NoteSharing sharing(nullptr, folder.filePath("attachments"), folder.path());
    EXPECT_FALSE(sharing.email(note));

    installMailer();
    ASSERT_FALSE(NoteSharing::mailer().isEmpty());
    ASSERT_TRUE(sharing.email(note));
    const QString document = NoteExport::share(note, QTimeZone::systemTimeZone());
    EXPECT_EQ(mailerArguments(),
              (QStringList{"--utf8", "--subject", note.title, "--body", document}));

    QFile::remove(argumentsFile());
    for (int i = 0; i < 60; ++i)
        note.turns.push_back({Note::themSpeaker, i * 5'000, i * 5'000 + 4'000,
                              QStringLiteral("A longer passage that makes the note long.")});
    ASSERT_GT(NoteSharing::document(note).size(), NoteSharing::longDocument);
    ASSERT_TRUE(sharing.email(note));
    const QStringList arguments = mailerArguments();
    const QString attached = folder.filePath(QStringLiteral("attachments/Plans-Q3 review.txt"));
    EXPECT_EQ(arguments, (QStringList{"--utf8", "--subject", note.title, "--attach", attached}));
    QFile file(attached);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), NoteSharing::document(note));
    EXPECT_EQ(QFile::permissions(folder.filePath(QStringLiteral("attachments"))) & 0x0077, 0);
}

} // namespace
