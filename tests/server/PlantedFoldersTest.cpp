// The real service started on folders another account could have changed: what it planted never
// runs and blocks nothing, the folder is closed and nothing in it or outside it is removed, moved
// or re-moded.

#include "LocalServiceFixture.h"

#include "audio/LocalQwen.h"
#include "platform/LogFile.h"
#include "platform/PrivateFiles.h"
#include "platform/Sha256.h"
#include "support/AudioFixtures.h"
#include "support/FileChecks.h"
#include "support/Wait.h"

#include <QDirIterator>
#include <QProcess>
#include <QScopeGuard>

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t nobody = 65534;

void giveTo(const QString& path, uid_t uid = nobody)
{
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), uid, uid), 0) << path.toStdString();
}

mode_t modeOf(const QString& path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

bool present(const QString& path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

void write(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = {})
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
    file.close();
    if (permissions) {
        ASSERT_TRUE(file.setPermissions(permissions));
    }
}

// A file the user cannot remove even as root, for as long as the flag is set.
bool setImmutable(const QString& path, bool on)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// Everything under `root`, links not followed: relative paths with their contents, a link's
// target, or what kind of entry it is.
QMap<QString, QByteArray> tree(const QString& root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat status = {};
        QByteArray what = "(other)";
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
            what = "(gone)";
        else if (S_ISLNK(status.st_mode))
            what = "-> " + QFile::encodeName(QFile::symLinkTarget(path));
        else if (S_ISDIR(status.st_mode))
            what = "(folder)";
        else if (QFile file(path); S_ISREG(status.st_mode) && file.open(QIODevice::ReadOnly))
            what = file.readAll();
        out.insert(QDir(root).relativeFilePath(path), what);
    }
    return out;
}

const QFile::Permissions everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                    QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                    QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

class PlantedFoldersTest : public SpawnedServiceTest
{
protected:
    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "needs root to act as another user";
    }

    void TearDown() override
    {
        stop();
        SpawnedServiceTest::TearDown();
    }

    // Stops the spawned service and waits until it is gone, before its folders are touched.
    void stop()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        // (A stopped process may wait for its parent as a zombie, which runs nothing.)
        EXPECT_TRUE(waitUntil(
            [this] {
                return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)).isEmpty();
            },
            20000));
        pid = -1;
    }

    QString data() const { return folder.filePath("data/Kelvane"); }

    // The service run once in the foreground: its exit code and what it wrote to stderr.
    std::pair<int, QString> runOnce()
    {
        serviceIn(folder);
        QProcess service;
        service.start(QStringLiteral(ONDREL_BUILD_DIR "/ondrel-service"), {});
        if (!service.waitForFinished(20000)) {
            service.kill();
            service.waitForFinished();
            return {-1, QString::fromUtf8(service.readAllStandardError())};
        }
        return {service.exitCode(), QString::fromUtf8(service.readAllStandardError())};
    }

    // Plants the local engine's interpreter (a script that leaves a mark when it runs) and model
    // in the data folder, with the engine chosen in the service's own folder.
    void plantLocalEngine()
    {
        write(data() + "/qwen-venv/bin/python", "#!/bin/sh\ntouch '" + ranMark().toUtf8() + "'\n",
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                  QFile::ExeOther);
        write(data() + "/models/Qwen3-ASR-1.7B-bf16/model.safetensors", "weights");
        PrivateFiles::ensureFolder(dataFolder());
        PrivateFiles::writeAtomically(QDir(dataFolder()).filePath("engine.json"),
                                      R"({"engine":"local"})");
    }
    QString ranMark() const { return folder.filePath("ran-as-the-user"); }

    // A transcription by a service started anew on a fresh local engine that `prepare` changed.
    HttpResponse transcribeAfresh(const std::function<void()>& prepare)
    {
        stop();
        QDir(folder.path()).removeRecursively();
        QDir().mkpath(folder.path());
        plantLocalEngine();
        prepare();
        spawn();
        signIn();
        return transcribe();
    }

    HttpResponse transcribe()
    {
        const QByteArray wav = AudioFixtures::waveBytes(AudioFixtures::countingPcm(32000));
        return post("notes",
                    QJsonDocument(QJsonObject{{"action", "transcribe"},
                                              {"language", "en"},
                                              {"mediaType", "audio/wav"},
                                              {"audioBase64", QString::fromLatin1(wav.toBase64())}})
                        .toJson(QJsonDocument::Compact),
                    {{"Content-Type", "application/json"}, {"Authorization", authorization()}});
    }
};

} // namespace

