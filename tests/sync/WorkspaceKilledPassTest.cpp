// Passes killed while they save or receive, restarted.
#include "WorkspaceServiceFixture.h"

#include <QDir>
#include <QProcess>

#include <csignal>
#include <random>

class WorkspaceKilledPassTest : public WorkspaceThroughServiceTest
{};

TEST_F(WorkspaceKilledPassTest, AFirstPassKilledAtFivePointsLosesAndDoublesNothing)
{
    // A library of 300 records in folders of its own, for a pass in another process.
    const QString settings = folder.filePath("killed");
    const QString notesFolder = settings + "/Notes";
    {
        const auto defaults = Defaults::open(settings, "ondrel");
        const PendingRecordingStore recordings(settings + "/Pending");
        WorkspaceSync library(*defaults, recordings, notesFolder, std::make_shared<std::mutex>());
        defaults->setString("dictationStyle", "polished");
        for (int i = 0; i < 120; ++i) {
            const QUuid id = QUuid::createUuid();
            library.data.importWord(PersonalDictionaryEntry{id, QString("word%1").arg(i), {}}, id);
        }
        for (int i = 0; i < 40; ++i) {
            const QUuid id = QUuid::createUuid();
            library.data.importSnippet(VoiceSnippet{id, QString("trigger%1").arg(i), "text"}, id);
        }
        for (int i = 0; i < 60; ++i) {
            TranscriptEntry entry;
            entry.id = QUuid::createUuid();
            entry.createdAt = Timestamp::fromUnixSeconds(1e9 + i);
            entry.text = QString("dictation %1").arg(i);
            library.data.addHistory(entry);
        }
        for (int i = 0; i < 79; ++i)
            library.notes.create(note(QString("note %1").arg(i)));
        ASSERT_EQ(library.records().size(), 300u);
        ASSERT_TRUE(defaults->flush());
    }
    const QStringList args{settings, notesFolder, account, bearer.token, endpointFile()};
    const auto webCount = [this] {
        const QJsonObject body{
            {"action", "workspace-read"}, {"accountId", account}, {"sinceRevision", -1}};
        const HttpResponse r = post("account", QJsonDocument(body).toJson(),
                                    {{"Content-Type", "application/json"},
                                     {"Authorization", "Bearer " + bearer.token.toUtf8()}});
        return QJsonDocument::fromJson(r.body).object().value("records").toArray();
    };

    // Killed once the web library holds a random number more records, five times.
    std::mt19937 random(std::random_device{}());
    for (int kill = 0; kill < 5; ++kill) {
        const qsizetype target = std::min<qsizetype>(webCount().size() + 1 + random() % 50, 299);
        QProcess helper;
        helper.start(WORKSPACE_PASS_HELPER, args);
        ASSERT_TRUE(helper.waitForStarted());
        ASSERT_TRUE(waitUntil([&] { return webCount().size() >= target; }, 60000));
        ::kill(pid_t(helper.processId()), SIGKILL);
        ASSERT_TRUE(helper.waitForFinished());
    }
    QProcess clean;
    clean.start(WORKSPACE_PASS_HELPER, args);
    ASSERT_TRUE(clean.waitForFinished(120000));
    ASSERT_EQ(clean.exitCode(), 0) << clean.readAllStandardError().toStdString();

    // The web library is this library: every record once, with the same content.
    const auto defaults = Defaults::open(settings, "ondrel");
    const PendingRecordingStore recordings(settings + "/Pending");
    WorkspaceSync library(*defaults, recordings, notesFolder, std::make_shared<std::mutex>());
    QMap<QString, QString> local;
    for (const auto& r : library.records())
        local.insert(r.value("id").toString(), WorkspaceSync::hash(r));
    QMap<QString, QString> web;
    for (const QJsonValue& v : webCount()) {
        const QJsonObject r = v.toObject();
        EXPECT_FALSE(web.contains(r.value("id").toString())) << "doubled";
        web.insert(r.value("id").toString(), WorkspaceSync::hash(WorkspaceSync::portable(r)));
    }
    EXPECT_EQ(web, local);
}

