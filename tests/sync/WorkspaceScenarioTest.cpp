// Generated scenarios: two and three computers and another program share one web library, the
// service's own store answering in this process. Items of several kinds under a few ids, the web
// ids spelt in either case, edits, equal edits, deletions; then every computer passes until
// settled. Seeded, so a failure names the scenario that shows it. ONDREL_SCENARIOS=n runs more.
#include "platform/Defaults.h"
#include "platform/JsonCoding.h"
#include "server/ServiceStore.h"
#include "store/PendingRecordingStore.h"
#include "support/TaskRunner.h"
#include "support/TestEnvironment.h"
#include "sync/WorkspaceSync.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

// One computer's library with its sync, answering through the store and counting saves.
struct Machine
{
    Machine(const QString& folder, ServiceStore& web)
        : recordings(folder + "/Pending")
        , sync(*defaults, recordings, folder + "/Notes", std::make_shared<std::mutex>())
    {
        sync.transport = [&web, this](QJsonObject body, QString,
                                      std::stop_token) -> QCoro::Task<WorkspaceSync::Answer> {
            if (body.value("action") == "workspace-read") {
                const auto a = web.workspaceRead(body.value("sinceRevision").toInteger());
                co_return WorkspaceSync::Answer{
                    a.status, QJsonDocument::fromJson(QByteArray::fromStdString(a.body)).object()};
            }
            ++saves;
            const auto a = web.workspaceSave(body.value("record").toObject(),
                                             body.value("expectedVersion").toInteger(),
                                             body.value("mutationId").toString());
            co_return WorkspaceSync::Answer{a.status, a.body};
        };
    }
    std::unique_ptr<Defaults> defaults = Defaults::inMemory();
    PendingRecordingStore recordings;
    WorkspaceSync sync;
    int saves = 0;
};

using Record = QJsonObject;

const QStringList kinds{"word", "snippet", "note"};

// What a user sees of an item, the same for a computer's record and the web's.
QString seen(const Record& r, bool withDate = true)
{
    const QString kind = r.value("kind").toString();
    const QJsonObject data = r.value("data").toObject();
    if (kind == "word") {
        QStringList forms;
        for (const QJsonValue& f : data.value("spokenForms").toArray())
            forms << f.toString();
        return "word " + r.value("title").toString() + "=" + forms.join(',');
    }
    if (kind == "snippet")
        return "snippet " + data.value("trigger").toString() + "=" + r.value("text").toString();
    QString out = "note " + r.value("title").toString() + "=" + r.value("text").toString();
    if (withDate)
        out += QString("@%1").arg(qint64(r.value("createdAt").toDouble()));
    return out;
}

std::map<QString, int> counted(const std::vector<Record>& records, bool withDate = true)
{
    std::map<QString, int> out;
    for (const Record& r : records)
        if (kinds.contains(r.value("kind").toString()) && !r.value("deleted").toBool())
            ++out[seen(r, withDate)];
    return out;
}

QString listed(const std::map<QString, int>& items)
{
    QStringList out;
    for (const auto& [item, n] : items)
        out << (n > 1 ? QString("%1 x%2").arg(item).arg(n) : item);
    return out.join("; ");
}

// The faults a scenario can end with, in the order they are looked for.
enum Fault
{
    idleSaves,       // passes after settling still save
    heldTwice,       // a computer holds an item more often than the web
    twinCopies,      // the web holds two identical saved copies
    datesDiffer,     // the same note with another creation date somewhere
    otherDivergence, // anything else that differs between a computer and the web
    passFailed,      // a pass threw
    faultCount
};
const char* const faultNames[] = {"idle passes save",  "held twice on a computer",
                                  "twin saved copies", "note dates differ",
                                  "other divergence",  "a pass failed"};

class Scenario
{
public:
    Scenario(unsigned seed, const QString& folder)
        : m_random(seed)
        , m_web(folder + "/web")
    {
        m_web.ensureAccount();
        const int n = 2 + int(pick(2));
        for (int i = 0; i < n; ++i)
            m_machines.push_back(
                std::make_unique<Machine>(folder + "/c" + QString::number(i), m_web));
        for (int i = 0; i < 3; ++i)
            m_ids.push_back(QUuid::createUuidV5(QUuid(), QString("%1/%2").arg(seed).arg(i)));
    }