// Another account's interpreter and model in the data folder, left open to it or handed into it:
// the open folder is closed with them left inside, and they are refused at the moment they would
// run, with their owner and what to do.
TEST_F(PlantedFoldersTest, AnotherAccountsInterpreterNeverRuns)
{
    const auto giveAllTo = [this] {
        for (const char* planted :
             {"qwen-venv", "qwen-venv/bin", "qwen-venv/bin/python", "models",
              "models/Qwen3-ASR-1.7B-bf16", "models/Qwen3-ASR-1.7B-bf16/model.safetensors"})
            giveTo(QDir(data()).filePath(planted));
    };
    // A package of theirs in the user's own environment runs as soon as the interpreter starts.
    QProcess version;
    version.start("/usr/bin/python3",
                  {"-c", "import sys; print('python%d.%d' % sys.version_info[:2])"});
    ASSERT_TRUE(version.waitForFinished(10000));
    const QString packages = "qwen-venv/lib/" +
                             QString::fromLatin1(version.readAllStandardOutput().trimmed()) +
                             "/site-packages";
    const auto plantPackage = [&] {
        QFile::remove(data() + "/qwen-venv/bin/python");
        ASSERT_TRUE(QFile::link("/usr/bin/python3", data() + "/qwen-venv/bin/python"));
        write(data() + "/qwen-venv/pyvenv.cfg",
              "home = /usr/bin\ninclude-system-site-packages = false\n");
        write(QDir(data()).filePath(packages + "/planted.pth"),
              "import os; open('" + ranMark().toUtf8() + "', 'w').close()\n");
        giveTo(QDir(data()).filePath(packages + "/planted.pth"));
    };
    const QString theirs = QStringLiteral(
        "another user could change “%1/qwen-venv”: it belongs to nobody. Rename it out of the way "
        "(mv -T %1/qwen-venv %1/qwen-venv.nobody); as it belongs to nobody, the administrator may "
        "have to remove it.");
    const struct
    {
        const char* name;
        std::function<void()> prepare;
        QString answer; // the transcription's refusal, in part
    } cases[] = {
        {"data folder open to everyone",
         [&] {
             giveAllTo();
             ASSERT_TRUE(QFile::setPermissions(data(), everyone));
         },
         theirs.arg(data())},
        {"another account's environment in a private data folder", giveAllTo, theirs.arg(data())},
        {"another account's package in the user's environment", plantPackage,
         QStringLiteral("another user could change “%1/%2/planted.pth”").arg(data(), packages)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse r = transcribeAfresh(c.prepare);
        EXPECT_EQ(r.status, 503);
        EXPECT_TRUE(json(r).value("message").toString().contains(c.answer)) << r.body.toStdString();
        EXPECT_FALSE(present(ranMark()));
        EXPECT_EQ(modeOf(data()), 0700u);
        EXPECT_TRUE(present(data() + "/qwen-venv"));
        EXPECT_TRUE(present(data() + "/models"));
    }
}

// The user's own environment and model made under umask 002 (writable by root's group, which is
// root's alone here) run. One the user shared with another account through an ACL, a file left
// open to others, a package linked into the environment from a shared folder with an open folder
// inside, or a model folder others may add to, is refused where it would load, naming the place,
// though the data folder around them is one no one else may enter.
TEST_F(PlantedFoldersTest, TheUsersOwnGroupCountsAsTheUserAndLinkedFoldersAreLookedThrough)
{
    const QString model = data() + "/models/Qwen3-ASR-1.7B-bf16";
    const QString shared = folder.filePath("shared/pkg");
    const auto groupWritable = [this] {
        QDirIterator it(data(), QDir::AllEntries | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        QStringList all{data()};
        while (it.hasNext())
            all.append(it.next());
        for (const QString& path : all)
            if (!path.startsWith(dataFolder())) {
                ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), modeOf(path) | 0020), 0);
            }
    };
    const auto linkedPackage = [&] {
        write(shared + "/sub/evil.py", "import os\n");
        ASSERT_EQ(::chmod(QFile::encodeName(shared + "/sub").constData(), 0777), 0);
        giveTo(shared + "/sub/evil.py");
        QDir().mkpath(data() + "/qwen-venv/lib");
        ASSERT_TRUE(QFile::link(shared, data() + "/qwen-venv/lib/pkg"));
    };
    // Another account's file anyone may change, linked into the environment's packages under
    // `name` (bytes, UTF-8 or not).
    const QString planted = folder.filePath("tmp/evil.pth");
    const auto linkedPth = [&](const QByteArray& name) {
        return [&, name] {
            write(planted, "import os\n");
            ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(planted).path()).constData(), 01777), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(planted).constData(), 0666), 0);
            giveTo(planted);
            const QByteArray packages = QFile::encodeName(data() + "/qwen-venv/lib/site-packages");
            QDir().mkpath(QFile::decodeName(packages));
            ASSERT_EQ(::symlink(QFile::encodeName(planted).constData(),
                                (packages + '/' + name).constData()),
                      0);
        };
    };
    const struct
    {
        const char* name;
        std::function<void()> prepare;
        QString refused; // empty: it runs
    } cases[] = {
        {"made under umask 002", groupWritable, {}},
        {"an environment shared through an ACL",
         [&] { ASSERT_TRUE(FileChecks::shareThroughAcl(data() + "/qwen-venv", nobody)); },
         QStringLiteral("another user could change “%1/qwen-venv”: nobody may write to it through "
                        "an ACL entry. Take the entry away (setfacl -b %1/qwen-venv).")
             .arg(data())},
        {"an interpreter shared through an ACL",
         [&] {
             ASSERT_TRUE(FileChecks::shareThroughAcl(data() + "/qwen-venv/bin/python", nobody));
         },
         QStringLiteral("another user could change “%1/qwen-venv/bin/python”: nobody may write")
             .arg(data())},
        {"a linked package with an open folder", linkedPackage,
         QStringLiteral("another user could change “%1/qwen-venv/lib/pkg/sub”").arg(data())},
        {"another account's .pth linked in", linkedPth("plain.pth"),
         QStringLiteral("another user could change “%1”: it belongs to nobody").arg(planted)},
        {"another account's .pth linked in under a name that is not UTF-8", linkedPth("\xe9.pth"),
         QStringLiteral("another user could change “%1”: it belongs to nobody").arg(planted)},
        {"a model folder others may add to",
         [&] { ASSERT_EQ(::chmod(QFile::encodeName(model).constData(), 01777), 0); },
         QStringLiteral("another user could change “%1”: everyone may write to it (mode 1777). "
                        "Take their write access away (chmod go-w %1).")
             .arg(model)},
        {"a model file others may write to",
         [&] {
             ASSERT_EQ(::chmod(QFile::encodeName(model + "/model.safetensors").constData(), 0666),
                       0);
         },
         QStringLiteral("another user could change “%1/model.safetensors”").arg(model)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse r = transcribeAfresh(c.prepare);
        if (c.refused.isEmpty()) {
            EXPECT_TRUE(waitUntil([this] { return present(ranMark()); }, 20000))
                << r.body.toStdString();
            continue;
        }
        EXPECT_EQ(r.status, 503);
        EXPECT_TRUE(json(r).value("message").toString().contains(c.refused))
            << r.body.toStdString();
        EXPECT_FALSE(present(ranMark()));
    }
}

