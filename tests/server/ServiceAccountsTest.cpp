// The real service started as a normal user, one with a group of its own (daemon) and one whose
// group is not its own (nobody, group nogroup), on folders the other account changed: a start is
// never blocked by what the other planted, nothing of the user's is removed or re-moded, and a
// folder reached through a place the other could change is refused, saying where.
#include "LocalServiceFixture.h"

#include <QDir>
#include <QDirIterator>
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

const QString service = QStringLiteral(ONDREL_BUILD_DIR "/ondrel-service");

// `program` with `arguments` run as `uid` (and its group of the same number) in `environment`:
// its standard output, or its standard error with `errors`.
QByteArray runAs(uid_t uid, const QProcessEnvironment& environment, const QString& program,
                 const QStringList& arguments, bool errors = false)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    const QString id = QString::number(uid);
    process.start("setpriv",
                  QStringList{"--reuid=" + id, "--regid=" + id, "--clear-groups", program} +
                      arguments);
    process.waitForFinished(30000);
    return errors ? process.readAllStandardError() : process.readAllStandardOutput();
}

// What the probe found, run as `uid` in `environment` with the runtime folder `runtime`.
QJsonObject probeWith(uid_t uid, const QProcessEnvironment& environment, const QString& runtime)
{
    return QJsonDocument::fromJson(runAs(uid, environment, probe, {service, runtime})).object();
}

// The same with its folders in `home`.
QJsonObject probeAs(uid_t uid, const QString& home)
{
    return probeWith(uid, environmentIn(home), home + "/run/Kelvane");
}

// Whether the probe found a service, which it then stops.
bool startedAndStopped(const QJsonObject& started)
{
    const qint64 pid = started.value("pid").toInteger();
    if (pid > 0)
        ::kill(pid_t(pid), SIGTERM);
    return pid > 0;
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
            // root's folder: no command of the user's mends it.
            QStringLiteral("Could not use the program's folders: another user could change “%1”: "
                           "everyone may write to it (mode 0777). Only the administrator can take "
                           "that access away.")
                .arg(open)))
            << QJsonDocument(started).toJson().toStdString();
        EXPECT_TRUE(QDir(home + "/keys").isEmpty());
    });
}

// Links on the way to the library that the folder walk accepts, as each account: the data home a
// link to another folder of the user's, `Kelvane` a link of the user's to a private folder, and
// the home under a link of root's. A service whose library does not open does not start, so each
// start shows that the library opened.
TEST(ServiceAccounts, TheLibraryOpensThroughLinksTheWalkAccepts)
{
    ASSERT_EQ(::geteuid(), 0u) << "acts as other accounts";
    // Each puts its links in place for `user` in `root` and answers the home to start in and
    // where the library is then kept.
    using Shape = std::function<std::pair<QString, QString>(uid_t user, const QTemporaryDir&)>;
    const Shape shapes[] = {
        [](uid_t user, const QTemporaryDir& root) {
            const QString home = homeOf(root, user);
            QDir(home + "/data").removeRecursively();
            QDir().mkpath(home + "/disk");
            own(home + "/disk", user);
            EXPECT_TRUE(QFile::link(home + "/disk", home + "/data"));
            own(home + "/data", user);
            return std::pair(home, home + "/disk/Kelvane/service");
        },
        [](uid_t user, const QTemporaryDir& root) {
            const QString home = homeOf(root, user);
            QDir().mkpath(home + "/mine");
            own(home + "/mine", user);
            EXPECT_EQ(::chmod(QFile::encodeName(home + "/mine").constData(), 0700), 0);
            EXPECT_TRUE(QFile::link(home + "/mine", home + "/data/Kelvane"));
            own(home + "/data/Kelvane", user);
            return std::pair(home, home + "/mine/service");
        },
        // As /home -> var/home: root's link, the user's home reached through it.
        [](uid_t user, const QTemporaryDir& root) {
            const QString home = homeOf(root, user);
            EXPECT_TRUE(QFile::link(".", root.filePath("var")));
            return std::pair(root.filePath("var/home"), home + "/data/Kelvane/service");
        },
    };
    for (const uid_t user : {daemonAccount, nobody}) {
        for (size_t shape = 0; shape < std::size(shapes); ++shape) {
            SCOPED_TRACE(testing::Message() << "account " << user << ", shape " << shape);
            QTemporaryDir root;
            const auto [home, kept] = shapes[shape](user, root);
            const QJsonObject started = probeAs(user, home);
            EXPECT_TRUE(startedAndStopped(started))
                << QJsonDocument(started).toJson().toStdString();
            EXPECT_TRUE(QFile::exists(kept + "/service.sqlite"));
        }
    }
}

