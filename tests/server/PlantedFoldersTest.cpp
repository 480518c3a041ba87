// The real service started on folders another account could have changed: what it planted never
// runs, a repair that cannot finish is refused every time, and nothing outside the service's
// folder is ever removed.

#include "LocalServiceFixture.h"

#include "audio/LocalQwen.h"
#include "platform/LogFile.h"
#include "platform/OwnGroup.h"
#include "platform/PrivateFiles.h"
#include "platform/Sha256.h"
#include "support/AudioFixtures.h"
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

// Everything under `root`: relative paths with their contents.
QMap<QString, QByteArray> tree(const QString& root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        out.insert(QDir(root).relativeFilePath(path),
                   file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(folder)"));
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
// the open folder is repaired by removing them (never only closed with them inside), and what is
// still there is refused at the moment it would run, with the reason.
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
    const struct
    {
        const char* name;
        std::function<void()> prepare;
        bool repaired;  // what they planted is removed
        QString answer; // the transcription's refusal, in part
    } cases[] = {
        {"data folder open to everyone",
         [&] {
             giveAllTo();
             ASSERT_TRUE(QFile::setPermissions(data(), everyone));
         },
         true, LocalQwen::installMessage},
        {"another account's environment in a private data folder", giveAllTo, false,
         QStringLiteral("another user could change “%1/qwen-venv”").arg(data())},
        {"another account's package in the user's environment", plantPackage, false,
         QStringLiteral("another user could change “%1/%2/planted.pth”").arg(data(), packages)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse r = transcribeAfresh(c.prepare);
        EXPECT_EQ(r.status, 503);
        EXPECT_TRUE(json(r).value("message").toString().contains(c.answer)) << r.body.toStdString();
        EXPECT_FALSE(present(ranMark()));
        EXPECT_EQ(modeOf(data()), 0700u);
        // Repaired by removing what the other account put there; left where nothing was open.
        EXPECT_EQ(present(data() + "/qwen-venv"), !c.repaired);
        EXPECT_EQ(present(data() + "/models"), !c.repaired);
    }
}

// The user's own environment and model made under umask 002 (writable by the user's own group
// alone) run. A package linked into the environment from a shared folder with an open folder
// inside, or a model folder others may add to, is refused where it would load, naming the place.
TEST_F(PlantedFoldersTest, TheUsersOwnGroupCountsAsTheUserAndLinkedFoldersAreLookedThrough)
{
    if (!OwnGroup::isOwnPrivateGroup(::getegid()))
        GTEST_SKIP() << "the user's group is not the user's alone here";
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
    const struct
    {
        const char* name;
        std::function<void()> prepare;
        QString refused; // empty: it runs
    } cases[] = {
        {"made under umask 002", groupWritable, {}},
        {"a linked package with an open folder", linkedPackage,
         QStringLiteral("another user could change “%1/qwen-venv/lib/pkg/sub”").arg(data())},
        {"a model folder others may add to",
         [&] { ASSERT_EQ(::chmod(QFile::encodeName(model).constData(), 01777), 0); },
         QStringLiteral("another user could change “%1”").arg(model)},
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

// A link named as the data folder is followed only to a folder already the user's alone, and only
// where no one else could have put it: a shared sticky folder (as the temporary folder is), the
// user's documents, a link another account made or one in an open data home are refused with the
// reason and what to do, and what they name is neither closed nor filled.
TEST_F(PlantedFoldersTest, ALinkToAFolderNotPrivateIsRefusedAndLeftAsItIs)
{
    const QString home = folder.filePath("data");
    const QString advice = QStringLiteral(". Link only to a folder of yours that no one else may "
                                          "use (chmod 700 it), or remove the link.");
    const struct
    {
        const char* name;
        const char* target;
        mode_t mode;
        uid_t linkOwner;
        mode_t homeMode;
        QString said;
    } cases[] = {
        {"a shared sticky folder", "shared", 01777, 0, 0755,
         QStringLiteral("it is a link to a folder others may change: “%1”")
                 .arg(folder.filePath("shared")) +
             advice},
        {"the user's documents", "Documents", 0755, 0, 0755,
         QStringLiteral("it is a link to a folder others may use: “%1”")
                 .arg(folder.filePath("Documents")) +
             advice},
        {"another account's link", "private", 0700, nobody, 0755,
         QStringLiteral("it is a link another user made; remove it.")},
        {"a link in an open data home", "private", 0700, 0, 0777,
         QStringLiteral("it is a link in “%1”, which others may change, so another user could "
                        "have put it there. Make “%1” private (chmod 700 it) and check where the "
                        "link leads.")
             .arg(home)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder.path()).removeRecursively();
        const QString target = folder.filePath(c.target);
        QDir().mkpath(target);
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), c.mode), 0);
        write(target + "/someone's file", "theirs");
        giveTo(target + "/someone's file");
        QDir().mkpath(home);
        ASSERT_EQ(::chmod(QFile::encodeName(home).constData(), c.homeMode), 0);
        ASSERT_TRUE(QFile::link(target, data()));
        giveTo(data(), c.linkOwner);

        const auto [code, said] = runOnce();
        EXPECT_NE(code, 0);
        EXPECT_TRUE(
            said.contains(QStringLiteral("Could not use the folder “%1”: %2").arg(data(), c.said)))
            << said.toStdString();
        EXPECT_EQ(modeOf(target), c.mode);
        EXPECT_EQ(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"someone's file"});
    }
}