// A member of a shared group opened the environment's packages folder, left 0775 by a restore
// under umask 002, while the way to it was open, and keeps it open: the start's closing of the
// data folder shuts the member out by path only. The folder is refused by its own mode, before and
// after the member writes a package through the descriptor, and nothing of theirs runs; the
// command, run as shown, shuts the descriptor out too, and with what was planted gone the user's
// own environment runs.
TEST_F(PlantedFoldersTest, AFolderAnotherAccountHoldsOpenIsRefusedThoughTheDataFolderIsClosed)
{
    QProcess version;
    version.start("/usr/bin/python3",
                  {"-c", "import sys; print('python%d.%d' % sys.version_info[:2])"});
    ASSERT_TRUE(version.waitForFinished(10000));
    const QString packages = data() + "/qwen-venv/lib/" +
                             QString::fromLatin1(version.readAllStandardOutput().trimmed()) +
                             "/site-packages";
    const QString planted = folder.filePath("planted-ran");
    stop();
    plantLocalEngine();
    QFile::remove(data() + "/qwen-venv/bin/python");
    ASSERT_TRUE(QFile::link("/usr/bin/python3", data() + "/qwen-venv/bin/python"));
    write(data() + "/qwen-venv/pyvenv.cfg",
          "home = /usr/bin\ninclude-system-site-packages = false\n");
    // The user's own package marks that the environment ran.
    write(packages + "/own.pth", "import os; open('" + ranMark().toUtf8() + "', 'w').close()\n");
    ASSERT_EQ(::chown(QFile::encodeName(packages).constData(), uid_t(-1), nobody), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(packages).constData(), 0775), 0);
    // The way to it as a restore leaves it: others may enter.
    for (QString way = QFileInfo(packages).path(); way != QFileInfo(folder.path()).path();
         way = QFileInfo(way).path()) {
        ASSERT_EQ(::chmod(QFile::encodeName(way).constData(), 0755), 0);
    }
    FileChecks::HeldFolder held(QFile::encodeName(packages));
    ASSERT_TRUE(held.held());

    spawn();
    signIn();
    EXPECT_EQ(modeOf(data()), 0700u);
    EXPECT_EQ(held.openByPath(), EACCES);
    const QString refused =
        QStringLiteral("another user could change “%1”: the group “nogroup” may write to it (mode "
                       "0775). Take their write access away (chmod go-w %1).")
            .arg(packages);
    HttpResponse r = transcribe();
    EXPECT_EQ(r.status, 503);
    const QString message = json(r).value("message").toString();
    EXPECT_TRUE(message.contains(refused)) << r.body.toStdString();
    // What the member can still do through the descriptor, and would load at the next start.
    EXPECT_EQ(
        held.make("planted.pth", "import os; open('" + planted.toUtf8() + "', 'w').close()\n"), 0);
    r = transcribe();
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(json(r).value("message").toString().contains(refused)) << r.body.toStdString();
    EXPECT_FALSE(present(ranMark()));
    EXPECT_FALSE(present(planted));

    ASSERT_EQ(FileChecks::runByBash(FileChecks::commandIn(message, "chmod go-w ")), 0);
    EXPECT_EQ(held.make("again.pth"), EACCES);
    r = transcribe();
    EXPECT_TRUE(json(r).value("message").toString().contains(
        QStringLiteral("another user could change “%1/planted.pth”: it belongs to nobody")
            .arg(packages)))
        << r.body.toStdString();
    EXPECT_TRUE(present(packages + "/planted.pth")) << "never removed by the program";
    ASSERT_TRUE(QFile::remove(packages + "/planted.pth"));
    transcribe();
    EXPECT_TRUE(waitUntil([this] { return present(ranMark()); }, 20000));
    EXPECT_FALSE(present(planted));
}