// With a group shared with others and umask 002, every folder on the way that the group may
// write to is named in the first refusal, with one command; once it has run, the next start
// goes through. A group of the user's own may write to them: nothing is refused.
TEST(ServiceAccounts, OneStartNamesEveryFolderOthersMayWriteTo)
{
    ASSERT_EQ(::geteuid(), 0u) << "acts as other accounts";
    for (const uid_t user : {nobody, daemonAccount}) {
        SCOPED_TRACE(user);
        // Short: the program shows the first 300 characters of a reason. A space and a quote
        // mark in the names: the command must still run as shown.
        QTemporaryDir root(QDir::tempPath() + "/k5 it's-XXXXXX");
        ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
        const QString home = root.filePath("h");
        const QStringList open{home + "/.local", home + "/.local/share", home + "/.config",
                               home + "/.cache"};
        for (const QString& folder : QStringList{home, home + "/run"} + open) {
            QDir().mkpath(folder);
            own(folder, user);
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0775), 0);
        }
        ASSERT_EQ(::chmod(QFile::encodeName(home).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(home + "/run").constData(), 0700), 0);
        QProcessEnvironment environment;
        environment.insert("HOME", home);
        environment.insert("XDG_RUNTIME_DIR", home + "/run");
        environment.insert("PATH", "/usr/bin:/bin");
        const QString runtime = home + "/run/Kelvane";
        if (user == daemonAccount) {
            EXPECT_TRUE(startedAndStopped(probeWith(user, environment, runtime)));
            continue;
        }

        const auto word = [](QString path) { return "'" + path.replace("'", R"('"'"')") + "'"; };
        const QString command =
            QStringLiteral("chmod go-w %1 %2 %3 %4")
                .arg(word(open[0]), word(open[1]), word(open[2]), word(open[3]));
        QStringList reasons;
        for (const QString& folder : open)
            reasons.append(QStringLiteral("“%1”: the group “nogroup” may write to it (mode 0775)")
                               .arg(folder));
        const QString refusal =
            QStringLiteral("Could not use the program's folders: another user could change 4 "
                           "folders on their way. Take their write access away (%1). %2.")
                .arg(command, reasons.join("; "));
        // The service's own words, whole; the program shows their start.
        const QString printed =
            QString::fromUtf8(runAs(user, environment, service, {}, true)).trimmed();
        EXPECT_TRUE(printed.endsWith("ondrel-service: " + refusal)) << printed.toStdString();
        const QJsonObject refused = probeWith(user, environment, runtime);
        EXPECT_EQ(refused.value("pid").toInteger(), 0);
        EXPECT_TRUE(refused.value("failure").toString().contains(
            refusal.left(refusal.indexOf(command) + command.size())))
            << QJsonDocument(refused).toJson().toStdString();

        // The command as shown, run by a shell.
        runAs(user, environment, "/bin/sh", {"-c", command});
        const QJsonObject started = probeWith(user, environment, runtime);
        EXPECT_TRUE(startedAndStopped(started)) << QJsonDocument(started).toJson().toStdString();
        for (const QString& folder : open)
            EXPECT_EQ(modeOf(folder), 0755u) << folder.toStdString();
    }
}