    // Runs the scenario; the faults found and a description of the end state.
    std::pair<std::vector<Fault>, QString> run()
    {
        std::vector<Fault> faults;
        try {
            for (int round = 0; round < 4; ++round) {
                const int changes = 1 + int(pick(4));
                for (int i = 0; i < changes; ++i)
                    change();
                for (auto& m : m_machines)
                    if (pick(4) != 0)
                        pass(*m);
            }
            for (int round = 0; round < 4; ++round)
                for (auto& m : m_machines)
                    pass(*m);
            for (auto& m : m_machines) {
                m->saves = 0;
                pass(*m);
                if (m->saves > 0 && faults.empty())
                    faults.push_back(idleSaves);
            }
        } catch (const std::exception& e) {
            return {{passFailed}, QString("pass failed: ") + e.what() + "\n" + m_log};
        }
        const std::vector<Record> web = webRecords();
        const auto onWeb = counted(web);
        QString state = "web: " + listed(onWeb) + "\n";
        bool twice = false, dates = false, other = false;
        for (std::size_t i = 0; i < m_machines.size(); ++i) {
            const auto records = m_machines[i]->sync.records();
            const auto here = counted(records);
            state += QString("c%1: ").arg(i) + listed(here) + "\n";
            if (here == onWeb)
                continue;
            bool more = false;
            for (const auto& [item, n] : here) {
                const auto found = onWeb.find(item);
                more = more || (found != onWeb.end() && n > found->second);
            }
            if (more)
                twice = true;
            else if (counted(records, false) == counted(web, false))
                dates = true;
            else
                other = true;
        }
        // Two copies of one version, a word's or snippet's numbered to keep its name apart.
        static const QRegularExpression numbered(" \\(saved copy [0-9]+\\)");
        std::map<QString, int> copies;
        for (const Record& r : web)
            if (r.value("title").toString().contains("(saved copy") &&
                ++copies[seen(r).replace(numbered, " (saved copy)")] == 2) {
                faults.push_back(twinCopies);
                break;
            }
        if (twice)
            faults.push_back(heldTwice);
        if (dates)
            faults.push_back(datesDiffer);
        if (other)
            faults.push_back(otherDivergence);
        return {faults, state + m_log};
    }

private:
    unsigned pick(unsigned n)
    {
        return std::uniform_int_distribution<unsigned>(0, n - 1)(m_random);
    }

    void pass(Machine& m)
    {
        m_log += QString("  c%1 passes\n").arg(indexOf(&m));
        TaskRunner::run(m.sync.sync("account", "token"));
    }

    std::vector<Record> webRecords()
    {
        const auto a = m_web.workspaceRead(-1);
        std::vector<Record> out;
        const QJsonObject body =
            QJsonDocument::fromJson(QByteArray::fromStdString(a.body)).object();
        for (const QJsonValue& v : body.value("records").toArray())
            out.push_back(v.toObject());
        return out;
    }

    // The kind of the item of `id` on a computer, if any.
    static std::optional<QString> kindHere(Machine& m, const QUuid& id)
    {
        const QString text = Json::uuidText(id).toLower();
        for (const Record& r : m.sync.records())
            if (r.value("id").toString() == text)
                return r.value("kind").toString();
        return std::nullopt;
    }

    // Writes `kind` with fresh content under `id` on `m`, or on every computer of `on` alike.
    void write(const std::vector<Machine*>& on, const QString& kind, const QUuid& id)
    {
        const int n = ++m_made;
        const double createdAt = 1700000000.0 + n * 60;
        for (Machine* m : on) {
            if (kind == "word") {
                m->sync.data.importWord(
                    PersonalDictionaryEntry{id, QString("w%1").arg(n), {QString("heard%1").arg(n)}},
                    id);
            } else if (kind == "snippet") {
                m->sync.data.importSnippet(
                    VoiceSnippet{id, QString("s%1").arg(n), QString("text %1").arg(n)}, id);
            } else {
                const auto existing = m->sync.notes.update(id, [&](Note& note) {
                    note.title = QString("n%1").arg(n);
                    note.turns = {NoteTurn{"you", 0, 1000, QString("said %1").arg(n)}};
                });
                if (!existing) {
                    Note note;
                    note.id = id;
                    note.title = QString("n%1").arg(n);
                    note.state = NoteState::ready;
                    note.createdAt = Timestamp::fromUnixSeconds(createdAt);
                    note.durationMs = 1000;
                    note.turns = {NoteTurn{"you", 0, 1000, QString("said %1").arg(n)}};
                    m->sync.notes.create(note);
                }
            }
        }
        m_log += QString("  #%1 %2 %3 on").arg(n).arg(kind, Json::uuidText(id).left(8));
        for (Machine* m : on)
            m_log += QString(" c%1").arg(indexOf(m));
        m_log += "\n";
    }

    int indexOf(const Machine* m) const
    {
        for (std::size_t i = 0; i < m_machines.size(); ++i)
            if (m_machines[i].get() == m)
                return int(i);
        return -1;
    }