// A link named as one of the program's folders is followed only to a folder already the user's
// alone, and only where no one else could have put it, wherever the link is judged: another
// account's folder, an open folder of the user's, the user's documents, a shared sticky folder,
// the state folder holding the runtime folder, a link another account made or one in an open
// data home are each refused with the reason and one command, and what they name is neither
// closed nor filled. The command, run by bash as printed, mends it: the next start goes through.
TEST_F(PlantedFoldersTest, ALinkToAFolderNotPrivateIsRefusedUntilItsCommandRuns)
{
    const QString home = folder.filePath("data");
    // A place someone else could change is one refusal of the program's places.
    const QString places = QStringLiteral("Could not use the program's folders: ");
    // "%1" the link as shown, "%4" as a word of a command.
    const QString removeLink =
        QStringLiteral("“%1” is a link to “%2”: it belongs to nobody. Remove "
                       "the link (rm %4); a folder of the program's own "
                       "then takes its place.");
    const QString closeLinked = QStringLiteral("“%1” is a link to “%2”: %3. Make that folder yours "
                                               "alone (chmod 700 %2), or remove the link (rm %4).");
    // A name no command could name as plain text: not UTF-8, a byte-order mark, a quote mark.
    const QByteArray hostile = "caf\xe9 \xef\xbb\xbf"
                               "d'x";
    const struct
    {
        const char* name;
        const char* link; // in the fixture's folder
        const char* target;
        mode_t mode;
        uid_t targetOwner;
        QString said; // "%1" the link where it is, "%2" what it names, "%3" the data home
        uid_t linkOwner = 0;
        mode_t homeMode = 0755;
        bool runtimeDir = true;
        bool hostileHome = false; // the data home a link to a folder named `hostile`
    } cases[] = {
        {"another account's folder", "data/Kelvane", "theirs", 0700, nobody, removeLink},
        {"another account's folder, the data home named in bytes no text stands for",
         "data/Kelvane", "theirs", 0700, nobody, removeLink, 0, 0755, true, true},
        {"a folder of the user's open to everyone", "data/Kelvane", "open", 0777, 0,
         closeLinked.arg("%1", "%2", "everyone may write to it (mode 0777)")},
        {"the user's documents", "data/Kelvane", "Documents", 0755, 0,
         closeLinked.arg("%1", "%2", "everyone may use it (mode 0755)")},
        {"a shared sticky folder", "data/Kelvane", "shared", 01777, 0,
         closeLinked.arg("%1", "%2", "everyone may write to it (mode 1777)")},
        // Where the runtime folder is then kept, and the log.
        {"the state folder without a runtime dir", "state/Kelvane", "open", 0777, 0,
         closeLinked.arg("%1", "%2", "everyone may write to it (mode 0777)"), 0, 0755, false},
        {"another account's link", "data/Kelvane", "private", 0700, 0,
         QStringLiteral("another user could change “%1”: it belongs to nobody. Rename it out of "
                        "the way (mv -T %1 %1.nobody); as it belongs to nobody, the administrator "
                        "may have to remove it."),
         nobody},
        {"a link in an open data home", "data/Kelvane", "private", 0700, 0,
         QStringLiteral("another user could change “%3”: everyone may write to it (mode 0777). "
                        "Take their write access away (chmod go-w %3)."),
         0, 0777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder.path()).removeRecursively();
        QDir().mkpath(home);
        ASSERT_EQ(::chmod(QFile::encodeName(home).constData(), c.homeMode), 0);
        const QString link = folder.filePath(c.link);
        // The link as the sentence shows it, and as its command names it.
        QString shownLink = link;
        QString linkWord = link;
        if (c.hostileHome) {
            const QByteArray real = QFile::encodeName(folder.path()) + '/' + hostile;
            ASSERT_EQ(::mkdir(real.constData(), 0755), 0);
            ASSERT_TRUE(QDir(home).removeRecursively());
            ASSERT_EQ(::symlink(real.constData(), QFile::encodeName(home).constData()), 0);
            // The walk names the link where it is.
            shownLink = folder.path() + QStringLiteral(R"(/caf\xE9 \u{FEFF}d'x/Kelvane)");
            linkWord =
                "$'" + folder.path() + QStringLiteral(R"(/caf\xE9 \xEF\xBB\xBFd\'x/Kelvane')");
        }
        const QString target = folder.filePath(c.target);
        QDir().mkpath(target);
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), c.mode), 0);
        write(target + "/someone's file", "theirs");
        giveTo(target + "/someone's file");
        giveTo(target, c.targetOwner);
        QDir().mkpath(QFileInfo(link).path());
        ASSERT_TRUE(QFile::link(target, link));
        giveTo(link, c.linkOwner);
        serviceIn(folder);
        if (!c.runtimeDir)
            qunsetenv("XDG_RUNTIME_DIR");

        QProcess start;
        start.start(QStringLiteral(ONDREL_BUILD_DIR "/ondrel-service"), {"--background"});
        ASSERT_TRUE(start.waitForFinished(60000));
        EXPECT_EQ(start.exitCode(), 1);
        const QString said = QString::fromUtf8(start.readAllStandardOutput()).trimmed();
        const QString expected = places + QString(c.said)
                                              .replace("%4", linkWord)
                                              .replace("%1", shownLink)
                                              .replace("%2", target)
                                              .replace("%3", home);
        EXPECT_EQ(said.toStdString(), expected.toStdString());
        EXPECT_EQ(modeOf(target), c.mode);
        EXPECT_EQ(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"someone's file"});

        // The one command it gives, as printed, by bash; then the next start goes through.
        QString command;
        for (const char* mend : {"chmod 700 ", "rm ", "mv -T ", "chmod go-w "})
            if (command.isEmpty())
                command = FileChecks::commandIn(said, mend);
        ASSERT_FALSE(command.isEmpty()) << said.toStdString();
        EXPECT_EQ(FileChecks::runByBash(command), 0) << command.toStdString();
        start.start(QStringLiteral(ONDREL_BUILD_DIR "/ondrel-service"), {"--background"});
        ASSERT_TRUE(start.waitForFinished(60000));
        EXPECT_EQ(start.exitCode(), 0) << start.readAllStandardOutput().toStdString();
        const auto announced = LocalServiceEndpoint::read(
            folder.filePath(c.runtimeDir ? "run/Kelvane/ondrel-service.json"
                                         : "state/Kelvane/run/ondrel-service.json"));
        ASSERT_TRUE(announced);
        pid = pid_t(announced->processId);
        stop();
        // What another account has is left as it was; the log is kept where the link leads.
        EXPECT_EQ(QDir(target)
                      .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                      .contains("someone's file"),
                  true);
        if (c.targetOwner == nobody) {
            EXPECT_EQ(modeOf(target), c.mode);
        }
        if (!c.runtimeDir) {
            EXPECT_TRUE(present(target + "/ondrel-service.log"))
                << QDir(target)
                       .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                       .join(",")
                       .toStdString()
                << " " << QFile::symLinkTarget(link).toStdString();
        }
    }

    // The user's link names another account's folder anyone may write to, in a shared folder,
    // by a name that is not UTF-8: refused as it is on disk, and no folder made by another name.
    QDir(folder.path()).removeRecursively();
    const QByteArray pub = QFile::encodeName(folder.filePath("pub"));
    QDir().mkpath(QFile::decodeName(pub));
    ASSERT_EQ(::chmod(pub.constData(), 01777), 0);
    ASSERT_EQ(::mkdir((pub + "/x\xe9").constData(), 0777), 0);
    ASSERT_EQ(::chmod((pub + "/x\xe9").constData(), 0777), 0);
    ASSERT_EQ(::chown((pub + "/x\xe9").constData(), nobody, nobody), 0);
    QDir().mkpath(home);
    ASSERT_EQ(::symlink(pub + "/x\xe9", QFile::encodeName(data()).constData()), 0);
    {
        const auto [code, said] = runOnce();
        EXPECT_NE(code, 0);
        EXPECT_TRUE(said.contains(
            places +
            removeLink.arg(data(), QFile::decodeName(pub) + "/x\\xE9").replace("%4", data())))
            << said.toStdString();
        struct stat status = {};
        EXPECT_NE(::lstat((pub + "/x\xef\xbf\xbd").constData(), &status), 0);
        ASSERT_EQ(::lstat((pub + "/x\xe9").constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0777u);
    }

    // The user's link names a path through an open folder, where another account put its own
    // link to a private folder of the user's: every step is checked, not just the first link.
    QDir(folder.path()).removeRecursively();
    const QString keys = folder.filePath("gnupg");
    const QString open = folder.filePath("x");
    QDir().mkpath(keys);
    QDir().mkpath(open);
    QDir().mkpath(home);
    ASSERT_EQ(::chmod(QFile::encodeName(keys).constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    ASSERT_TRUE(QFile::link(keys, open + "/kdata"));
    giveTo(open + "/kdata");
    ASSERT_TRUE(QFile::link(open + "/kdata", data()));
    const auto [code, said] = runOnce();
    EXPECT_NE(code, 0);
    EXPECT_TRUE(said.contains(QStringLiteral("Could not use the program's folders: another user "
                                             "could change “%1”: everyone may write to it (mode "
                                             "0777). Take their write access away (chmod go-w "
                                             "%1).")
                                  .arg(open)))
        << said.toStdString();
    EXPECT_TRUE(QDir(keys).isEmpty());
}

// What another account planted in an open service folder blocks no start and is never removed,
// whatever it is (a file the user cannot remove, a folder named as an old repair mark, links to
// the user's documents and to a system folder); what the service would use is refused, and
// "Delete account" removes only what is in the service's own folder.
TEST_F(PlantedFoldersTest, PlantedEntriesBlockNoStartAndAreNeverRemoved)
{
    const QString service = dataFolder();
    const QString documents = folder.filePath("Documents");
    write(documents + "/letter.txt", "mine");
    write(documents + "/notes/plan.txt", "mine too");
    const QMap<QString, QByteArray> documentsBefore = tree(documents);

    PrivateFiles::ensureFolder(service);
    const QString stuck = service + "/planted/stuck";
    write(stuck, "theirs");
    write(service + "/.repair-unfinished/x", "theirs");
    for (const char* name :
         {"planted", "planted/stuck", ".repair-unfinished", ".repair-unfinished/x"})
        giveTo(service + "/" + name);
    ASSERT_EQ(::chmod(QFile::encodeName(service + "/.repair-unfinished").constData(), 0777), 0);
    ASSERT_TRUE(setImmutable(stuck, true));
    const auto unstick = qScopeGuard([&] { setImmutable(stuck, false); });
    ASSERT_TRUE(QFile::link(documents, service + "/review"));
    ASSERT_TRUE(QFile::link("/etc", service + "/etc"));
    giveTo(service + "/review");
    giveTo(service + "/etc");
    ASSERT_TRUE(QFile::setPermissions(service, everyone));
    const QMap<QString, QByteArray> plantedBefore = tree(service);

    spawn();
    EXPECT_EQ(modeOf(service), 0700u);
    EXPECT_EQ(modeOf(service + "/.repair-unfinished"), 0777u);
    for (const char* kept : {"planted/stuck", ".repair-unfinished/x", "review", "etc"})
        EXPECT_TRUE(present(service + "/" + kept)) << kept;
    for (auto it = plantedBefore.begin(); it != plantedBefore.end(); ++it)
        EXPECT_EQ(tree(service).value(it.key()), it.value()) << it.key().toStdString();
    EXPECT_EQ(tree(documents), documentsBefore);
    setImmutable(stuck, false);
    ASSERT_EQ(::unlink(QFile::encodeName(service + "/review").constData()), 0);
    signIn();
    const QByteArray piece = "a piece of a review upload";
    const auto chunk = [&] {
        return post(
            "review",
            QJsonDocument(QJsonObject{{"action", "chunk"},
                                      {"hash", QString::fromLatin1(Sha256::hash(piece).toHex())},
                                      {"data", QString::fromLatin1(piece.toBase64())}})
                .toJson(QJsonDocument::Compact),
            {{"Content-Type", "application/json"}, {"Authorization", authorization()}});
    };
    ASSERT_EQ(chunk().status, 200);

    // A link in its place (left by an earlier version) is neither written through nor emptied.
    QDir(service + "/review").removeRecursively();
    ASSERT_TRUE(QFile::link(documents, service + "/review"));
    EXPECT_EQ(chunk().status, 500);
    const HttpResponse deleted =
        post("account",
             QJsonDocument(QJsonObject{{"action", "delete"}, {"confirm", "DELETE"}})
                 .toJson(QJsonDocument::Compact),
             {{"Content-Type", "application/json"}, {"Authorization", authorization()}});
    EXPECT_EQ(deleted.status, 200) << deleted.body.toStdString();
    EXPECT_FALSE(present(service + "/review"));
    EXPECT_EQ(tree(documents), documentsBefore);
}

// A review piece others could change is never kept or confirmed under a hash it may no longer
// have: it is left as it is at the start and made anew when it is sent again.
TEST_F(PlantedFoldersTest, AChangedReviewPieceIsNeverTakenForItsHash)
{
    spawn();
    signIn();
    const QByteArray piece = "a piece of a review upload";
    const QString hash = QString::fromLatin1(Sha256::hash(piece).toHex());
    const auto chunk = [&](const QByteArray& data) {
        return post("review",
                    QJsonDocument(QJsonObject{{"action", "chunk"},
                                              {"hash", hash},
                                              {"data", QString::fromLatin1(data.toBase64())}})
                        .toJson(QJsonDocument::Compact),
                    {{"Content-Type", "application/json"}, {"Authorization", authorization()}});
    };
    ASSERT_EQ(chunk(piece).status, 200);
    ::kill(pid, SIGTERM);
    // (A stopped process may wait for its parent as a zombie, which runs nothing.)
    ASSERT_TRUE(waitUntil(
        [&] { return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)).isEmpty(); }));
    pid = -1;

    // Meanwhile the folder was open, and another account rewrote the piece in place.
    const QString stored = dataFolder() + "/review/chunks/" + hash;
    ASSERT_TRUE(QFile::setPermissions(dataFolder(), everyone));
    ASSERT_TRUE(QFile::setPermissions(stored, everyone));
    write(stored, "something else entirely");

    spawn();
    EXPECT_EQ(modeOf(stored), 0777u);
    EXPECT_EQ(tree(QFileInfo(stored).path()).value(hash), "something else entirely");
    // Sent again, it is kept as sent.
    ASSERT_EQ(chunk(piece).status, 200);
    EXPECT_EQ(PrivateFiles::readOwn(stored, 1024), piece);
}