// Without a runtime dir (su, ssh, cron) the runtime folder is in the user's own state folder:
// whatever another account made first in the temporary directory under the names it would once
// have taken blocks no start and is left alone.
TEST(ServiceAccounts, NothingInTheTemporaryDirectoryBlocksAStartWithoutARuntimeDir)
{
    asEachAccount([](uid_t user, uid_t other, const QTemporaryDir& root, const QString& home) {
        const QString temporary = root.filePath("tmp");
        QDir().mkpath(temporary);
        ASSERT_EQ(::chmod(QFile::encodeName(temporary).constData(), 01777), 0);
        const QString taken = temporary + "/Kelvane-" + QString::number(user);
        QDir().mkpath(taken);
        own(taken, other);
        ASSERT_EQ(::chmod(QFile::encodeName(taken).constData(), 0777), 0);
        QProcessEnvironment environment = environmentIn(home);
        environment.remove("XDG_RUNTIME_DIR");
        environment.insert("TMPDIR", temporary);
        const QJsonObject started = probeWith(user, environment, home + "/state/Kelvane/run");
        EXPECT_TRUE(startedAndStopped(started)) << QJsonDocument(started).toJson().toStdString();
        EXPECT_EQ(modeOf(home + "/state/Kelvane/run"), 0700u);
        EXPECT_TRUE(QDir(taken).isEmpty());
        EXPECT_EQ(modeOf(taken), 0777u);
    });
}

// A runtime dir that is not the user's own (root's, as a session folder left by `su` without
// "-", or another account's) is no runtime dir: the runtime folder is the state folder's, as
// without one, and the start goes through. The user's own is taken.
TEST(ServiceAccounts, ARuntimeDirNotTheUsersOwnIsNoRuntimeDir)
{
    ASSERT_EQ(::geteuid(), 0u) << "acts as other accounts";
    const struct
    {
        const char* name;
        bool users; // else `owner`'s
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"root's", false, 0, 0755},
        {"root's, open to all", false, 0, 0777},
        {"another account's", false, daemonAccount, 0700},
        {"the user's own", true, 0, 0700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uid_t user = nobody;
        QTemporaryDir root;
        const QString home = homeOf(root, user);
        const QString runtime = root.filePath("rt");
        QDir().mkpath(runtime);
        own(runtime, c.users ? user : c.owner);
        ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), c.mode), 0);
        QProcessEnvironment environment = environmentIn(home);
        environment.insert("XDG_RUNTIME_DIR", runtime);
        const QJsonObject started = probeWith(
            user, environment, c.users ? runtime + "/Kelvane" : home + "/state/Kelvane/run");
        EXPECT_TRUE(startedAndStopped(started)) << QJsonDocument(started).toJson().toStdString();
        EXPECT_EQ(QDir(runtime).isEmpty(), !c.users);
    }
}

// Another account's folder where the program's data folder goes: in a folder of root's, only the
// administrator can take it away, and the refusal says so rather than give a command that would
// fail; in the user's own data home it is renamed out of the way by the command as printed, and
// the next start goes through with the other's folder left as it was.
TEST(ServiceAccounts, AnotherAccountsFolderIsRenamedOnlyWhereTheUserCan)
{
    ASSERT_EQ(::geteuid(), 0u) << "acts as other accounts";
    const uid_t user = nobody;
    QTemporaryDir root;
    const QString home = homeOf(root, user);
    const QString rootsHome = root.filePath("shared");
    for (const QString& data : {rootsHome + "/Kelvane", home + "/data/Kelvane"}) {
        QDir().mkpath(data);
        own(data, daemonAccount);
        ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0755), 0);
    }
    ASSERT_EQ(::chmod(QFile::encodeName(rootsHome).constData(), 0755), 0);
    const QString runtime = home + "/run/Kelvane";

    QProcessEnvironment inRoots = environmentIn(home);
    inRoots.insert("XDG_DATA_HOME", rootsHome);
    const QJsonObject refused = probeWith(user, inRoots, runtime);
    EXPECT_EQ(refused.value("failure").toString().toStdString(),
              QStringLiteral("Could not use the program's folders: another user could change "
                             "“%1/Kelvane”: it belongs to daemon. As it belongs to daemon, only "
                             "the administrator can remove it.")
                  .arg(rootsHome)
                  .toStdString());
    EXPECT_FALSE(startedAndStopped(refused));

    const QString command =
        QStringLiteral("mv -T %1/data/Kelvane %1/data/Kelvane.daemon").arg(home);
    const QJsonObject renamed = probeAs(user, home);
    EXPECT_EQ(renamed.value("failure").toString().toStdString(),
              QStringLiteral("Could not use the program's folders: another user could change "
                             "“%1/data/Kelvane”: it belongs to daemon. Rename it out of the way "
                             "(%2); as it belongs to daemon, the administrator may have to remove "
                             "it.")
                  .arg(home, command)
                  .toStdString());
    runAs(user, environmentIn(home), "/bin/bash", {"-c", command});
    EXPECT_TRUE(startedAndStopped(probeAs(user, home)));
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(home + "/data/Kelvane.daemon").constData(), &status), 0);
    EXPECT_EQ(status.st_uid, daemonAccount);
}

