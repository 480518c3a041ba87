// The real program started on a data folder another account could have changed: the folder is
// made private and nothing in it is removed or changed (what another account put there is refused
// where it would be used), and a link to a shared folder is refused without closing or clearing
// that folder.
#include "ProgramProcess.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t nobody = 65534;

mode_t modeOf(const QString& path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

bool plant(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool giveTo(const QString& path, uid_t uid = nobody)
{
    return ::lchown(QFile::encodeName(path).constData(), uid, uid) == 0;
}

class PlantedFolders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::require("DISPLAY");
        TestEnvironment::require("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_EQ(::getuid(), 0u) << "needs root to act as another user";
        for (const char* folder : {"run", "config", "data", "cache"})
            ASSERT_TRUE(QDir().mkpath(home.filePath(folder)));
        QFile::setPermissions(home.filePath("run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void TearDown() override
    {
        if (HasFailure() && program)
            std::fprintf(stderr, "program output:\n%s\n", qPrintable(program->lines.join('\n')));
        program.reset();
    }

    void startProgram()
    {
        QProcessEnvironment env =
            inOwnFolders(QProcessEnvironment::systemEnvironment(), home.path());
        program = std::make_unique<Program>(env, QStringLiteral(ONDREL_PROGRAM),
                                            QStringList{"--qa-hotkey-log"}, home.path());
        ASSERT_TRUE(program->waitReady()) << "the program did not grab its shortcut";
    }

    bool said(const QString& part) const
    {
        return waitUntil([&] {
            for (const QString& line : program->lines) {
                if (line.contains(part))
                    return true;
            }
            return false;
        });
    }

    QString data() const { return home.filePath("data/Kelvane"); }

    QTemporaryDir home;
    std::unique_ptr<Program> program;
};

} // namespace

// Open to everyone, with another account's environment and model in it: made private, and said
// so; their entries and the user's stay as they are.
TEST_F(PlantedFolders, AnOpenDataFolderIsMadePrivateWithNothingInItRemoved)
{
    ASSERT_TRUE(plant(data() + "/qwen-venv/bin/python", "#!/bin/sh\n"));
    ASSERT_TRUE(plant(data() + "/models/Qwen3-ASR-1.7B-bf16/model.safetensors", "weights"));
    for (const char* planted :
         {"qwen-venv", "qwen-venv/bin", "qwen-venv/bin/python", "models",
          "models/Qwen3-ASR-1.7B-bf16", "models/Qwen3-ASR-1.7B-bf16/model.safetensors"})
        ASSERT_TRUE(giveTo(QDir(data()).filePath(planted))) << planted;
    ASSERT_TRUE(plant(data() + "/Notes/mine.txt", "the user's own"));
    ASSERT_EQ(::chmod(QFile::encodeName(data()).constData(), 0777), 0);
    const char* const kept[] = {"qwen-venv", "qwen-venv/bin/python", "models",
                                "models/Qwen3-ASR-1.7B-bf16/model.safetensors", "Notes/mine.txt"};
    QHash<QString, mode_t> modeBefore;
    for (const char* entry : kept) {
        modeBefore.insert(entry, modeOf(QDir(data()).filePath(entry)));
        ASSERT_NE(modeBefore.value(entry), 0u) << entry;
    }

    startProgram();
    EXPECT_TRUE(said(QStringLiteral("the folder “%1” was open to others (everyone may write to it "
                                    "(mode 0777)): it is private now (mode 0700); nothing in it "
                                    "was removed or changed")
                         .arg(data())));
    EXPECT_EQ(modeOf(data()), 0700u);
    for (const char* entry : kept)
        EXPECT_EQ(modeOf(QDir(data()).filePath(entry)), modeBefore.value(entry)) << entry;
}

// A link in its place to a shared folder that others may write to (as the temporary folder is):
// refused with the reason; the shared folder keeps its mode and what others have in it.
TEST_F(PlantedFolders, ALinkToASharedFolderIsRefused)
{
    const QString shared = home.filePath("shared");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    ASSERT_TRUE(plant(shared + "/someone's file", "theirs"));
    ASSERT_TRUE(giveTo(shared + "/someone's file"));
    ASSERT_TRUE(QFile::link(shared, data()));

    startProgram();
    EXPECT_TRUE(
        said(QStringLiteral("Could not use the folder “%1”: it is a link to a folder others "
                            "may change: “%2”. Link only to a folder of yours that no one else may "
                            "use (chmod 700 it), or remove the link.")
                 .arg(data(), shared)));
    EXPECT_EQ(modeOf(shared), 01777u);
    EXPECT_NE(modeOf(shared + "/someone's file"), 0u);
}

// Open to the user's own group alone (root's, here), as a umask of 002 makes it: no one else could
// change it, and it is made private all the same, and said so.
TEST_F(PlantedFolders, AFolderOpenToTheUsersOwnGroupIsMadePrivateAndSaidSo)
{
    ASSERT_EQ(::getegid(), 0u) << "counts on root's group, root's alone";
    ASSERT_TRUE(plant(data() + "/Notes/mine.txt", "the user's own"));
    ASSERT_EQ(::chmod(QFile::encodeName(data()).constData(), 0775), 0);

    startProgram();
    EXPECT_TRUE(said(QStringLiteral("the folder “%1” was mode 0775, though no one else could "
                                    "change it: it is private now (mode 0700); nothing in it was "
                                    "removed or changed")
                         .arg(data())));
    EXPECT_EQ(modeOf(data()), 0700u);
}
