// Computers settling what met in the web library: a deletion against an edit, a pass that stops
// between a local change and its baseline entry, records another program wrote, items moved
// aside for another kind, and one id in two spellings.
#include "WorkspaceServiceFixture.h"

#include "platform/TransportError.h"

#include <cstdio>

namespace {

// Settings kept in memory whose every write is logged: each is a state the disk could hold when
// the program is killed.
class WriteLog : public Defaults
{
public:
    std::vector<QMap<QString, Value>> writes;

protected:
    void write(const QMap<QString, Value>& values, quint64 generation) override
    {
        writes.push_back(values);
        m_state = {generation, generation, false};
    }
    WriteState writeState() const override { return m_state; }
    Aside writeAside(const QString&, const Value&) override { return Aside::kept; }

private:
    WriteState m_state;
};

std::unique_ptr<Defaults> restored(const QMap<QString, Defaults::Value>& values)
{
    auto defaults = Defaults::inMemory();
    for (auto it = values.begin(); it != values.end(); ++it)
        defaults->set(it.key(), it.value());
    return defaults;
}

QString lowerId(const QUuid& id)
{
    return Json::uuidText(id).toLower();
}

QJsonObject wordRecord(const QString& id, const QString& spelling, const QStringList& forms)
{
    return {{"id", id},
            {"kind", "word"},
            {"title", spelling},
            {"text", ""},
            {"createdAt", 0},
            {"data", QJsonObject{{"spokenForms", QJsonArray::fromStringList(forms)}}}};
}

QJsonObject snippetRecord(const QString& id, const QString& trigger, const QString& text)
{
    return {{"id", id},     {"kind", "snippet"}, {"title", trigger},
            {"text", text}, {"createdAt", 0},    {"data", QJsonObject{{"trigger", trigger}}}};
}

} // namespace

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
    QJsonObject webRecord(const QString& id)
    {
        for (const QJsonValue& v : web())
            if (Json::parseUuid(v["id"].toString()) == Json::parseUuid(id))
                return v.toObject();
        return {};
    }
};

// A word or snippet deleted on A while B's edit of it reaches the web library, before A's read
// or between A's read and its deletion, or after A's deletion: the edit wins everywhere, no
// pass fails, nothing is doubled and idle passes save nothing.
TEST_F(WorkspaceSettleTest, ADeletionMeetingAnEditKeepsTheEdit)
{
    enum class When
    {
        beforeTheRead,
        betweenReadAndDeletion,
        afterTheDeletion
    };
    for (const QString kind : {"word", "snippet"}) {
        for (const When when :
             {When::beforeTheRead, When::betweenReadAndDeletion, When::afterTheDeletion}) {
            SCOPED_TRACE(kind.toStdString() + " edit " + std::to_string(int(when)));
            auto a = computer("a" + kind + QString::number(int(when)));
            auto b = computer("b" + kind + QString::number(int(when)));
            const QString prefix = "Item" + QString::number(int(when)) + kind;
            const QUuid id = QUuid::createUuid();
            const QJsonObject original = kind == "word"
                                             ? wordRecord(lowerId(id), prefix, {"one"})
                                             : snippetRecord(lowerId(id), prefix, "first");
            a->sync.apply(original);
            pass(*a);
            pass(*b);
            a->sync.apply(QJsonObject{{"id", lowerId(id)}, {"kind", kind}, {"deleted", true}});
            QJsonObject edited = original;
            if (kind == "word")
                edited.insert("data", QJsonObject{{"spokenForms", QJsonArray{"one", "two"}}});
            else
                edited.insert("text", "second");
            const QString expected = kind == "word" ? prefix + "=one,two" : prefix + "=second";

            int saves = 0;
            bool sent = false;
            a->sync.transport = [&](QJsonObject body, QString,
                                    std::stop_token) -> QCoro::Task<WorkspaceSync::Answer> {
                if (body.value("action") == "workspace-save") {
                    ++saves;
                    if (when == When::betweenReadAndDeletion && !sent) {
                        sent = true;
                        save(edited, 1); // B's edit, as B's pass saves it
                    }
                }
                const HttpResponse r = post("account", Json::canonical(body), headers());
                co_return WorkspaceSync::Answer{r.status, json(r)};
            };
            if (when == When::beforeTheRead)
                save(edited, 1);
            if (when == When::afterTheDeletion)
                b->sync.apply(edited);
            EXPECT_NO_THROW(pass(*a));
            EXPECT_NO_THROW(pass(*b));
            EXPECT_NO_THROW(pass(*a));
            EXPECT_NO_THROW(pass(*b));
            std::printf("%s, edit %d: 4 passes, %d saves of A;%s\n", qPrintable(kind), int(when),
                        saves, qPrintable(figures(kind, prefix, {{"A", a.get()}, {"B", b.get()}})));
            EXPECT_EQ(entries(*a, kind, prefix), QStringList{expected});
            EXPECT_EQ(entries(*b, kind, prefix), QStringList{expected});
            EXPECT_EQ(webEntries(kind, prefix), QStringList{expected});
            EXPECT_EQ(savesOf(*a), 0);
            EXPECT_EQ(savesOf(*b), 0);
        }
    }
}