namespace {

// Every entry in `folder` with its owner and mode, to see that nothing in it changed.
QStringList entriesOf(const QString& folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat status = {};
        ::lstat(QFile::encodeName(path).constData(), &status);
        entries.append(
            QStringLiteral("%1 %2 %3").arg(path).arg(status.st_uid).arg(status.st_mode, 0, 8));
    }
    entries.sort();
    return entries;
}

} // namespace

// Root keeping a user's HOME (sudo -E, a root shell) meets that user's folders, or a folder of
// another account's that the environment names in a folder of root's: each is that account's, and
// the refusal never tells root to move, remove or re-mode it. What another account put in root's
// own data home, which nothing named, is still renamed out of the way by the command as printed.
TEST(ServiceAccounts, RootIsNeverToldToMoveAnotherAccountsFolders)
{
    ASSERT_EQ(::geteuid(), 0u) << "runs as root beside another account's folders";
    QTemporaryDir root;
    const QString home = homeOf(root, nobody);
    QTemporaryDir rootsFolder;
    const QString rootsHome = homeOf(rootsFolder, 0);
    const QString theirData = root.filePath("shared/data");
    QDir().mkpath(theirData);
    own(theirData, nobody);
    const QString planted = rootsHome + "/data/Kelvane";
    QDir().mkpath(planted);
    own(planted, nobody);

    const QString leave =
        QStringLiteral("As it belongs to nobody, leave it as it is: run Ondrel as "
                       "nobody, or point HOME and XDG_* at folders of your own.");
    QProcessEnvironment theirsNamed = environmentIn(rootsHome);
    theirsNamed.insert("XDG_DATA_HOME", theirData);
    const QString rename = QStringLiteral("mv -T %1 %1.nobody").arg(planted);
    const struct
    {
        const char* name;
        QProcessEnvironment environment;
        QString runtime;
        QString place;
        QString advice;
    } cases[] = {
        {"the user's HOME", environmentIn(home), home + "/state/Kelvane/run", home, leave},
        {"another account's data home in a folder of root's", theirsNamed,
         rootsHome + "/run/Kelvane", theirData, leave},
        {"another account's folder in root's own data home", environmentIn(rootsHome),
         rootsHome + "/run/Kelvane", planted,
         QStringLiteral("Rename it out of the way (%1); as it belongs to nobody, the "
                        "administrator may have to remove it.")
             .arg(rename)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList before = entriesOf(root.path());
        const QString refusal = QStringLiteral("Could not use the program's folders: another "
                                               "user could change “%1”: it belongs to nobody. %2")
                                    .arg(c.place, c.advice);
        const QString printed =
            QString::fromUtf8(runAs(0, c.environment, service, {}, true)).trimmed();
        EXPECT_TRUE(printed.endsWith("ondrel-service: " + refusal)) << printed.toStdString();
        // The runtime dir's note too, where it is the other account's.
        EXPECT_EQ(printed.count("mv -T"), c.advice == leave ? 0 : 1) << printed.toStdString();
        const QJsonObject refused = probeWith(0, c.environment, c.runtime);
        EXPECT_FALSE(startedAndStopped(refused));
        EXPECT_EQ(refused.value("failure").toString().toStdString(), refusal.toStdString());
        // Nothing of the other account's moved, re-moded or added to.
        EXPECT_EQ(entriesOf(root.path()), before);
    }

    // Only the planted folder is root's to move: the command as printed, and the start goes
    // through with the other's folder kept aside.
    runAs(0, environmentIn(rootsHome), "/bin/sh", {"-c", rename});
    EXPECT_TRUE(
        startedAndStopped(probeWith(0, environmentIn(rootsHome), rootsHome + "/run/Kelvane")));
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(planted + ".nobody").constData(), &status), 0);
    EXPECT_EQ(status.st_uid, nobody);
}