// What the service runs and loads from beside its executable (the local worker's script, the
// clean-up scripts) is refused, with the reason, when another account could change it: their
// folder open to a shared group too, though the folder around it is one no one else may enter.
TEST_F(PlantedFoldersTest, ScriptsAnotherAccountCouldChangeAreNeitherRunNorLoaded)
{
    const QString bin = folder.filePath("bin");
    const QString resources = bin + "/resources";
    QDir().mkpath(resources);
    const QString executable = bin + "/" + LocalService::executableName;
    ASSERT_TRUE(QFile::copy(QStringLiteral(ONDREL_BUILD_DIR "/ondrel-service"), executable));
    for (const QString& name : QDir(ONDREL_BUILD_DIR "/resources").entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(QStringLiteral(ONDREL_BUILD_DIR "/resources/") + name,
                                QDir(resources).filePath(name)));
    // The user's own environment and model; a worker that answers every request.
    QDir().mkpath(data() + "/qwen-venv/bin");
    ASSERT_TRUE(QFile::link("/usr/bin/python3", data() + "/qwen-venv/bin/python"));
    write(data() + "/models/Qwen3-ASR-1.7B-bf16/model.safetensors", "weights");
    PrivateFiles::ensureFolder(dataFolder());
    PrivateFiles::writeAtomically(QDir(dataFolder()).filePath("engine.json"),
                                  R"({"engine":"local"})");
    const QByteArray answering = "import json, sys\n"
                                 "for line in sys.stdin:\n"
                                 "    req = json.loads(line)\n"
                                 "    sys.stdout.write(json.dumps({'id': req['id'], "
                                 "'transcript': 'hello there'}) + '\\n')\n"
                                 "    sys.stdout.flush()\n";
    const QString worker = resources + "/qwen-worker.py";
    const QString cleanup = resources + "/dictation-intelligence.js";
    const QByteArray plantedCleanup = "\nglobalThis.applyPreferredSpellings = function () "
                                      "{ return 'planted words'; };\n";

    const struct
    {
        const char* name;
        QString planted;
        bool toGroup = false; // only open to the group nogroup
    } cases[] = {{"the worker's script", worker},
                 {"a clean-up script", cleanup},
                 {"the scripts' folder open to a shared group", resources, true}};
    ASSERT_EQ(modeOf(folder.path()), 0700u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        ASSERT_EQ(::chown(QFile::encodeName(resources).constData(), 0, 0), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(resources).constData(), 0755), 0);
        QFile::remove(worker);
        write(worker, (c.planted == worker ? "open('" + ranMark().toUtf8() + "', 'w').close()\n"
                                           : QByteArray()) +
                          answering);
        QFile original(QStringLiteral(ONDREL_BUILD_DIR "/resources/dictation-intelligence.js"));
        ASSERT_TRUE(original.open(QIODevice::ReadOnly));
        QFile::remove(cleanup);
        write(cleanup, original.readAll() + (c.planted == cleanup ? plantedCleanup : QByteArray()));
        if (c.toGroup) {
            ASSERT_EQ(::chown(QFile::encodeName(resources).constData(), uid_t(-1), nobody), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(resources).constData(), 0775), 0);
        } else {
            giveTo(c.planted);
        }

        spawn(std::nullopt, executable);
        signIn();
        const QByteArray wav = AudioFixtures::waveBytes(AudioFixtures::countingPcm(32000));
        const HttpResponse r =
            post("dictate",
                 QJsonDocument(QJsonObject{{"audioBase64", QString::fromLatin1(wav.toBase64())},
                                           {"mediaType", "audio/wav"},
                                           {"language", "en"},
                                           {"cleanupMode", "clean"}})
                     .toJson(QJsonDocument::Compact),
                 {{"Content-Type", "application/json"}, {"Authorization", authorization()}});
        EXPECT_EQ(r.status, 503) << r.body.toStdString();
        EXPECT_TRUE(json(r).value("message").toString().contains(
            QStringLiteral("another user could change “%1”").arg(c.planted)))
            << r.body.toStdString();
        EXPECT_FALSE(r.body.contains("planted words"));
        EXPECT_FALSE(present(ranMark()));
    }
}

