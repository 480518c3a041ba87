#include "sync/WorkspaceSync.h"

#include "platform/Defaults.h"
#include "platform/JsonCoding.h"
#include "server/LocalServiceFixture.h"
#include "store/PendingRecordingStore.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>

#include <atomic>
#include <csignal>
#include <random>

namespace {

// One computer's library: its own settings and notes folder, its own sync.
struct Computer
{
    Computer(const QString& folder, WorkspaceSync::EndpointSource endpoint,
             std::unique_ptr<Defaults> own = Defaults::inMemory())
        : defaults(std::move(own))
        , recordings(folder + "/Pending")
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
    QStringList snippets() const
    {
        QStringList out;
        for (const auto& s : sync.data.snippets())
            out << s.trigger + "=" + s.expansion;
        out.sort();
        return out;
    }

    std::unique_ptr<Defaults> defaults;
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
    // Every record the web library holds and has not deleted.
    QJsonArray web()
    {
        const QJsonObject body{
            {"action", "workspace-read"}, {"accountId", account}, {"sinceRevision", -1}};
        return json(post("account", Json::canonical(body), headers())).value("records").toArray();
    }
    qint64 webRevision()
    {
        const QJsonObject body{
            {"action", "workspace-read"}, {"accountId", account}, {"sinceRevision", -1}};
        return json(post("account", Json::canonical(body), headers()))
            .value("revision")
            .toInteger();
    }
    QList<QPair<QByteArray, QByteArray>> headers() const
    {
        return {{"Content-Type", "application/json"}, {"Authorization", authorization()}};
    }
    // Titles of the web library's records of one kind, with their text.
    QStringList webTitles(const QString& kind)
    {
        QStringList out;
        for (const QJsonValue& v : web()) {
            const QJsonObject r = v.toObject();
            if (r.value("kind") == kind)
                out << r.value("title").toString() + "=" + r.value("text").toString();
        }
        out.sort();
        return out;
    }
    // The web library's settings records: "title:mode/language".
    QStringList webSettings()
    {
        QStringList out;
        for (const QJsonValue& v : web()) {
            const QJsonObject r = v.toObject();
            if (r.value("kind") == "settings")
                out << r.value("title").toString() + ":" + r.value("data")["mode"].toString() +
                           "/" + r.value("data")["language"].toString();
        }
        out.sort();
        return out;
    }
    // Requests of `c` go through `post` here, counted.
    void count(Computer& c, int& saves)
    {
        c.sync.transport = [this, &saves](QJsonObject body, QString,
                                          std::stop_token) -> QCoro::Task<WorkspaceSync::Answer> {
            if (body.value("action") == "workspace-save")
                ++saves;
            const HttpResponse r = post("account", Json::canonical(body), headers());
            co_return WorkspaceSync::Answer{r.status, json(r)};
        };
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

TEST_F(WorkspaceThroughServiceTest, FullListsNeverDeleteAnotherComputersEntries)
{
    // A's own entries sort after B's, where a full list used to cut.
    for (const char* w : {"zeta", "zulu"}) {
        const QUuid id = QUuid::createUuid();
        a->sync.data.importWord(PersonalDictionaryEntry{id, w, {}}, id);
    }
    const QUuid mine = QUuid::createUuid();
    a->sync.data.importSnippet(VoiceSnippet{mine, "zz", "from a"}, mine);
    pass(*a);
    // B joins with full lists.
    for (int i = 0; i < AppDataStore::maxWords; ++i) {
        const QUuid id = QUuid::createUuid();
        b->sync.data.importWord(
            PersonalDictionaryEntry{id, QString("word%1").arg(i, 3, 10, QChar('0')), {}}, id);
    }
    for (int i = 0; i < AppDataStore::maxSnippets; ++i) {
        const QUuid id = QUuid::createUuid();
        b->sync.data.importSnippet(VoiceSnippet{id, QString("t%1").arg(i, 2, 10, QChar('0')), "b"},
                                   id);
    }
    const QStringList wordsOfB = b->spellings();
    const QStringList snippetsOfB = b->snippets();
    pass(*b);
    // Each is told how many it could not add.
    EXPECT_EQ(b->sync.notice(), "2 words and 1 snippet from your account could not be added "
                                "here: the list is full. They stay in your account.");
    pass(*a);
    EXPECT_EQ(a->sync.notice(), "2 words and 1 snippet from your account could not be added "
                                "here: the list is full. They stay in your account.");
    pass(*b);
    pass(*a);
    // Nothing new was read, and the entries are still not here.
    EXPECT_EQ(a->sync.notice(), "2 words and 1 snippet from your account could not be added "
                                "here: the list is full. They stay in your account.");

    // Nothing deleted anywhere: B keeps its own, A keeps its own, the web library has both.
    EXPECT_EQ(b->spellings(), wordsOfB);
    EXPECT_EQ(b->snippets(), snippetsOfB);
    EXPECT_TRUE(a->spellings().contains("zeta") && a->spellings().contains("zulu"));
    EXPECT_TRUE(a->snippets().contains("zz=from a"));
    EXPECT_EQ(a->spellings().size(), AppDataStore::maxWords);
    EXPECT_EQ(webTitles("word").size(), AppDataStore::maxWords + 2);
    EXPECT_EQ(webTitles("snippet").size(), AppDataStore::maxSnippets + 1);

    // A makes room: what it could not take arrives, and B takes A's entries once A's deletions
    // make room there.
    for (int i = 0; i < 3; ++i)
        a->sync.data.removeDictionaryEntry(a->sync.data.dictionaryEntries().front().id);
    for (int i = 0; i < 2; ++i)
        a->sync.data.removeSnippet(a->sync.data.snippets().front().id);
    pass(*a);
    EXPECT_EQ(a->sync.notice(), "");
    pass(*b);
    EXPECT_EQ(b->sync.notice(), "");
    EXPECT_EQ(a->spellings().size(), AppDataStore::maxWords - 1);
    EXPECT_EQ(a->snippets().size(), AppDataStore::maxSnippets - 1);
    EXPECT_EQ(b->spellings(), a->spellings());
    EXPECT_EQ(b->snippets(), a->snippets());
    QStringList words;
    for (const QString& w : webTitles("word"))
        words << w.chopped(1); // the text of a word is empty
    EXPECT_EQ(words, a->spellings());
    EXPECT_EQ(webTitles("snippet"), a->snippets());
}

TEST_F(WorkspaceThroughServiceTest, ASnippetEditedOnTwoComputersKeepsBothVersions)
{
    const QUuid sig = QUuid::createUuid();
    a->sync.data.importSnippet(VoiceSnippet{sig, "sig", "Regards"}, sig);
    both();
    a->sync.data.importSnippet(VoiceSnippet{sig, "sig", "Best, A"}, sig);
    b->sync.data.importSnippet(VoiceSnippet{sig, "sig", "Cheers, B"}, sig);
    both();
    pass(*b);
    const QStringList expected{"sig (saved copy)=Cheers, B", "sig=Best, A"};
    EXPECT_EQ(a->snippets(), expected);
    EXPECT_EQ(b->snippets(), expected);
    EXPECT_EQ(webTitles("snippet"), expected);
}

// A word as long as a spelling may be: the copy's spelling must still differ from it.
TEST_F(WorkspaceThroughServiceTest, ALongWordEditedOnTwoComputersKeepsBothVersions)
{
    const QString spelling = QString("k").repeated(AppDataStore::maxSpellingLength);
    const QUuid word = QUuid::createUuid();
    a->sync.data.importWord(PersonalDictionaryEntry{word, spelling, {}}, word);
    both();
    a->sync.data.importWord(PersonalDictionaryEntry{word, spelling, {"from a"}}, word);
    b->sync.data.importWord(PersonalDictionaryEntry{word, spelling, {"from b"}}, word);
    both();
    pass(*b);
    const QString copy =
        QString("k").repeated(AppDataStore::maxSpellingLength - 13) + " (saved copy)";
    EXPECT_EQ(a->spellings(), QStringList({copy, spelling}));
    EXPECT_EQ(b->spellings(), a->spellings());
    EXPECT_EQ(webTitles("word"), QStringList({copy + "=", spelling + "="}));
}

// Computers that meet over one item: the same name under two ids, ids in another letter case,
// records of another kind under an id. Passes run one after another or start together.
class WorkspaceMeetingTest : public WorkspaceThroughServiceTest
{
protected:
    enum class Order
    {
        inTurn,
        togetherAB,
        togetherBA
    };
    static const char* orderName(Order order)
    {
        return order == Order::inTurn       ? "in turn"
               : order == Order::togetherAB ? "together, A first"
                                            : "together, B first";
    }
    std::unique_ptr<Computer> computer(const QString& name)
    {
        const QString file = endpointFile();
        return std::make_unique<Computer>(folder.filePath(name),
                                          [file] { return LocalServiceEndpoint::read(file); });
    }
    // Passes of every computer given, started at the same moment; none may fail.
    void together(const std::vector<Computer*>& computers)
    {
        const auto run = [&]() -> QCoro::Task<std::vector<std::exception_ptr>> {
            std::vector<QCoro::Task<TaskRunner::detail::FinishedVoid>> passes;
            for (Computer* c : computers)
                passes.push_back(
                    TaskRunner::detail::captureVoid(c->sync.sync(account, bearer.token)));
            std::vector<std::exception_ptr> errors;
            for (auto& p : passes)
                errors.push_back((co_await std::move(p)).error);
            co_return errors;
        };
        for (const auto& error : TaskRunner::run(run()))
            if (error)
                std::rethrow_exception(error);
    }
    // The first passes of A and B in the order given, then passes until both have all.
    void meet(Computer& a, Computer& b, Order order)
    {
        if (order == Order::inTurn) {
            pass(a);
            pass(b);
        } else {
            together(order == Order::togetherAB ? std::vector{&a, &b} : std::vector{&b, &a});
        }
        pass(a);
        pass(b);
        pass(a);
    }
    // Words as "spelling=forms" and snippets as "trigger=expansion", here and in the web library,
    // of the names that start with `prefix` in any case.
    static QStringList entries(Computer& c, const QString& kind, const QString& prefix)
    {
        QStringList out;
        if (kind == "word") {
            for (const auto& w : c.sync.data.dictionaryEntries())
                out << w.spelling + "=" + w.spokenForms.join(',');
        } else {
            for (const auto& s : c.sync.data.snippets())
                out << s.trigger + "=" + s.expansion;
        }
        out = out.filter(QRegularExpression("^" + QRegularExpression::escape(prefix),
                                            QRegularExpression::CaseInsensitiveOption));
        out.sort();
        return out;
    }
    QStringList webEntries(const QString& kind, const QString& prefix)
    {
        QStringList out;
        for (const QJsonValue& v : web()) {
            const QJsonObject r = v.toObject();
            if (r.value("kind") != kind)
                continue;
            QStringList forms;
            for (const QJsonValue& f : r.value("data")["spokenForms"].toArray())
                forms << f.toString();
            out << (kind == "word"
                        ? r.value("title").toString() + "=" + forms.join(',')
                        : r.value("data")["trigger"].toString() + "=" + r.value("text").toString());
        }
        out = out.filter(QRegularExpression("^" + QRegularExpression::escape(prefix),
                                            QRegularExpression::CaseInsensitiveOption));
        out.sort();
        return out;
    }
    // Saves a record in the web library as another program would.
    QJsonObject save(const QJsonObject& record, qint64 expectedVersion)
    {
        const QJsonObject body{{"action", "workspace-save"},
                               {"accountId", account},
                               {"record", record},
                               {"expectedVersion", expectedVersion},
                               {"mutationId", Json::uuidText(QUuid::createUuid())}};
        const HttpResponse r = post("account", Json::canonical(body), headers());
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return json(r).value("record").toObject();
    }
    // The web library's records of one kind whose id is `id` in any letter case.
    QList<QJsonObject> webRecords(const QString& kind, const QUuid& id)
    {
        QList<QJsonObject> out;
        for (const QJsonValue& v : web())
            if (v["kind"] == kind && Json::parseUuid(v["id"].toString()) == id)
                out << v.toObject();
        return out;
    }
    QStringList noteTitles(Computer& c)
    {
        QStringList out;
        for (const Note& n : c.sync.notes.loadAll())
            out << n.title;
        out.sort();
        return out;
    }
    QStringList webNoteTitles()
    {
        QStringList out;
        for (const QJsonValue& v : web())
            if (v["kind"] == "note")
                out << v["title"].toString();
        out.sort();
        return out;
    }
};

// One name saved on two computers under two ids: every version stays on both and in the web
// library, as the entry or its copy; equal ones may become one, a word's heard forms may join.
TEST_F(WorkspaceMeetingTest, TheSameNameUnderTwoIdsKeepsEveryVersion)
{
    struct Case
    {
        QString kind;
        QString nameA, textA, nameB, textB; // a word's text is its heard form
        int entries;
    };
    const std::vector<Case> cases{
        {"snippet", "addr", "A street 1", "addr", "B road 2", 2},
        {"snippet", "addr", "A street 1", "ADDR", "B road 2", 2},
        {"snippet", "addr", "Same", "addr", "Same", 1},
        {"word", "Kelvane", "kel vane", "Kelvane", "kelly vane", 1},
        {"word", "Kelvane", "kel vane", "kelvane", "kelly vane", 2},
    };
    int run = 0;
    for (const Case& c : cases) {
        for (Order order : {Order::inTurn, Order::togetherAB, Order::togetherBA}) {
            ++run;
            SCOPED_TRACE(QString("%1 %2/%3, %4")
                             .arg(c.kind, c.nameA, c.nameB, orderName(order))
                             .toStdString());
            const QString n = QString::number(run);
            auto a = computer("same" + n + "a");
            auto b = computer("same" + n + "b");
            const auto add = [&](Computer& at, const QString& name, const QString& text) {
                const QUuid id = QUuid::createUuid();
                if (c.kind == "word")
                    at.sync.data.importWord(PersonalDictionaryEntry{id, name + n, {text}}, id);
                else
                    at.sync.data.importSnippet(VoiceSnippet{id, name + n, text}, id);
            };
            add(*a, c.nameA, c.textA);
            add(*b, c.nameB, c.textB);
            meet(*a, *b, order);

            const QStringList here = entries(*a, c.kind, c.nameA + n);
            EXPECT_EQ(here.size(), c.entries) << here.join(" | ").toStdString();
            EXPECT_EQ(entries(*b, c.kind, c.nameA + n), here);
            EXPECT_EQ(webEntries(c.kind, c.nameA + n), here);
            for (const QString& text : {c.textA, c.textB})
                EXPECT_TRUE(here.join('\n').contains(text)) << text.toStdString() << " lost";
            // Settled: nothing more to save.
            const qint64 revision = webRevision();
            pass(*a);
            pass(*b);
            EXPECT_EQ(webRevision(), revision);
        }
    }
}

// Two long words sharing their first 67 characters, each edited on two computers: the copies'
// spellings would be the same, yet all four versions stay.
TEST_F(WorkspaceMeetingTest, CopiesOfLongWordsNeverShareASpelling)
{
    int run = 0;
    for (Order order : {Order::inTurn, Order::togetherAB, Order::togetherBA}) {
        ++run;
        SCOPED_TRACE(orderName(order));
        const QString stem = QString("r%1").arg(run) + QString("k").repeated(65);
        const QString prefix = stem.left(20);
        auto a = computer(QString("long%1a").arg(run));
        auto b = computer(QString("long%1b").arg(run));
        const QUuid w1 = QUuid::createUuid();
        const QUuid w2 = QUuid::createUuid();
        const QString s1 = stem + QString("a").repeated(13);
        const QString s2 = stem + QString("b").repeated(13);
        a->sync.data.importWord(PersonalDictionaryEntry{w1, s1, {}}, w1);
        a->sync.data.importWord(PersonalDictionaryEntry{w2, s2, {}}, w2);
        pass(*a);
        pass(*b);
        a->sync.data.importWord(PersonalDictionaryEntry{w1, s1, {"from a one"}}, w1);
        a->sync.data.importWord(PersonalDictionaryEntry{w2, s2, {"from a two"}}, w2);
        b->sync.data.importWord(PersonalDictionaryEntry{w1, s1, {"from b one"}}, w1);
        b->sync.data.importWord(PersonalDictionaryEntry{w2, s2, {"from b two"}}, w2);
        meet(*a, *b, order);
        pass(*b);

        const QStringList here = entries(*a, "word", prefix);
        EXPECT_EQ(here.size(), 4) << here.join(" | ").toStdString();
        QStringList spellings;
        for (const QString& e : here)
            spellings << e.section('=', 0, 0).toLower();
        spellings.removeDuplicates();
        EXPECT_EQ(spellings.size(), here.size());
        for (const char* form : {"from a one", "from a two", "from b one", "from b two"})
            EXPECT_TRUE(here.join('\n').contains(form)) << form << " lost";
        EXPECT_EQ(entries(*b, "word", prefix), here);
        EXPECT_EQ(webEntries("word", prefix), here);
    }
}

namespace {

// A snippet record as another computer saves it, under `id`.
QJsonObject signatureSnippet(const QString& id)
{
    return {{"id", id},          {"kind", "snippet"}, {"title", "sig"},
            {"text", "Regards"}, {"createdAt", 0},    {"data", QJsonObject{{"trigger", "sig"}}}};
}

} // namespace

// A web record under a local note's id in upper case is that id: a snippet there never replaces
// the note in the web library, and a note there stays one record.
TEST_F(WorkspaceMeetingTest, IdsInUpperCaseAreTheSameIds)
{
    const Note planning = note("Planning");
    a->sync.notes.create(planning);
    pass(*a);
    const QString upper = Json::uuidText(planning.id).toUpper();
    save(signatureSnippet(upper), 0);
    pass(*a);
    pass(*a);
    pass(*b);
    EXPECT_EQ(webNoteTitles(), QStringList{"Planning"});
    for (Computer* c : {a.get(), b.get()}) {
        EXPECT_EQ(noteTitles(*c), QStringList{"Planning"});
        EXPECT_EQ(c->snippets(), QStringList{"sig=Regards"});
    }

    // A note that another program saved under an upper-case id: one record, edited in place.
    Note retro = note("Retro");
    QJsonObject record = *WorkspaceSync::noteRecord(retro);
    record.insert("id", Json::uuidText(retro.id).toUpper());
    save(record, 0);
    pass(*a);
    pass(*a);
    ASSERT_EQ(webRecords("note", retro.id).size(), 1);
    a->sync.notes.update(retro.id, [](Note& n) { n.title = "Retro, edited"; });
    pass(*a);
    const auto stored = webRecords("note", retro.id);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]["title"], "Retro, edited");
    EXPECT_EQ(stored[0]["id"], Json::uuidText(retro.id).toUpper());
    // This computer remembers how the web library spells the id.
    const QJsonObject state =
        QJsonDocument::fromJson(*a->defaults->data("workspaceStateV1." + account)).object();
    EXPECT_EQ(state["baseline"][Json::uuidText(retro.id).toLower()]["webId"],
              Json::uuidText(retro.id).toUpper());
    const qint64 revision = webRevision();
    pass(*a);
    pass(*b);
    pass(*a);
    EXPECT_EQ(webRevision(), revision);
    EXPECT_EQ(noteTitles(*b), QStringList({"Planning", "Retro, edited"}));
}

// A record of another kind under the id of a note not yet saved: the note moves to an id of its
// own and is saved once, by this pass only.
TEST_F(WorkspaceMeetingTest, ANoteNotYetSavedMovesAwayFromARecordOfAnotherKind)
{
    const Note retro = note("Retro");
    a->sync.notes.create(retro);
    save(signatureSnippet(Json::uuidText(retro.id).toLower()), 0);
    int saves = 0;
    count(*a, saves);
    pass(*a);
    const int firstPass = saves;
    const qint64 revision = webRevision();
    pass(*a);
    pass(*a);
    std::printf("saves: %d in the first pass, %d in the next two; revision %lld\n", firstPass,
                saves - firstPass, qlonglong(webRevision()));
    EXPECT_EQ(saves, firstPass);
    EXPECT_EQ(webRevision(), revision);
    EXPECT_EQ(noteTitles(*a), QStringList{"Retro"});
    EXPECT_EQ(a->snippets(), QStringList{"sig=Regards"});
    EXPECT_EQ(webNoteTitles(), QStringList{"Retro"});
    pass(*b);
    EXPECT_EQ(noteTitles(*b), QStringList{"Retro"});
    EXPECT_EQ(b->snippets(), QStringList{"sig=Regards"});
}

// Four computers editing in every round: new items of every kind, a deletion of each kind, the
// same word, snippet, dictation, note and style changed on two or more computers, a word and a
// snippet of one name added on two computers. Every version
// stays, as the item or its copy; all end with the web library's items, less the notes that each
// removed itself (removing one here never removes it elsewhere; a dictation may come back, which
// loses nothing); an idle round saves nothing.
TEST_F(WorkspaceMeetingTest, FourComputersEditingInEveryRoundKeepEveryVersion)
{
    const QStringList names{"a", "b", "c", "d"};
    std::vector<std::unique_ptr<Computer>> cs;
    for (const QString& name : names)
        cs.push_back(computer("edits/" + name));
    const QUuid sharedWord = QUuid::createUuid();
    const QUuid sharedSnippet = QUuid::createUuid();
    const Note sharedNote = note("Shared note");
    TranscriptEntry sharedDictation;
    sharedDictation.id = QUuid::createUuid();
    sharedDictation.createdAt = Timestamp::fromUnixSeconds(1.6e9);
    sharedDictation.text = "shared dictation";
    Computer& first = *cs[0];
    first.sync.data.importWord(PersonalDictionaryEntry{sharedWord, "Shared", {}}, sharedWord);
    first.sync.data.importSnippet(VoiceSnippet{sharedSnippet, "shared", "start"}, sharedSnippet);
    first.sync.notes.create(sharedNote);
    first.sync.data.addHistory(sharedDictation);
    for (auto& c : cs)
        pass(*c);

    const QStringList styles{"exact", "clean", "polished", "casual", "excited", "prompt"};
    QStringList kept;    // texts that must stay somewhere: heard forms, expansions, titles, texts
    QStringList removed; // words and snippets removed by their computer
    std::vector<QSet<QString>> removedHere(cs.size()); // notes and dictations removed there
    const auto webText = [this] {
        QStringList all;
        for (const QJsonValue& v : web())
            all << v["title"].toString() + "=" + v["text"].toString() + "=" +
                       QString::fromUtf8(Json::canonical(v["data"].toObject()));
        return all.join('\n');
    };
    struct Made
    {
        QUuid word, snippet, dictation, note;
    };
    std::vector<Made> last(cs.size());
    for (int round = 0; round < 3; ++round) {
        for (size_t n = 0; n < cs.size(); ++n) {
            Computer& c = *cs[n];
            const QString tag = names[int(n)] + QString::number(round);
            Made made{QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid(), {}};
            c.sync.data.importWord(
                PersonalDictionaryEntry{made.word, "word" + tag, {"heard " + tag}}, made.word);
            c.sync.data.importSnippet(VoiceSnippet{made.snippet, "snip" + tag, "text " + tag},
                                      made.snippet);
            TranscriptEntry dictation;
            dictation.id = made.dictation;
            dictation.createdAt = Timestamp::fromUnixSeconds(1.7e9 + round * 10 + double(n));
            dictation.text = "dictation " + tag;
            c.sync.data.addHistory(dictation);
            const Note fresh = note("note " + tag);
            made.note = fresh.id;
            c.sync.notes.create(fresh);
            c.defaults->setString("dictationStyle", styles[(round + int(n)) % styles.size()]);
            kept << "heard " + tag << "text " + tag;
            // A word and a snippet of one name that another computer adds too, under its own id.
            const QString name = QString("meet%1%2").arg(round).arg(n % 2);
            const QUuid word = QUuid::createUuid();
            c.sync.data.importWord(PersonalDictionaryEntry{word, name, {"met " + tag}}, word);
            const QUuid snippet = QUuid::createUuid();
            c.sync.data.importSnippet(VoiceSnippet{snippet, name, "meets " + tag}, snippet);
            kept << "met " + tag << "meets " + tag;
            if (round > 0) {
                // What it made in the round before goes, one of each kind.
                const QString before = names[int(n)] + QString::number(round - 1);
                c.sync.data.removeDictionaryEntry(last[n].word);
                c.sync.data.removeSnippet(last[n].snippet);
                auto history = c.sync.data.history();
                std::erase_if(history, [&](const auto& e) { return e.id == last[n].dictation; });
                c.defaults->setData(AppDataStore::historyKey, Json::encodeList(history));
                c.sync.notes.deleteNote(last[n].note);
                removed << "word" + before << "snip" + before;
                removedHere[n] << "dictation " + before << "note " + before;
                kept.removeAll("heard " + before);
                kept.removeAll("text " + before);
            }
            last[n] = made;
        }
        // Two computers change the shared items in the same round: both versions stay, until a
        // later round's edit replaces the one that the item itself kept.
        QStringList shared;
        for (size_t n : {size_t(round) % cs.size(), size_t(round + 1) % cs.size()}) {
            Computer& c = *cs[n];
            const QString tag = "shared " + names[int(n)] + QString::number(round);
            c.sync.data.importWord(PersonalDictionaryEntry{sharedWord, "Shared", {tag}},
                                   sharedWord);
            c.sync.data.importSnippet(VoiceSnippet{sharedSnippet, "shared", tag}, sharedSnippet);
            c.sync.notes.update(sharedNote.id, [&](Note& note) { note.title = tag + " note"; });
            TranscriptEntry changed = sharedDictation;
            changed.text = tag + " dictation";
            c.sync.data.addHistory(changed);
            shared << tag << tag + " note" << tag + " dictation";
        }
        if (round == 1) {
            std::vector<Computer*> all;
            for (auto& c : cs)
                all.push_back(c.get());
            together(all);
        } else {
            for (auto& c : cs)
                pass(*c);
        }
        const QString now = webText();
        for (const QString& text : shared)
            EXPECT_TRUE(now.contains(text)) << text.toStdString() << " lost in round " << round;
    }
    for (int settle = 0; settle < 2; ++settle)
        for (auto& c : cs)
            pass(*c);

    // Dictations as their text alone: a copy's title is not kept in a history entry.
    const auto shown = [](const QJsonObject& r) {
        return r["kind"] == "dictation"
                   ? r["text"].toString()
                   : r["title"].toString() + "=" + r["text"].toString() + "=" +
                         QString::fromUtf8(Json::canonical(r["data"].toObject()));
    };
    QMap<QString, QStringList> web;
    for (const QJsonValue& v : this->web())
        web[v["kind"].toString()] << shown(v.toObject());
    for (auto& list : web)
        list.sort();
    const QString everything = webText();
    for (const QString& text : kept)
        EXPECT_TRUE(everything.contains(text)) << text.toStdString() << " lost";
    for (const QString& name : removed)
        EXPECT_FALSE(everything.contains(name + "=")) << name.toStdString() << " not removed";
    QString style;
    for (const QJsonValue& v : this->web())
        if (v["id"] == "writing-settings")
            style =
                v["data"]["mode"].toString() == "light" ? "clean" : v["data"]["mode"].toString();
    for (size_t n = 0; n < cs.size(); ++n) {
        SCOPED_TRACE(names[int(n)].toStdString());
        Computer& c = *cs[n];
        QMap<QString, QStringList> mine;
        for (const auto& r : c.sync.records())
            mine[r["kind"].toString()] << shown(r);
        for (const QString kind : {"word", "snippet"}) {
            mine[kind].sort();
            EXPECT_EQ(mine[kind], web[kind]) << kind.toStdString();
        }
        for (const QString kind : {"dictation", "note"}) {
            const auto removedHereOf = [&](const QString& e) {
                return removedHere[n].contains(e.section('=', 0, 0));
            };
            QStringList expected = web[kind];
            expected.removeIf(removedHereOf);
            if (kind == "dictation")
                mine[kind].removeIf(removedHereOf);
            mine[kind].sort();
            EXPECT_EQ(mine[kind], expected)
                << kind.toStdString() << "\nhere: " << mine[kind].join(" | ").toStdString()
                << "\nweb: " << expected.join(" | ").toStdString();
        }
        EXPECT_EQ(c.defaults->string("dictationStyle"), style);
    }
    std::printf("web: %lld words, %lld snippets, %lld dictations, %lld notes, %lld settings\n",
                qlonglong(web["word"].size()), qlonglong(web["snippet"].size()),
                qlonglong(web["dictation"].size()), qlonglong(web["note"].size()),
                qlonglong(web["settings"].size()));

    const qint64 revision = webRevision();
    for (auto& c : cs)
        pass(*c);
    EXPECT_EQ(webRevision(), revision);
}

TEST_F(WorkspaceThroughServiceTest, AJoiningComputerNeverChangesTheSettingsOfTheOthers)
{
    a->defaults->setString("dictationStyle", "polished");
    a->defaults->setString("dictationLanguage", "de");
    pass(*a);
    b->defaults->setString("dictationStyle", "casual");
    b->defaults->setString("dictationLanguage", "fr");
    pass(*b);
    pass(*a);
    pass(*b);
    EXPECT_EQ(a->defaults->string("dictationStyle"), "polished");
    EXPECT_EQ(a->defaults->string("dictationLanguage"), "de");
    // B takes the library's settings; its own choice stays as a copy in the web library.
    EXPECT_EQ(b->defaults->string("dictationStyle"), "polished");
    EXPECT_EQ(b->defaults->string("dictationLanguage"), "de");
    EXPECT_EQ(webSettings(), QStringList({"Writing settings (saved copy):casual/fr",
                                          "Writing settings:polished/de"}));
}

TEST_F(WorkspaceThroughServiceTest, AStyleNobodyChoseIsNeverSent)
{
    // Nobody chose: nothing is sent, nothing is written.
    both();
    EXPECT_EQ(webSettings(), QStringList());
    for (Computer* c : {a.get(), b.get()}) {
        EXPECT_FALSE(c->defaults->contains("dictationStyle"));
        EXPECT_FALSE(c->defaults->contains("dictationLanguage"));
    }

    // A chooses; B, and a computer joining later that chose nothing, take the library's
    // without a copy of a style nobody chose.
    a->defaults->setString("dictationStyle", "polished");
    pass(*a);
    pass(*b);
    const QString file = endpointFile();
    Computer joining(folder.filePath("c"), [file] { return LocalServiceEndpoint::read(file); });
    pass(joining);
    pass(*a);
    for (Computer* c : {a.get(), b.get(), &joining})
        EXPECT_EQ(c->defaults->string("dictationStyle"), "polished");
    EXPECT_EQ(webSettings(), QStringList{"Writing settings:polished/auto"});
    // Both defaults, read by every computer, are the program's.
    const auto settingsOf = [](Computer& c) {
        return c.sync.records().back().value("data").toObject();
    };
    EXPECT_EQ(settingsOf(joining).value("mode"), "polished");
    Computer fresh(folder.filePath("d"), {});
    EXPECT_EQ(settingsOf(fresh).value("mode"), "exact");
    EXPECT_EQ(settingsOf(fresh).value("language"), "auto");
}

TEST_F(WorkspaceThroughServiceTest, APassWhoseStateCannotBeWrittenEndsWithItsError)
{
    const QString file = endpointFile();
    Computer c(
        folder.filePath("c"), [file] { return LocalServiceEndpoint::read(file); },
        Defaults::open(folder.filePath("c/settings"), "ondrel"));
    const QUuid word = QUuid::createUuid();
    c.sync.data.importWord(PersonalDictionaryEntry{word, "Kelvane", {}}, word);
    ASSERT_TRUE(c.defaults->flush());
    c.defaults->setWritesFail(true);

    bool ended = false;
    std::optional<QString> error;
    const auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await c.sync.sync(account, bearer.token);
        } catch (const WorkspaceSync::SyncError& e) {
            error = e.message;
        }
        ended = true;
    };
    auto task = run();
    ASSERT_TRUE(waitUntil([&] { return ended; }, 20000)) << "the pass never ended";
    EXPECT_EQ(error, "Account saving could not write its progress on this computer. Your local "
                     "work is kept.");
    EXPECT_FALSE(c.sync.busy);
    EXPECT_TRUE(web().isEmpty()); // the save waits until its outbox is on disk

    // Once the disk takes writes again, the next pass runs as usual.
    c.defaults->setWritesFail(false);
    pass(c);
    pass(*b);
    EXPECT_EQ(b->spellings(), QStringList{"Kelvane"});
}