TEST_F(WorkspaceKilledPassTest, APassKilledWhileReceivingSavesNothingAgain)
{
    // Enough for several batches of kept baseline entries.
    constexpr int notes = 300;
    a->defaults->setString("dictationStyle", "polished");
    for (int i = 0; i < 30; ++i) {
        const QUuid id = QUuid::createUuid();
        a->sync.data.importWord(PersonalDictionaryEntry{id, QString("word%1").arg(i), {}}, id);
    }
    for (int i = 0; i < notes; ++i)
        a->sync.notes.create(note(QString("note %1").arg(i)));
    pass(*a);

    // A new computer with A's settings receives it all in a process of its own, killed once
    // the baseline it keeps in batches holds some notes.
    const QString settings = folder.filePath("joining");
    const QString notesFolder = settings + "/Notes";
    {
        const auto defaults = Defaults::open(settings, "ondrel");
        defaults->setString("dictationStyle", *a->defaults->string("dictationStyle"));
        ASSERT_TRUE(defaults->flush());
    }
    QProcess helper;
    helper.start(WORKSPACE_PASS_HELPER,
                 {settings, notesFolder, account, bearer.token, endpointFile()});
    ASSERT_TRUE(helper.waitForStarted());
    const auto keptKinds = [&] {
        const QJsonObject baseline =
            QJsonDocument::fromJson(Defaults::open(settings, "ondrel")
                                        ->data("workspaceStateV1." + account)
                                        .value_or(""))
                .object()
                .value("baseline")
                .toObject();
        QMap<QString, int> kinds;
        for (const QJsonValue& entry : baseline)
            ++kinds[entry["kind"].toString()];
        return kinds;
    };
    ASSERT_TRUE(waitUntil([&] { return keptKinds().value("note") >= 1; }, 60000));
    ::kill(pid_t(helper.processId()), SIGKILL);
    ASSERT_TRUE(helper.waitForFinished());
    const auto written = QDir(notesFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    ASSERT_LT(written, notes) << "the pass ended before the kill";

    // What it applied is kept up to its last batch: every word came before the notes.
    const QMap<QString, int> kinds = keptKinds();
    std::printf("killed with %lld of %d notes written; baseline kept: %d words, %d notes\n",
                qlonglong(written), notes, kinds.value("word"), kinds.value("note"));
    EXPECT_EQ(kinds.value("word"), 30);
    EXPECT_GE(kinds.value("note"), 1);
    auto kept = Defaults::open(settings, "ondrel");

    const QString file = endpointFile();
    Computer joined(
        settings, [file] { return LocalServiceEndpoint::read(file); }, std::move(kept));
    int saves = 0;
    count(joined, saves);
    pass(joined);
    std::printf("saves of the pass after the kill: %d\n", saves);
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(joined.sync.notes.loadAll().size(), size_t(notes));
    EXPECT_EQ(joined.spellings(), a->spellings());
}

// Notes another program wrote (no "parts", so stored here in another form), received by a pass
// killed once some of them were written: the restart knows the written ones as the same notes,
// and saves and copies nothing.
TEST_F(WorkspaceKilledPassTest, NotesOfAnotherProgramReceivedByAKilledPassAreNotCopied)
{
    constexpr int notes = 300;
    for (int i = 0; i < notes; ++i) {
        const QString text = QString("Line %1 of another program").arg(i);
        const QJsonObject turn{
            {"speaker", "room"}, {"startMs", 0}, {"endMs", 4000}, {"text", text}};
        const QJsonObject record{
            {"id", Json::uuidText(QUuid::createUuid()).toLower()},
            {"kind", "note"},
            {"title", QString("Meeting %1").arg(i)},
            {"text", text},
            {"createdAt", 1700000000123.0 + i},
            {"data", QJsonObject{{"durationMs", 4000}, {"turns", QJsonArray{turn}}}}};
        const QJsonObject body{{"action", "workspace-save"},
                               {"accountId", account},
                               {"record", record},
                               {"expectedVersion", 0},
                               {"mutationId", Json::uuidText(QUuid::createUuid())}};
        ASSERT_EQ(post("account", Json::canonical(body), headers()).status, 200);
    }

    const QString settings = folder.filePath("joining");
    const QString notesFolder = settings + "/Notes";
    QProcess helper;
    helper.start(WORKSPACE_PASS_HELPER,
                 {settings, notesFolder, account, bearer.token, endpointFile()});
    ASSERT_TRUE(helper.waitForStarted());
    const auto written = [&] {
        return QDir(notesFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    };
    ASSERT_TRUE(waitUntil([&] { return written() >= notes / 3; }, 60000));
    ::kill(pid_t(helper.processId()), SIGKILL);
    ASSERT_TRUE(helper.waitForFinished());
    const auto before = written();
    ASSERT_LT(before, notes) << "the pass ended before the kill";

    const QString file = endpointFile();
    Computer joined(
        settings, [file] { return LocalServiceEndpoint::read(file); },
        Defaults::open(settings, "ondrel"));
    int saves = 0;
    count(joined, saves);
    pass(joined);
    int copies = 0;
    for (const QJsonValue& v : web())
        copies += v["title"].toString().contains("(saved copy") ? 1 : 0;
    std::printf("killed with %lld of %d notes written; the restart: %d saves, %d copies on the "
                "web\n",
                qlonglong(before), notes, saves, copies);
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(copies, 0);
    EXPECT_EQ(joined.sync.notes.loadAll().size(), size_t(notes));
}
