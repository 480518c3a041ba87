// Passes killed while they save or receive, restarted.
#include "WorkspaceServiceFixture.h"

#include "support/WriteLog.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <csignal>
#include <random>

class WorkspaceKilledPassTest : public WorkspaceSettleTest
{
protected:
    // A pass over the settings folder `settings` (its notes in "Notes" there) in a process of its
    // own, killed once it has written `notes` notes; `written` gets how many it had written.
    void killWhenWritten(const QString& settings, qsizetype notes, qsizetype& written)
    {
        const QString notesFolder = settings + "/Notes";
        const auto count = [&] {
            return QDir(notesFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
        };
        QProcess helper;
        helper.start(WORKSPACE_PASS_HELPER,
                     {settings, notesFolder, account, bearer.token, endpointFile()});
        ASSERT_TRUE(helper.waitForStarted());
        ASSERT_TRUE(waitUntil([&] { return count() >= notes; }, 60000));
        ::kill(pid_t(helper.processId()), SIGKILL);
        ASSERT_TRUE(helper.waitForFinished());
        written = count();
    }
};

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
    qsizetype before = 0;
    ASSERT_NO_FATAL_FAILURE(killWhenWritten(settings, notes / 3, before));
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

namespace {

// Settings in memory whose hand-overs to the writer are logged, readable from another thread:
// the state the disk holds when the program is killed at a moment of a worker.
class SharedWriteLog : public WriteLog
{
public:
    QMap<QString, Value> last()
    {
        const std::lock_guard hold(m_lock);
        return writes.empty() ? QMap<QString, Value>() : writes.back();
    }

protected:
    void write(const QMap<QString, Value>& values, quint64 generation) override
    {
        const std::lock_guard hold(m_lock);
        WriteLog::write(values, generation);
    }

private:
    std::mutex m_lock;
};

void copyFolder(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        if (it.fileInfo().isDir())
            QDir().mkpath(target);
        else
            QFile::copy(path, target);
    }
}

} // namespace

// A computer receiving another's library is killed right after one of its items is written,
// before the baseline entries it keeps in batches reach the disk: at each item in turn. The
// other computer then deletes a word and a snippet, another program a note, and the rest are
// edited. The restarted computer knows what it had received: no deletion comes back, no saved
// copy is made, and it takes every edit.
TEST_F(WorkspaceKilledPassTest, AKillRightAfterAnItemIsReceivedTakesItForTheVersionReceived)
{
    struct Item
    {
        const char* kind;
        const char* name;
        bool deleted;
    };
    const Item items[] = {{"word", "w1", true},      {"word", "w2", false}, {"snippet", "s1", true},
                          {"snippet", "s2", false},  {"note", "n1", true},  {"note", "n2", false},
                          {"dictation", "d1", false}};
    constexpr int count = int(std::size(items));
    int cameBack = 0;
    int copies = 0;
    int editsTaken = 0;
    for (int moment = 1; moment <= count; ++moment) {
        SCOPED_TRACE("killed after item " + std::to_string(moment));
        const QString p = QString("k%1 ").arg(moment);
        std::map<QString, QUuid> ids;
        for (const Item& item : items) {
            const QUuid id = QUuid::createUuid();
            ids[item.name] = id;
            const QString kind = item.kind;
            const QString value = p + item.name;
            if (kind == "word") {
                a->sync.data.importWord(PersonalDictionaryEntry{id, value, {}}, id);
            } else if (kind == "snippet") {
                a->sync.data.importSnippet(VoiceSnippet{id, value, "first"}, id);
            } else if (kind == "note") {
                Note n = note(value);
                n.id = id;
                a->sync.notes.create(n);
            } else {
                addDictation(*a, id, value, "Editor");
            }
        }
        pass(*a);

        // B receives it all, and is killed right after the item of this moment is written.
        const QString tag = QString("b%1").arg(moment);
        auto log = std::make_unique<SharedWriteLog>();
        SharedWriteLog& writes = *log;
        const QString file = endpointFile();
        const auto endpoint = [file] { return LocalServiceEndpoint::read(file); };
        auto receiver = std::make_unique<Computer>(folder.filePath(tag), endpoint, std::move(log));
        QSet<QUuid> mine;
        for (const auto& [name, id] : ids)
            mine.insert(id);
        int written = 0;
        QMap<QString, Defaults::Value> onDisk;
        receiver->sync.afterWrite = [&](const QString& id) {
            if (!mine.contains(*Json::parseUuid(id)) || ++written != moment)
                return;
            onDisk = writes.last();
            copyFolder(folder.filePath(tag + "/Notes"), folder.filePath(tag + "-killed/Notes"));
        };
        pass(*receiver);
        receiver.reset();
        ASSERT_EQ(written, count);

        // Meanwhile, on A and in another program.
        a->sync.data.removeDictionaryEntry(ids["w1"]);
        a->sync.data.removeSnippet(ids["s1"]);
        ASSERT_TRUE(a->sync.data.saveReviewedSpelling(p + "w2 edited", {}, ids["w2"]));
        ASSERT_TRUE(a->sync.data.saveSnippet(p + "s2", "edited"));
        ASSERT_TRUE(a->sync.notes.update(ids["n2"], [&](Note& n) {
            n.title = p + "n2 edited";
            n.titleEdited = true;
        }));
        for (TranscriptEntry entry : a->sync.data.history())
            if (entry.id == ids["d1"]) {
                entry.text = p + "d1 edited";
                a->sync.data.addHistory(entry);
            }
        pass(*a);
        const QJsonObject n1 = webRecord(lowerId(ids["n1"]));
        ASSERT_FALSE(n1.isEmpty());
        save({{"id", lowerId(ids["n1"])}, {"kind", "note"}, {"deleted", true}},
             n1.value("version").toInteger());

        Computer restarted(folder.filePath(tag + "-killed"), endpoint, WriteLog::restored(onDisk));
        pass(restarted);
        pass(*a);
        pass(restarted);

        // What the web library and the restarted computer hold of this moment's items.
        QStringList web;
        for (const QJsonValue& v : this->web()) {
            const QString title = v["title"].toString();
            const QString text = v["text"].toString();
            if (title.startsWith(p) || text.startsWith(p))
                web << v["kind"].toString() + ":" + title + "=" + text;
        }
        web.sort();
        int back = 0;
        for (const Item& item : items)
            if (item.deleted && !webRecord(lowerId(ids[item.name])).isEmpty())
                ++back;
        const int made = int(web.filter("(saved copy").size());
        QStringList here = restarted.spellings() + restarted.snippets();
        for (const Note& n : restarted.sync.notes.loadAll())
            here << n.title;
        for (const auto& entry : restarted.sync.data.history())
            here << entry.text;
        const QStringList expected{p + "w2 edited", p + "s2=edited", p + "n2 edited",
                                   p + "d1 edited"};
        int taken = 0;
        for (const QString& e : expected)
            taken += here.contains(e) ? 1 : 0;
        cameBack += back;
        copies += made;
        editsTaken += taken;
        std::printf("killed after item %d of %d: %d deleted back, %d copies, %d of 4 edits "
                    "taken; web: [%s]\n",
                    moment, count, back, made, taken, qPrintable(web.join(", ")));
        EXPECT_EQ(back, 0);
        EXPECT_EQ(made, 0);
        EXPECT_EQ(taken, 4) << here.join(", ").toStdString();
        for (const Item& item : items)
            if (item.deleted) {
                EXPECT_FALSE(here.filter(QRegularExpression("^" + p + item.name)).size())
                    << item.name;
            }
    }
    std::printf("kills right after an item was received, %d moments: %d deletions back, %d "
                "copies, %d of %d edits taken\n",
                count, cameBack, copies, editsTaken, 4 * count);
}