namespace {

std::atomic<int> unsavedLines = 0;
QtMessageHandler otherHandler = nullptr;

void countUnsaved(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (QLatin1String(context.category) == QLatin1String("defaults") &&
        message.startsWith("The settings could not be saved"))
        ++unsavedLines;
    if (otherHandler)
        otherHandler(type, context, message);
}

} // namespace

// A disk that refuses the settings is reported once, not once for every record a pass applies;
// once it takes them again, the next refusal is reported again.
TEST_F(WorkspaceThroughServiceTest, SettingsThatCannotBeSavedAreReportedOncePerFailure)
{
    for (int i = 0; i < 40; ++i) {
        const QUuid id = QUuid::createUuid();
        a->sync.data.importWord(PersonalDictionaryEntry{id, QString("word%1").arg(i), {}}, id);
    }
    pass(*a);
    const QString settings = folder.filePath("c/settings");
    const QString file = endpointFile();
    Computer c(
        folder.filePath("c"), [file] { return LocalServiceEndpoint::read(file); },
        Defaults::open(settings, "ondrel"));
    ASSERT_TRUE(c.defaults->flush());
    // A folder where the settings file was: every write of it fails.
    const QString domain = settings + "/ondrel.json";
    const auto breakDisk = [&] {
        QFile::remove(domain);
        ASSERT_TRUE(QDir().mkpath(domain + "/in-the-way"));
    };
    breakDisk();
    otherHandler = qInstallMessageHandler(countUnsaved);
    const auto failingPass = [&] {
        const auto error =
            TaskRunner::errorOf<WorkspaceSync::SyncError>(c.sync.sync(account, bearer.token));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, WorkspaceSync::stateNotSavedMessage);
    };
    failingPass();
    EXPECT_EQ(c.spellings().size(), 40);
    EXPECT_EQ(unsavedLines.load(), 1);

    ASSERT_TRUE(QDir(domain).removeRecursively());
    pass(c);
    breakDisk();
    failingPass();
    qInstallMessageHandler(otherHandler);
    EXPECT_EQ(unsavedLines.load(), 2);
    ASSERT_TRUE(QDir(domain).removeRecursively());
}