// A repair that cannot finish (another account's file the user cannot remove) is refused with
// its reason at every start, never taken for done; once it can finish, the links planted meanwhile
// are gone, and "Delete account" removes only what is in the service's own folder.
TEST_F(PlantedFoldersTest, AnUnfinishedRepairIsRefusedEveryTimeAndNothingOutsideIsDeleted)
{
    const QString service = dataFolder();
    const QString documents = folder.filePath("Documents");
    write(documents + "/letter.txt", "mine");
    write(documents + "/notes/plan.txt", "mine too");
    const QMap<QString, QByteArray> documentsBefore = tree(documents);

    PrivateFiles::ensureFolder(service);
    const QString stuck = service + "/planted/stuck";
    write(stuck, "theirs");
    giveTo(service + "/planted");
    giveTo(stuck);
    if (!setImmutable(stuck, true))
        GTEST_SKIP() << "this file system keeps no immutable flag";
    const auto unstick = qScopeGuard([&] { setImmutable(stuck, false); });
    ASSERT_TRUE(QFile::link(documents, service + "/review"));
    ASSERT_TRUE(QFile::link("/etc", service + "/etc"));
    giveTo(service + "/review");
    giveTo(service + "/etc");
    ASSERT_TRUE(QFile::setPermissions(service, everyone));

    // The program starts it again at once: the same refusal, each time.
    for (int start = 1; start <= 2; ++start) {
        const auto [code, said] = runOnce();
        EXPECT_NE(code, 0) << start;
        EXPECT_TRUE(said.contains(QStringLiteral("Could not remove “%1”, which another user could "
                                                 "have put there")
                                      .arg(stuck)))
            << start << ": " << said.toStdString();
    }
    EXPECT_EQ(tree(documents), documentsBefore);

    setImmutable(stuck, false);
    spawn();
    for (const char* gone : {"planted", "review", "etc"})
        EXPECT_FALSE(present(service + "/" + gone)) << gone;
    EXPECT_EQ(modeOf(service), 0700u);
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

// Review pieces of a folder that was open to others are checked against their hash: one changed
// meanwhile is never kept or confirmed under a hash it no longer has.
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
    EXPECT_FALSE(present(stored));
    // Sent again, it is kept as sent.
    ASSERT_EQ(chunk(piece).status, 200);
    EXPECT_EQ(PrivateFiles::readOwn(stored, 1024), piece);
}

