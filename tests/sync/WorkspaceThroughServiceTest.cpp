#include "sync/WorkspaceSync.h"

#include "platform/Defaults.h"
#include "platform/JsonCoding.h"
#include "server/LocalServiceFixture.h"
#include "store/PendingRecordingStore.h"
#include "support/Wait.h"

#include <QFile>
#include <QJsonArray>
#include <QProcess>

#include <csignal>
#include <random>

namespace {

// One computer's library: its own settings and notes folder, its own sync.
struct Computer
{
    Computer(const QString& folder, WorkspaceSync::EndpointSource endpoint)
        : recordings(folder + "/Pending")
        , sync(*defaults, recordings, folder + "/Notes", std::make_shared<std::mutex>(),
               std::move(endpoint))
    {}
    QStringList spellings() const
    {
        QStringList out;
        for (const auto& w : sync.data.dictionaryEntries())
            out << w.spelling;
        out.sort();
        return out;
    }

    std::unique_ptr<Defaults> defaults = Defaults::inMemory();
    PendingRecordingStore recordings;
    WorkspaceSync sync;
};

} // namespace

// Two computers of one account kept in step through the local web service.
class WorkspaceThroughServiceTest : public LocalServiceTest
{
protected:
    void SetUp() override
    {
        LocalServiceTest::SetUp();
        client = makeClient();
        account = signIn().account.id;
        const QString file = endpointFile();
        const auto endpoint = [file] { return LocalServiceEndpoint::read(file); };
        a = std::make_unique<Computer>(folder.filePath("a"), endpoint);
        b = std::make_unique<Computer>(folder.filePath("b"), endpoint);
    }
    void pass(Computer& c) { TaskRunner::run(c.sync.sync(account, bearer.token)); }
    void both()
    {
        pass(*a);
        pass(*b);
        pass(*a);
    }
    static Note note(const QString& title)
    {
        Note n;
        n.id = QUuid::createUuid();
        n.title = title;
        n.state = NoteState::ready;
        n.durationMs = 2000;
        n.turns = {NoteTurn{"you", 0, 2000, title + " said"}};
        return n;
    }

    std::unique_ptr<HostedClient> client;
    QString account;
    std::unique_ptr<Computer> a;
    std::unique_ptr<Computer> b;
};

TEST_F(WorkspaceThroughServiceTest, EveryKindTravelsBothWays)
{
    const QUuid word = QUuid::createUuid();
    a->sync.data.importWord(PersonalDictionaryEntry{word, "Kelvane", {"kel vane"}}, word);
    const QUuid snippet = QUuid::createUuid();
    a->sync.data.importSnippet(VoiceSnippet{snippet, "sig", "Regards"}, snippet);
    TranscriptEntry dictation;
    dictation.id = QUuid::createUuid();
    dictation.text = "from a";
    dictation.source = "Editor";
    a->sync.data.addHistory(dictation);
    a->sync.notes.create(note("Standup"));
    a->defaults->setString("dictationStyle", "polished");
    const QUuid fromB = QUuid::createUuid();
    b->sync.data.importWord(PersonalDictionaryEntry{fromB, "Zanzibar", {}}, fromB);

    pass(*a);
    pass(*b);
    // B's own settings were saved as a copy; its settings are now A's.
    EXPECT_EQ(b->defaults->string("dictationStyle"), "polished");
    pass(*a);
    EXPECT_EQ(a->spellings(), QStringList({"Kelvane", "Zanzibar"}));
    EXPECT_EQ(b->spellings(), a->spellings());
    ASSERT_EQ(b->sync.data.snippets().size(), 1u);
    EXPECT_EQ(b->sync.data.snippets()[0].expansion, "Regards");
    ASSERT_EQ(b->sync.data.history().size(), 1u);
    EXPECT_EQ(b->sync.data.history()[0].text, "from a");
    ASSERT_EQ(b->sync.notes.loadAll().size(), 1u);
    EXPECT_EQ(b->sync.notes.loadAll()[0].transcriptText(), "Standup said");

    // A second account is refused on a computer that already saved for this one.
    try {
        TaskRunner::run(a->sync.sync("someone-else", bearer.token));
        ADD_FAILURE() << "another account's pass ran";
    } catch (const WorkspaceSync::SyncError& e) {
        EXPECT_TRUE(e.message.startsWith("This computer’s saved library belongs to another"));
    }
}

TEST_F(WorkspaceThroughServiceTest, EditsAndRemovalsMeetAsTheyShould)
{
    const QUuid word = QUuid::createUuid();
    const QUuid gone = QUuid::createUuid();
    a->sync.data.importWord(PersonalDictionaryEntry{word, "colour", {}}, word);
    a->sync.data.importWord(PersonalDictionaryEntry{gone, "obsolete", {}}, gone);
    const Note shared = note("Review");
    a->sync.notes.create(shared);
    Note recorded = note("Recorded");
    recorded.audioRemoved = false;
    recorded.sections = {NoteSection{0, 0, 2000, true, true, "x", {}}};
    a->sync.notes.create(recorded);
    both();
    ASSERT_TRUE(b->sync.notes.load(recorded.id));

    // The same word edited on both computers: one copy, on both.
    a->sync.data.importWord(PersonalDictionaryEntry{word, "color", {}}, word);
    b->sync.data.importWord(PersonalDictionaryEntry{word, "colors", {}}, word);
    // A removes a word and a note.
    a->sync.data.removeDictionaryEntry(gone);
    a->sync.notes.deleteNote(shared.id);
    both();
    pass(*b);
    EXPECT_EQ(a->spellings(), b->spellings());
    EXPECT_EQ(a->spellings().filter(" (saved copy)").size(), 1);
    EXPECT_FALSE(b->spellings().contains("obsolete"));
    EXPECT_TRUE(b->sync.notes.load(shared.id)); // notes are never removed from another computer

    // Deleted in the web library: B keeps the note whose sections hold its recording.
    QFile wav(b->sync.notes.sectionAudioURL(recorded.id, 0));
    ASSERT_TRUE(wav.open(QIODevice::WriteOnly));
    wav.close();
    const QJsonObject record{
        {"id", Json::uuidText(recorded.id).toLower()}, {"kind", "note"}, {"deleted", true}};
    const QJsonObject body{{"action", "workspace-save"},
                           {"accountId", account},
                           {"record", record},
                           {"expectedVersion", 1},
                           {"mutationId", Json::uuidText(QUuid::createUuid())}};
    const HttpResponse removed = post("account", QJsonDocument(body).toJson(QJsonDocument::Compact),
                                      {{"Content-Type", "application/json"},
                                       {"Authorization", "Bearer " + bearer.token.toUtf8()}});
    ASSERT_EQ(removed.status, 200) << removed.body.toStdString();
    pass(*b);
    EXPECT_TRUE(b->sync.notes.load(recorded.id));
    pass(*a);
    EXPECT_FALSE(a->sync.notes.load(recorded.id)); // no recording there
}

TEST_F(WorkspaceThroughServiceTest, AFirstPassKilledAtFivePointsLosesAndDoublesNothing)
{
    // A library of 300 records in folders of its own, for a pass in another process.
    const QString settings = folder.filePath("killed");
    const QString notesFolder = settings + "/Notes";
    {
        const auto defaults = Defaults::open(settings, "ondrel");
        const PendingRecordingStore recordings(settings + "/Pending");
        WorkspaceSync library(*defaults, recordings, notesFolder, std::make_shared<std::mutex>());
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