// The web library's record of a saved note replaced by another kind: the note moves to an id of
// its own and is saved there once, so that it is in the web library again.
TEST_F(WorkspaceThroughServiceTest, ANoteWhoseRecordAnotherKindReplacedIsSavedAgain)
{
    const Note meeting = note("Planning");
    a->sync.notes.create(meeting);
    pass(*a);
    // Another computer saved a snippet under the note's id.
    const QString id = Json::uuidText(meeting.id).toLower();
    const QJsonObject body{{"action", "workspace-save"},
                           {"accountId", account},
                           {"record", QJsonObject{{"id", id},
                                                  {"kind", "snippet"},
                                                  {"title", "sig"},
                                                  {"text", "Regards"},
                                                  {"createdAt", 0},
                                                  {"data", QJsonObject{{"trigger", "sig"}}}}},
                           {"expectedVersion", 1},
                           {"mutationId", Json::uuidText(QUuid::createUuid())}};
    ASSERT_EQ(post("account", Json::canonical(body), headers()).status, 200);

    int saves = 0;
    count(*a, saves);
    pass(*a);
    EXPECT_EQ(saves, 1);
    const qint64 revision = webRevision();
    pass(*a);
    pass(*a);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(webRevision(), revision);
    pass(*b);
    for (Computer* c : {a.get(), b.get()}) {
        EXPECT_EQ(c->snippets(), QStringList{"sig=Regards"});
        const auto notes = c->sync.notes.loadAll();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].title, "Planning");
    }
}