    // Another program saves `kind` under `id`, spelt in upper or lower case, as the web holds it.
    void webSave(const QString& kind, const QUuid& id)
    {
        const int n = ++m_made;
        const bool upper = pick(2) == 0;
        const QString text = upper ? Json::uuidText(id).toUpper() : Json::uuidText(id).toLower();
        qint64 version = 0;
        QString current;
        for (const Record& r : webRecords())
            if (Json::parseUuid(r.value("id").toString()) == id) {
                version = r.value("version").toInteger();
                current = r.value("kind").toString();
            }
        // Another program edits a record as its kind; it never turns one kind into another.
        const QString as = current.isEmpty() ? kind : current;
        Record record{{"id", text}, {"kind", as}, {"createdAt", 1700000000000.0 + n * 60000}};
        if (as == "word") {
            record.insert("title", QString("w%1").arg(n));
            record.insert("data",
                          QJsonObject{{"spokenForms", QJsonArray{QString("heard%1").arg(n)}}});
        } else if (as == "snippet") {
            record.insert("title", QString("s%1").arg(n));
            record.insert("text", QString("text %1").arg(n));
            record.insert("data", QJsonObject{{"trigger", QString("s%1").arg(n)}});
        } else {
            record.insert("title", QString("n%1").arg(n));
            record.insert("text", QString("said %1").arg(n));
            // As the program's own records carry it: a duration left out keeps each
            // computer's own.
            record.insert("data", QJsonObject{{"durationMs", 1000}});
        }
        m_web.workspaceSave(record, version, Json::uuidText(QUuid::createUuid()));
        m_log += QString("  #%1 %2 %3 on the web%4\n")
                     .arg(n)
                     .arg(as, Json::uuidText(id).left(8), upper ? " (upper case)" : "");
    }

    void change()
    {
        const QUuid id = m_ids[pick(unsigned(m_ids.size()))];
        const QString kind = kinds[int(pick(unsigned(kinds.size())))];
        const unsigned what = pick(10);
        Machine& m = *m_machines[pick(unsigned(m_machines.size()))];
        // A computer keeps one item per id: a change there is to the item it has.
        const QString here = kindHere(m, id).value_or(kind);
        // Ids of new items are new: one deleted anywhere never names a new item again.
        if (what < 6 && !kindHere(m, id) && m_deleted.contains(id))
            return;
        if (what < 4) {
            write({&m}, here, id);
        } else if (what < 6) {
            // The same edit on two computers that hold the same item: equal versions.
            std::vector<Machine*> alike;
            for (auto& other : m_machines)
                if (kindHere(*other, id) == here)
                    alike.push_back(other.get());
            if (alike.size() >= 2) {
                alike.resize(2);
                write(alike, here, id);
            } else {
                write({&m}, here, id);
            }
        } else if (what < 8) {
            webSave(kind, id);
        } else if (here != "note") {
            // A note removed on one computer stays in the web library: only these are deleted.
            if (here == "word")
                m.sync.data.importWord(std::nullopt, id);
            else
                m.sync.data.importSnippet(std::nullopt, id);
            m_deleted.insert(id);
            m_log += QString("  %1 %2 deleted on c%3\n")
                         .arg(here, Json::uuidText(id).left(8))
                         .arg(indexOf(&m));
        }
    }

    std::mt19937 m_random;
    ServiceStore m_web;
    std::vector<std::unique_ptr<Machine>> m_machines;
    std::vector<QUuid> m_ids;
    std::set<QUuid> m_deleted;
    int m_made = 0;
    QString m_log;
};

} // namespace

// Every scenario ends with every computer holding what the web holds, once, with the winner's
// fields; idle passes save nothing; equal versions that lost make one saved copy.
TEST(WorkspaceScenarioTest, GeneratedScenariosConverge)
{
    const int count = qEnvironmentVariableIsSet("ONDREL_SCENARIOS")
                          ? qEnvironmentVariableIntValue("ONDREL_SCENARIOS")
                          : 60;
    // The store commits every save: in memory, not on a disk the other tests share.
    QTemporaryDir folder(TestEnvironment::memoryFolderTemplate());
    ASSERT_TRUE(folder.isValid());
    int faults[faultCount] = {};
    int failed = 0;
    int ran = 0;
    // ONDREL_SCENARIO_SEED=n runs that scenario alone.
    const int only = qEnvironmentVariableIntValue("ONDREL_SCENARIO_SEED");
    std::vector<int> seeds;
    for (int seed = only > 0 ? only : 1; seed <= (only > 0 ? only : count); ++seed)
        seeds.push_back(seed);
    // Scenarios beyond the usual count that once ended with a fault, run every time. 1490: a
    // note moves from an id another program's record took, to where another computer's note of
    // that id had moved.
    for (const int seed : {1490})
        if (only == 0 && seed > count)
            seeds.push_back(seed);
    for (const int seed : seeds) {
        const auto [found, state] =
            Scenario(unsigned(seed), folder.filePath(QString::number(seed))).run();
        ++ran;
        for (const Fault f : found)
            ++faults[f];
        if (!found.empty() && ++failed <= 3)
            ADD_FAILURE() << "scenario " << seed << ": " << faultNames[found.front()] << "\n"
                          << state.toStdString();
    }
    std::printf("%d scenarios, %d with faults:", ran, failed);
    for (int f = 0; f < faultCount; ++f)
        std::printf(" %s %d;", faultNames[f], faults[f]);
    std::printf("\n");
    EXPECT_EQ(failed, 0);
}