// A pass that stops (a kill) at any write of its settings: a word joined or a snippet renamed
// for one of the same name reaches the disk only with its baseline entry, so the pass after the
// restart saves it once against the version it was received at, and no copy is doubled.
TEST_F(WorkspaceSettleTest, AKillAfterASameNameSettlementMakesNoSecondCopy)
{
    for (const QString kind : {"word", "snippet"}) {
        for (const bool receivedRenamed : {true, false}) {
            SCOPED_TRACE(kind.toStdString() + (receivedRenamed ? ", received" : ", local") +
                         " one changed");
            const QString tag = kind + (receivedRenamed ? "r" : "l");
            auto a = computer("a" + tag);
            auto log = std::make_unique<WriteLog>();
            WriteLog& writes = *log;
            auto b = std::make_unique<Computer>(
                folder.filePath("b" + tag),
                [file = endpointFile()] { return LocalServiceEndpoint::read(file); },
                std::move(log));
            QUuid first = QUuid::createUuid();
            QUuid second = QUuid::createUuid();
            if (first > second)
                std::swap(first, second);
            // The lower id is kept as it is; the other one changes.
            const QUuid onA = receivedRenamed ? second : first;
            const QUuid onB = receivedRenamed ? first : second;
            const QString name = "Addr" + tag;
            a->sync.apply(kind == "word" ? wordRecord(lowerId(onA), name, {"from a"})
                                         : snippetRecord(lowerId(onA), name, "Street A"));
            b->sync.apply(kind == "word" ? wordRecord(lowerId(onB), name, {"from b"})
                                         : snippetRecord(lowerId(onB), name, "Street B"));
            pass(*a);
            // B is killed before its first save: the web library holds what B read.
            b->sync.transport = [this](QJsonObject body, QString,
                                       std::stop_token) -> QCoro::Task<WorkspaceSync::Answer> {
                if (body.value("action") == "workspace-save")
                    throw TransportError(TransportError::Kind::connectionLost);
                const HttpResponse r = post("account", Json::canonical(body), headers());
                co_return WorkspaceSync::Answer{r.status, json(r)};
            };
            writes.writes.clear();
            EXPECT_THROW(pass(*b), TransportError);
            const QMap<QString, Defaults::Value> last = writes.writes.back();
            // The first write that holds the settled list as the pass left it: the state the
            // disk holds when the program is killed right after it.
            const QString listKey =
                kind == "word" ? AppDataStore::dictionaryKey : AppDataStore::snippetsKey;
            const auto settled =
                std::find_if(writes.writes.begin(), writes.writes.end(), [&](const auto& w) {
                    return w.value(listKey) == last.value(listKey);
                });
            ASSERT_NE(settled, writes.writes.end());
            const int at = int(settled - writes.writes.begin()) + 1;
            const int total = int(writes.writes.size());
            b = std::make_unique<Computer>(
                folder.filePath("b" + tag),
                [file = endpointFile()] { return LocalServiceEndpoint::read(file); },
                restored(*settled));
            int saves = savesOf(*b);
            saves += savesOf(*a);
            saves += savesOf(*b);
            std::printf("%s, %s one changed, restarted at write %d of %d: 3 passes, %d saves;%s\n",
                        qPrintable(kind), receivedRenamed ? "received" : "local", at, total, saves,
                        qPrintable(figures(kind, name, {{"A", a.get()}, {"B", b.get()}})));
            const QStringList web = webEntries(kind, name);
            EXPECT_EQ(entries(*a, kind, name), web);
            EXPECT_EQ(entries(*b, kind, name), web);
            EXPECT_EQ(web.filter("(saved copy 2)").size(), 0) << web.join("; ").toStdString();
            // Words of one spelling join their heard forms; a snippet keeps one copy.
            EXPECT_EQ(web.size(), kind == "word" ? 1 : 2) << web.join("; ").toStdString();
            EXPECT_EQ(savesOf(*a), 0);
            EXPECT_EQ(savesOf(*b), 0);
        }
    }
}