// A data folder others could add to is closed at the start and nothing in it changes: the user's
// own links, pipe, open files and scripts keep their modes, and what another account made stays
// where it is, the user's notes it moved into a folder of its own included.
TEST_F(PlantedFoldersTest, AnOpenDataFolderIsClosedAndNothingInItChanges)
{
    const QString notes = folder.filePath("own notes");
    write(notes + "/note.json", "mine");
    ASSERT_TRUE(
        QFile::setPermissions(notes, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QDir().mkpath(data() + "/qwen-venv/lib");
    ASSERT_TRUE(QFile::link(notes, data() + "/Linked Notes"));
    ASSERT_TRUE(QFile::link("lib", data() + "/qwen-venv/lib64"));
    QDir().mkpath(data() + "/qwen-venv/bin");
    ASSERT_TRUE(QFile::link("/usr/bin/python3", data() + "/qwen-venv/bin/python"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(data() + "/pipe").constData(), 0600), 0);
    write(data() + "/shared.txt", "mine", everyone);
    // Made with a shared group and umask 002: a script of the user's and its environment's.
    write(data() + "/qwen-venv/bin/pip", "#!/bin/sh\n");
    write(data() + "/scripts/run.sh", "#!/bin/sh\n");
    for (const char* name : {"qwen-venv/bin/pip", "scripts/run.sh"})
        ASSERT_EQ(::chmod(QFile::encodeName(data() + "/" + name).constData(), 0775), 0);
    // Another account moved the user's notes into a folder of its own.
    write(data() + "/P/Notes/A1/note.json", "one");
    write(data() + "/P/Notes/B2/note.json", "two");
    giveTo(data() + "/P");
    ASSERT_TRUE(QFile::link("/etc", data() + "/their link"));
    giveTo(data() + "/their link");
    ASSERT_EQ(::chmod(QFile::encodeName(data()).constData(), 0777), 0);
    const auto modes = [this] {
        QMap<QString, mode_t> out;
        for (const QString& name : tree(data()).keys())
            out.insert(name, modeOf(data() + "/" + name));
        return out;
    };
    const QMap<QString, QByteArray> before = tree(data());
    const QMap<QString, mode_t> modesBefore = modes();

    // Twice: the second start finds the folder closed and changes nothing either.
    for (int start = 1; start <= 2; ++start) {
        spawn();
        stop();
        EXPECT_EQ(modeOf(data()), 0700u);
        const QMap<QString, QByteArray> after = tree(data());
        for (auto it = before.begin(); it != before.end(); ++it)
            EXPECT_EQ(after.value(it.key(), "(gone)"), it.value()) << it.key().toStdString();
        const QMap<QString, mode_t> modesAfter = modes();
        for (auto it = modesBefore.begin(); it != modesBefore.end(); ++it)
            EXPECT_EQ(modesAfter.value(it.key()), it.value()) << it.key().toStdString();
    }
    EXPECT_EQ(modeOf(notes), 0700u);
    EXPECT_EQ(modeOf(data() + "/scripts/run.sh"), 0775u);

    QFile log(folder.filePath("state/Kelvane/") + LogFile::serviceLogName);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString written = QString::fromUtf8(log.readAll());
    EXPECT_EQ(written.count(QStringLiteral("the folder “%1” was open to others (everyone may write "
                                           "to it (mode 0777)): it is private now (mode 0700); "
                                           "nothing in it was removed or changed")
                                .arg(data())),
              1)
        << written.toStdString();
}

// Another account's folders planted 19,000 deep in an open data folder are never walked: the
// service is ready and every level is still there.
TEST_F(PlantedFoldersTest, ADeepPlantedTreeIsNeverWalked)
{
    constexpr int depth = 19000;
    QDir().mkpath(data());
    int fd = ::open(QFile::encodeName(data()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const char* name = "deep";
    for (int level = 0; level < depth; ++level, name = "a") {
        ASSERT_EQ(::mkdirat(fd, name, 0777), 0) << level;
        ASSERT_EQ(::fchownat(fd, name, nobody, nobody, AT_SYMLINK_NOFOLLOW), 0);
        ASSERT_EQ(::fchmodat(fd, name, 0777, 0), 0);
        const int below = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = below;
        ASSERT_GE(fd, 0) << level;
    }
    const auto deepest = [&fd] {
        struct stat status = {};
        return ::fstat(fd, &status) == 0 && status.st_nlink > 0 && status.st_uid == nobody &&
               (status.st_mode & 07777) == 0777;
    };
    ASSERT_EQ(::chmod(QFile::encodeName(data()).constData(), 0777), 0);

    spawn();
    EXPECT_EQ(modeOf(data()), 0700u);
    EXPECT_TRUE(deepest());
    ::close(fd);
    // Too deep for the temporary folder's own removal.
    const int top = ::open(QFile::encodeName(data()).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    PrivateFiles::removeAt(top, "deep", data() + "/deep");
    ::close(top);
}