// The same through real processes: a computer receives notes, words and snippets saved in turn,
// in a process of its own killed once some notes are written, at another moment each time. Then
// another program deletes every word and snippet it received and edits every note. The restart
// brings no deletion back and makes no saved copy.
TEST_F(WorkspaceKilledPassTest, ARealKillWhileReceivingBringsNoDeletionBackAndMakesNoCopy)
{
    constexpr int pairs = 120;
    std::mt19937 random(std::random_device{}());
    int back = 0;
    int made = 0;
    for (int kill = 0; kill < 3; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const QString p = QString("r%1 ").arg(kill);
        std::vector<QJsonObject> notes;
        std::vector<QJsonObject> others;
        for (int i = 0; i < pairs; ++i) {
            Note n = note(p + QString("note %1").arg(i));
            QJsonObject r = *WorkspaceSync::noteRecord(n);
            notes.push_back(save(r, 0));
            const QString id = lowerId(QUuid::createUuid());
            others.push_back(save(i % 2 ? wordRecord(id, p + QString("word%1").arg(i), {})
                                        : snippetRecord(id, p + QString("sig%1").arg(i), "text"),
                                  0));
        }
        const QString settings = folder.filePath(QString("real%1").arg(kill));
        // Earlier rounds' notes come first; this round's start after them.
        const qsizetype target = qsizetype(kill) * pairs + 10 + random() % (pairs - 20);
        qsizetype written = 0;
        ASSERT_NO_FATAL_FAILURE(killWhenWritten(settings, target, written));
        const qsizetype atKill = written - qsizetype(kill) * pairs;
        ASSERT_LT(atKill, pairs) << "the pass ended before the kill";

        for (QJsonObject r : others) {
            const QJsonObject deletion{{"id", r["id"]}, {"kind", r["kind"]}, {"deleted", true}};
            save(deletion, r["version"].toInteger());
        }
        for (QJsonObject r : notes) {
            const qint64 version = r["version"].toInteger();
            r.remove("version");
            r.insert("title", r["title"].toString() + " edited");
            save(r, version);
        }
        const QString file = endpointFile();
        Computer restarted(
            settings, [file] { return LocalServiceEndpoint::read(file); },
            Defaults::open(settings, "ondrel"));
        pass(restarted);
        int roundBack = 0;
        for (const QJsonObject& r : others)
            roundBack += webRecord(r["id"].toString()).isEmpty() ? 0 : 1;
        int roundCopies = 0;
        for (const QJsonValue& v : web())
            roundCopies +=
                v["title"].toString().startsWith(p) && v["title"].toString().contains("(saved copy")
                    ? 1
                    : 0;
        back += roundBack;
        made += roundCopies;
        std::printf("killed with %lld of %d notes written: %d words and snippets back, %d "
                    "copies\n",
                    qlonglong(atKill), pairs, roundBack, roundCopies);
        EXPECT_EQ(roundBack, 0);
        EXPECT_EQ(roundCopies, 0);
    }
    std::printf("3 real kills while receiving: %d deletions back, %d copies\n", back, made);
}
