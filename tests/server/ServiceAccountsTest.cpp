// The real service started as a normal user, one with a group of its own (daemon) and one whose
// group is not its own (nobody, group nogroup), on folders the other account changed: a start is
// never blocked by what the other planted, nothing of the user's is removed or re-moded, and a
// folder reached through a place the other could change is refused, saying where.
#include "LocalServiceFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t daemonAccount = 1;
constexpr uid_t nobody = 65534;

const QString probe = QStringLiteral(ONDREL_BUILD_DIR "/tests/server/service_start_probe");

// What the probe found, run as `uid` (and its group of the same number) with its folders in
// `home`.
QJsonObject probeAs(uid_t uid, const QString& home)
{
    QProcess process;
    process.setProcessEnvironment(environmentIn(home));
    const QString id = QString::number(uid);
    process.start("setpriv",
                  {"--reuid=" + id, "--regid=" + id, "--clear-groups", probe,
                   QStringLiteral(ONDREL_BUILD_DIR "/ondrel-service"), home + "/run/Kelvane"});
    process.waitForFinished(30000);
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

void own(const QString& path, uid_t uid)
{
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), uid, uid), 0) << path.toStdString();
}

mode_t modeOf(const QString& path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

void write(const QString& path, const QByteArray& bytes, uid_t uid)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
    file.close();
    own(path, uid);
}

// `user`'s home in `root` (made readable to all) with its folders, the runtime folder 0700.
QString homeOf(const QTemporaryDir& root, uid_t user)
{
    EXPECT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    const QString home = root.filePath("home");
    for (const char* folder : {"", "/run", "/data", "/state", "/cache"}) {
        QDir().mkpath(home + folder);
        own(home + folder, user);
    }
    EXPECT_EQ(::chmod(QFile::encodeName(home + "/run").constData(), 0700), 0);
    return home;
}

// Runs `run` for each account as the user, the other account being the one that plants, in a
// fresh folder of its own.
void asEachAccount(const std::function<void(uid_t user, uid_t other, const QTemporaryDir& root,
                                            const QString& home)>& run)
{
    ASSERT_EQ(::geteuid(), 0u) << "acts as other accounts";
    for (const uid_t user : {daemonAccount, nobody}) {
        SCOPED_TRACE(user);
        QTemporaryDir root;
        run(user, user == nobody ? daemonAccount : nobody, root, homeOf(root, user));
    }
}

} // namespace

TEST(ServiceAccounts, WhatAnotherAccountPlantedBlocksNothingAndNothingOfTheUsersChanges)
{
    asEachAccount([](uid_t user, uid_t other, const QTemporaryDir&, const QString& home) {
        const QString data = home + "/data/Kelvane";
        QDir().mkpath(data);
        own(data, user);
        // Made with umask 002: the user's script and the data folder open to the user's group.
        write(data + "/run.sh", "#!/bin/sh\n", user);
        ASSERT_EQ(::chmod(QFile::encodeName(data + "/run.sh").constData(), 0775), 0);
        // The other account moved the user's notes into a folder of its own, and left a folder
        // named as an old repair mark with something in it.
        for (const char* name : {"A1", "B2"}) {
            write(data + "/P/Notes/" + name + "/note.json", name, user);
            own(data + "/P/Notes/" + name, user);
        }
        own(data + "/P/Notes", user);
        own(data + "/P", other);
        write(data + "/.repair-unfinished/x", "theirs", other);
        own(data + "/.repair-unfinished", other);
        ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0777), 0);

        const QJsonObject started = probeAs(user, home);
        const qint64 pid = started.value("pid").toInteger();
        EXPECT_GT(pid, 0) << QJsonDocument(started).toJson().toStdString();
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
        EXPECT_EQ(modeOf(data), 0700u);
        EXPECT_EQ(modeOf(data + "/run.sh"), 0775u);
        for (const char* kept :
             {"/P/Notes/A1/note.json", "/P/Notes/B2/note.json", "/.repair-unfinished/x"})
            EXPECT_TRUE(QFile::exists(data + kept)) << kept;
    });
}

// The user's data folder is a link to a path through a folder open to everyone, where the other
// account put its own link to a private folder of the user's: refused, naming the open folder.
TEST(ServiceAccounts, AFolderReachedThroughAnOpenFolderIsRefused)
{
    asEachAccount([](uid_t user, uid_t other, const QTemporaryDir& root, const QString& home) {
        QDir().mkpath(home + "/keys");
        own(home + "/keys", user);
        ASSERT_EQ(::chmod(QFile::encodeName(home + "/keys").constData(), 0700), 0);
        const QString open = root.filePath("x");
        QDir().mkpath(open);
        ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
        ASSERT_TRUE(QFile::link(home + "/keys", open + "/kdata"));
        own(open + "/kdata", other);
        ASSERT_TRUE(QFile::link(open + "/kdata", home + "/data/Kelvane"));
        own(home + "/data/Kelvane", user);

        const QJsonObject started = probeAs(user, home);
        EXPECT_EQ(started.value("pid").toInteger(), 0);
        EXPECT_TRUE(started.value("failure").toString().contains(
            QStringLiteral("Could not use the folder “%1”: another user could change “%2”: "
                           "everyone may write to it (mode 0777). Take their write access away "
                           "(chmod go-w “%2”).")
                .arg(home + "/data/Kelvane", open)))
            << QJsonDocument(started).toJson().toStdString();
        EXPECT_TRUE(QDir(home + "/keys").isEmpty());
    });
}