// What the service runs and loads from beside its executable (the local worker's script, the
// clean-up scripts) is refused, with the reason, when another account could change it.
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
    } cases[] = {{"the worker's script", worker}, {"a clean-up script", cleanup}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        QFile::remove(worker);
        write(worker, (c.planted == worker ? "open('" + ranMark().toUtf8() + "', 'w').close()\n"
                                           : QByteArray()) +
                          answering);
        QFile original(QStringLiteral(ONDREL_BUILD_DIR "/resources/dictation-intelligence.js"));
        ASSERT_TRUE(original.open(QIODevice::ReadOnly));
        QFile::remove(cleanup);
        write(cleanup, original.readAll() + (c.planted == cleanup ? plantedCleanup : QByteArray()));
        giveTo(c.planted);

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

// A data folder others could add to is repaired at the start: the user's own links, pipe and
// files stay, never followed, and only what another account made is removed. A name with a line
// break and a time stamp in it stays one escaped line of the log.
TEST_F(PlantedFoldersTest, ARepairKeepsTheUsersOwnEntriesAndLogsPlantedNamesEscaped)
{
    const QString notes = folder.filePath("own notes");
    write(notes + "/note.json", "mine");
    ASSERT_TRUE(
        QFile::setPermissions(notes, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QDir().mkpath(data() + "/qwen-venv/lib");
    const QStringList ownLinks{"Notes", "qwen-venv/lib64", "qwen-venv/bin/python"};
    ASSERT_TRUE(QFile::link(notes, data() + "/Notes"));
    ASSERT_TRUE(QFile::link("lib", data() + "/qwen-venv/lib64"));
    QDir().mkpath(data() + "/qwen-venv/bin");
    ASSERT_TRUE(QFile::link("/usr/bin/python3", data() + "/qwen-venv/bin/python"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(data() + "/pipe").constData(), 0600), 0);
    write(data() + "/shared.txt", "mine", everyone);
    const QString forged = "x\n2026-01-01T00:00:00.000Z forged line";
    write(data() + "/" + forged, "theirs");
    giveTo(data() + "/" + forged);
    ASSERT_TRUE(QFile::link("/etc", data() + "/their link"));
    giveTo(data() + "/their link");
    write(data() + "/theirs/inside/file", "theirs");
    for (const char* name : {"theirs/inside/file", "theirs/inside", "theirs"})
        giveTo(QDir(data()).filePath(name));
    ASSERT_EQ(::chmod(QFile::encodeName(data()).constData(), 0777), 0);

    spawn();
    EXPECT_EQ(modeOf(data()), 0700u);
    for (const QString& link : ownLinks)
        EXPECT_TRUE(QFileInfo(data() + "/" + link).isSymLink()) << link.toStdString();
    EXPECT_EQ(QFile::symLinkTarget(data() + "/Notes"), notes);
    EXPECT_EQ(modeOf(notes), 0700u);
    EXPECT_TRUE(present(notes + "/note.json"));
    EXPECT_TRUE(present(data() + "/pipe"));
    EXPECT_EQ(modeOf(data() + "/shared.txt"), 0600u);
    for (const QString& gone : {forged, QStringLiteral("their link"), QStringLiteral("theirs")})
        EXPECT_FALSE(present(data() + "/" + gone)) << gone.toStdString();

    QFile log(folder.filePath("state/Kelvane/") + LogFile::serviceLogName);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString written = QString::fromUtf8(log.readAll());
    EXPECT_FALSE(written.contains("\n2026-01-01T00:00:00.000Z")) << written.toStdString();
    EXPECT_TRUE(written.contains(data() + "/x\\n2026-01-01T00:00:00.000Z forged line"))
        << written.toStdString();
    EXPECT_TRUE(written.contains("(5 in all)")) << written.toStdString();
}

// Another account's folders planted 15,000 deep are removed at the first start, with no stack,
// memory or descriptor per level, and the log names them in one bounded line.
TEST_F(PlantedFoldersTest, ADeepPlantedTreeIsRemovedAtTheFirstStart)
{
    constexpr int depth = 15000;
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
    ::close(fd);
    ASSERT_EQ(::chmod(QFile::encodeName(data()).constData(), 0777), 0);

    // Started in the foreground and waited for: on a loaded machine's disk removing 15,000
    // folders may take longer than the program waits for a start.
    const QString announced = serviceIn(folder).endpointFile;
    QProcess service;
    service.start(QStringLiteral(ONDREL_BUILD_DIR "/ondrel-service"), {});
    ASSERT_TRUE(waitUntil(
        [&] { return present(announced) || service.state() == QProcess::NotRunning; }, 300000));
    ASSERT_EQ(service.state(), QProcess::Running) << service.readAllStandardError().data();
    pid = pid_t(service.processId());
    // Far below what a list of every path removed would take.
    EXPECT_LT(statusKiB("VmHWM:"), 200 * 1024);
    pid = -1;
    service.terminate();
    service.waitForFinished();
    EXPECT_FALSE(present(data() + "/deep"));
    EXPECT_EQ(modeOf(data()), 0700u);
    QFile log(folder.filePath("state/Kelvane/") + LogFile::serviceLogName);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().split('\n');
    bool named = false;
    for (const QByteArray& line : lines) {
        EXPECT_LE(line.size(), LogFile::maxLineBytes + 64);
        named =
            named ||
            line.contains(QStringLiteral("[%1/deep] (%2 in all)").arg(data()).arg(depth).toUtf8());
    }
    EXPECT_TRUE(named);
}
