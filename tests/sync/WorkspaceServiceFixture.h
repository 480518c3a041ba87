#pragma once

#include "sync/WorkspaceSync.h"

#include "platform/Defaults.h"
#include "platform/JsonCoding.h"
#include "server/LocalServiceFixture.h"
#include "store/PendingRecordingStore.h"
#include "support/Wait.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <sqlite3.h>

#include <memory>
#include <mutex>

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
    // Puts a record in the web library as the service did before it took ids as UUIDs: under
    // the id as spelt, beside a record of another spelling of it. At version 1.
    void legacySave(QJsonObject record)
    {
        record.remove("version");
        const qint64 revision = webRevision() + 1;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QString(dataFolder() + "/service.sqlite").toUtf8(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        const auto run = [db](const char* sql, const QStringList& texts, qint64 number) {
            sqlite3_stmt* s = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK);
            int i = 1;
            for (const QString& t : texts) {
                const QByteArray bytes = t.toUtf8();
                sqlite3_bind_text(s, i++, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
            }
            sqlite3_bind_int64(s, i, number);
            EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db);
            sqlite3_finalize(s);
        };
        run("INSERT INTO records (library, id, record, deleted, version, revision) "
            "VALUES (?, ?, ?, 0, 1, ?)",
            {account, record.value("id").toString(), QString::fromUtf8(Json::canonical(record))},
            revision);
        run("INSERT OR REPLACE INTO libraries (library, revision) VALUES (?, ?)", {account},
            revision);
        sqlite3_close(db);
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

// A finished dictation made on `c` now.
inline void addDictation(Computer& c, const QUuid& id, const QString& text, const QString& source)
{
    TranscriptEntry entry;
    entry.id = id;
    entry.createdAt = Timestamp::now();
    entry.text = text;
    entry.source = source;
    c.sync.data.addHistory(entry);
}

inline QString lowerId(const QUuid& id)
{
    return Json::uuidText(id).toLower();
}

inline QJsonObject wordRecord(const QString& id, const QString& spelling, const QStringList& forms)
{
    return {{"id", id},
            {"kind", "word"},
            {"title", spelling},
            {"text", ""},
            {"createdAt", 0},
            {"data", QJsonObject{{"spokenForms", QJsonArray::fromStringList(forms)}}}};
}

inline QJsonObject snippetRecord(const QString& id, const QString& trigger, const QString& text)
{
    return {{"id", id},     {"kind", "snippet"}, {"title", trigger},
            {"text", text}, {"createdAt", 0},    {"data", QJsonObject{{"trigger", trigger}}}};
}

class WorkspaceSettleTest : public WorkspaceMeetingTest
{
protected:
    // Words and snippets of `kind` starting with `prefix` on each computer given and in the web
    // library, as one line each, for the figures.
    QString figures(const QString& kind, const QString& prefix,
                    const std::vector<std::pair<const char*, Computer*>>& computers)
    {
        QString out;
        for (const auto& [name, c] : computers)
            out += QString(" %1: [%2]").arg(name, entries(*c, kind, prefix).join(", "));
        return out + QString(" web: [%1]").arg(webEntries(kind, prefix).join(", "));
    }
    // Saves of one pass of `c`.
    int savesOf(Computer& c)
    {
        int saves = 0;
        count(c, saves);
        pass(c);
        return saves;
    }
    // A record of older data under one spelling of `id`: a word, a snippet or a note named
    // `name`, holding `text`.
    static QJsonObject spelt(const QString& kind, const QString& spelling, const QUuid& id,
                             const QString& name, const QString& text)
    {
        if (kind == "word")
            return wordRecord(spelling, name, {text});
        if (kind == "snippet")
            return snippetRecord(spelling, name, text);
        Note made = note(name);
        made.id = id;
        made.turns = {NoteTurn{"you", 0, 2000, text}};
        QJsonObject r = *WorkspaceSync::noteRecord(made);
        r.insert("id", spelling);
        return r;
    }
    QJsonObject webRecord(const QString& id)
    {
        for (const QJsonValue& v : web())
            if (Json::parseUuid(v["id"].toString()) == Json::parseUuid(id))
                return v.toObject();
        return {};
    }
};