TEST_F(WorkspaceThroughServiceTest, APassKilledWhileReceivingSavesNothingAgain)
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

TEST_F(WorkspaceThroughServiceTest, FourComputersEndWithOneEqualLibrary)
{
    const QString file = endpointFile();
    std::vector<std::unique_ptr<Computer>> computers;
    const QStringList names{"a", "b", "c", "d"};
    const QStringList styles{"polished", "excited", "clean", "casual"};
    for (int n = 0; n < 4; ++n) {
        auto c = std::make_unique<Computer>(folder.filePath("four/" + names[n]),
                                            [file] { return LocalServiceEndpoint::read(file); });
        for (int i = 0; i < 5; ++i) {
            const QUuid id = QUuid::createUuid();
            c->sync.data.importWord(
                PersonalDictionaryEntry{id, names[n] + "word" + QString::number(i), {}}, id);
        }
        for (int i = 0; i < 3; ++i) {
            const QUuid id = QUuid::createUuid();
            c->sync.data.importSnippet(
                VoiceSnippet{id, names[n] + "sig" + QString::number(i), "text"}, id);
        }
        for (int i = 0; i < 2; ++i) {
            TranscriptEntry entry;
            entry.id = QUuid::createUuid();
            entry.createdAt = Timestamp::fromUnixSeconds(1.7e9 + n * 10 + i);
            entry.text = names[n] + " dictation " + QString::number(i);
            c->sync.data.addHistory(entry);
            c->sync.notes.create(note(names[n] + " note " + QString::number(i)));
        }
        c->defaults->setString("dictationStyle", styles[n]);
        computers.push_back(std::move(c));
    }
    // Every computer joins in turn, then two rounds.
    for (int round = 0; round < 3; ++round)
        for (auto& c : computers)
            pass(*c);

    const auto local = [](Computer& c) {
        QMap<QString, QStringList> kinds;
        for (const auto& r : c.sync.records())
            kinds[r.value("kind").toString()] << r.value("title").toString();
        return kinds;
    };
    const QStringList kinds{"word", "snippet", "dictation", "note"};
    QMap<QString, QStringList> web;
    for (const QJsonValue& v : this->web())
        web[v["kind"].toString()] << v["title"].toString();
    for (auto& list : web)
        list.sort();
    for (int n = 0; n < 4; ++n) {
        QMap<QString, QStringList> mine = local(*computers[n]);
        for (auto& list : mine)
            list.sort();
        std::printf("computer %s: %lld words, %lld snippets, %lld dictations, %lld notes, style "
                    "%s\n",
                    qPrintable(names[n]), qlonglong(mine["word"].size()),
                    qlonglong(mine["snippet"].size()), qlonglong(mine["dictation"].size()),
                    qlonglong(mine["note"].size()),
                    qPrintable(*computers[n]->defaults->string("dictationStyle")));
        for (const QString& kind : kinds)
            EXPECT_EQ(mine[kind], web[kind]) << names[n].toStdString() << " " << kind.toStdString();
        EXPECT_EQ(computers[n]->defaults->string("dictationStyle"), "polished");
    }
    std::printf("web: %lld words, %lld snippets, %lld dictations, %lld notes, %lld settings\n",
                qlonglong(web["word"].size()), qlonglong(web["snippet"].size()),
                qlonglong(web["dictation"].size()), qlonglong(web["note"].size()),
                qlonglong(web["settings"].size()));
    EXPECT_EQ(web["word"].size(), 20);
    EXPECT_EQ(web["snippet"].size(), 12);
    EXPECT_EQ(web["dictation"].size(), 8);
    EXPECT_EQ(web["note"].size(), 8);
    // The library's settings and the three joining computers' choices, kept as copies.
    EXPECT_EQ(web["settings"],
              QStringList({"Writing settings", "Writing settings (saved copy)",
                           "Writing settings (saved copy)", "Writing settings (saved copy)"}));
    for (const QString& kind : kinds)
        EXPECT_EQ(QSet<QString>(web[kind].begin(), web[kind].end()).size(), web[kind].size())
            << kind.toStdString() << " doubled";

    // An idle round saves nothing.
    const qint64 revision = webRevision();
    for (auto& c : computers)
        pass(*c);
    EXPECT_EQ(webRevision(), revision);
}
