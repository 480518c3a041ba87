// Edits the user makes while a pass runs: after the pass read the local library and before it
// writes what it received, and while it sends a saved copy. The edit is never overwritten; it
// meets the other computer's version as any edit does, and every computer and the web library
// end with both.
#include "WorkspaceServiceFixture.h"

#include "platform/TransportError.h"

#include <cstdio>
#include <utility>

namespace {

// One kind of item as the user makes, edits and sees it: a word by its spelling, a snippet by
// its expansion, a note by its title, a dictation by its text, the settings by their style.
struct Kind
{
    const char* name;
    void make(Computer& c, const QUuid& id, const QString& value) const
    {
        const QString kind = name;
        if (kind == "word") {
            c.sync.data.importWord(PersonalDictionaryEntry{id, value, {}}, id);
        } else if (kind == "snippet") {
            c.sync.data.importSnippet(VoiceSnippet{id, "sig", value}, id);
        } else if (kind == "note") {
            Note n;
            n.id = id;
            n.title = value;
            n.state = NoteState::ready;
            n.durationMs = 2000;
            n.turns = {NoteTurn{"you", 0, 2000, "said"}};
            c.sync.notes.create(n);
        } else if (kind == "dictation") {
            addDictation(c, id, value, "Editor");
        } else {
            // A language chosen too: nothing of the settings is left for a pass to adopt.
            c.defaults->setString(WorkspaceSync::languageKey, "en");
            c.defaults->setString(WorkspaceSync::styleKey, value);
        }
    }
    void edit(Computer& c, const QUuid& id, const QString& value) const
    {
        const QString kind = name;
        if (kind == "word") {
            ASSERT_TRUE(c.sync.data.saveReviewedSpelling(value, {}, id));
        } else if (kind == "snippet") {
            for (const auto& s : c.sync.data.snippets()) {
                if (s.id == id) {
                    ASSERT_TRUE(c.sync.data.saveSnippet(s.trigger, value));
                }
            }
        } else if (kind == "note") {
            ASSERT_TRUE(c.sync.notes.update(id, [&](Note& n) {
                n.title = value;
                n.titleEdited = true;
            }));
        } else if (kind == "dictation") {
            for (TranscriptEntry entry : c.sync.data.history())
                if (entry.id == id) {
                    entry.text = value;
                    c.sync.data.addHistory(entry);
                }
        } else {
            make(c, id, value);
        }
    }
    QStringList values(Computer& c) const
    {
        const QString kind = name;
        QStringList out;
        if (kind == "settings")
            return {c.defaults->string(WorkspaceSync::styleKey).value_or("")};
        for (const auto& r : c.sync.records()) {
            if (r.value("kind") != kind)
                continue;
            out << (kind == "word" || kind == "note" ? r.value("title") : r.value("text"))
                       .toString();
        }
        out.sort();
        return out;
    }
    QStringList webValues(const QJsonArray& web) const
    {
        const QString kind = name;
        QStringList out;
        for (const QJsonValue& v : web) {
            if (v["kind"] != kind)
                continue;
            out << (kind == "settings"                 ? v["data"]["mode"]
                    : kind == "word" || kind == "note" ? v["title"]
                                                       : v["text"])
                       .toString();
        }
        out.sort();
        return out;
    }
};

const Kind kinds[] = {{"word"}, {"snippet"}, {"note"}, {"dictation"}, {"settings"}};

} // namespace

class WorkspaceEditDuringPassTest : public WorkspaceSettleTest
{
protected:
    QString held(const Kind& kind, const std::vector<std::pair<const char*, Computer*>>& computers)
    {
        QString out;
        for (const auto& [name, c] : computers)
            out += QString(" %1: [%2]").arg(name, kind.values(*c).join(", "));
        return out + QString(" web: [%1]").arg(kind.webValues(web()).join(", "));
    }
};

// A edits an item after its pass read the library; B's edit of it arrives in that pass.
TEST_F(WorkspaceEditDuringPassTest, AnEditAfterThePassReadTheLibraryIsKept)
{
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const bool settings = QString(kind.name) == "settings";
        auto a = computer(QString("gap-%1-a").arg(kind.name));
        auto b = computer(QString("gap-%1-b").arg(kind.name));
        const QUuid id = QUuid::createUuid();
        const QString first = settings ? "exact" : "kelvane";
        const QString theirs = settings ? "casual" : "cal vain";
        const QString ours = settings ? "polished" : "kelly vane";
        kind.make(*a, id, first);
        pass(*a);
        pass(*b);
        ASSERT_EQ(kind.values(*b), QStringList{first});
        kind.edit(*b, id, theirs);
        pass(*b);

        int edits = 0;
        a->sync.afterLocalRead = [&] {
            ++edits;
            kind.edit(*a, id, ours);
        };
        pass(*a);
        a->sync.afterLocalRead = nullptr;
        ASSERT_EQ(edits, 1);
        pass(*b);
        pass(*a);
        std::printf("%s edited during a pass:%s\n", kind.name,
                    qPrintable(held(kind, {{"A", a.get()}, {"B", b.get()}})));

        // The settings keep one choice here; the one that lost is kept in the web library.
        const QStringList web = kind.webValues(this->web());
        EXPECT_TRUE(web.contains(theirs)) << web.join(", ").toStdString();
        EXPECT_FALSE(web.filter(QRegularExpression("^" + ours)).isEmpty())
            << web.join(", ").toStdString();
        for (Computer* c : {a.get(), b.get()}) {
            const QStringList here = kind.values(*c);
            EXPECT_TRUE(here.contains(theirs)) << here.join(", ").toStdString();
            if (!settings) {
                EXPECT_EQ(here, web);
            }
        }
    }
}

// A, B and C edit one item; A and C alike, so their losing versions make one saved copy. C's
// copy reaches A, and A edits it at a moment of its own pass that sends that copy, whose answer
// is C's: right after the copy arrives, while A's refused save is on its way, while the copy is
// sent, or before a pass that sends the copy again after the first sending failed.
TEST_F(WorkspaceEditDuringPassTest, ASavedCopyEditedDuringThePassThatSendsItIsKept)
{
    enum class Moment
    {
        copyArrived,
        ownSaveSent,
        copySent,
        copySentAgain
    };
    const std::pair<Moment, const char*> moments[] = {
        {Moment::copyArrived, "right after the copy arrived"},
        {Moment::ownSaveSent, "while the refused save was sent"},
        {Moment::copySent, "while the copy was sent"},
        {Moment::copySentAgain, "before the copy was sent again"}};
    int kept = 0;
    int cases = 0;
    for (const Kind& kind : kinds) {
        if (QString(kind.name) == "settings") // copies of the settings stay in the web library
            continue;
        for (const auto& [moment, when] : moments) {
            SCOPED_TRACE(std::string(kind.name) + ", " + when);
            const QString tag = QString("%1-%2").arg(kind.name).arg(int(moment));
            // Every case's own values: the web library holds those of the cases before it.
            const QString p = QString("c%1 ").arg(cases);
            const auto own = [&p](const QStringList& values) {
                return values.filter(QRegularExpression("^" + p));
            };
            auto a = computer("copy-a-" + tag);
            auto b = computer("copy-b-" + tag);
            auto c = computer("copy-c-" + tag);
            // Made on B, so that A and C hold it alike, to the millisecond of a dictation's time.
            const QUuid id = QUuid::createUuid();
            kind.make(*b, id, p + "kelvane");
            pass(*b);
            pass(*a);
            pass(*c);
            kind.edit(*a, id, p + "kelly vane");
            kind.edit(*c, id, p + "kelly vane");
            kind.edit(*b, id, p + "cal vain");
            pass(*b);
            pass(*c);
            QString copyId;
            for (const QJsonValue& v : web())
                if (v["kind"] == kind.name && Json::parseUuid(v["id"].toString()) != id &&
                    !own(kind.webValues(QJsonArray{v})).isEmpty())
                    copyId = v["id"].toString();
            ASSERT_FALSE(copyId.isEmpty());
            const QUuid copy = *Json::parseUuid(copyId);

            bool edited = false;
            const auto editCopy = [&] {
                if (!std::exchange(edited, true))
                    kind.edit(*a, copy, p + "kelly vane, edited");
            };
            const auto savesOf = [&](const QString& saved) {
                return [&, saved](QJsonObject body) {
                    return body["action"] == "workspace-save" &&
                           Json::parseUuid(body["record"].toObject()["id"].toString()) ==
                               Json::parseUuid(saved);
                };
            };
            const auto through = [this](QJsonObject body) -> QCoro::Task<WorkspaceSync::Answer> {
                const HttpResponse r = post("account", Json::canonical(body), headers());
                co_return WorkspaceSync::Answer{r.status, json(r)};
            };
            // A's requests, with the edit (or a lost connection) at the save given.
            const auto at = [&](auto isIt, bool fail) {
                a->sync.transport = [&, isIt,
                                     fail](QJsonObject body, QString,
                                           std::stop_token) -> QCoro::Task<WorkspaceSync::Answer> {
                    if (isIt(body)) {
                        if (fail)
                            throw TransportError(TransportError::Kind::connectionLost);
                        editCopy();
                    }
                    return through(body);
                };
            };
            switch (moment) {
            case Moment::copyArrived:
                a->sync.afterWrite = [&](const QString& written) {
                    if (Json::parseUuid(written) == copy)
                        editCopy();
                };
                pass(*a);
                break;
            case Moment::ownSaveSent:
                at(savesOf(lowerId(id)), false);
                pass(*a);
                break;
            case Moment::copySent:
                at(savesOf(copyId), false);
                pass(*a);
                break;
            case Moment::copySentAgain:
                at(savesOf(copyId), true);
                EXPECT_THROW(pass(*a), TransportError);
                a->sync.transport = nullptr;
                editCopy();
                pass(*a);
                break;
            }
            a->sync.afterWrite = nullptr;
            a->sync.transport = nullptr;
            ASSERT_TRUE(edited) << qPrintable(kind.webValues(web()).join(", "));
            pass(*a);
            pass(*b);
            pass(*c);
            const QStringList web = own(kind.webValues(this->web()));
            const bool editKept = web.contains(p + "kelly vane, edited");
            ++cases;
            kept += editKept ? 1 : 0;
            std::printf("%s copy edited %s: %s; web: [%s]\n", kind.name, when,
                        editKept ? "kept" : "LOST", qPrintable(web.join(", ")));

            EXPECT_TRUE(web.contains(p + "cal vain")) << web.join(", ").toStdString();
            EXPECT_TRUE(editKept) << web.join(", ").toStdString();
            for (Computer* x : {a.get(), b.get(), c.get()})
                EXPECT_EQ(own(kind.values(*x)), web);
        }
    }
    std::printf("saved copies edited during the pass that sends them: %d of %d edits kept\n", kept,
                cases);
}

// B receives A's item and the user edits it right after the pass wrote it: the pass knows the
// item as it wrote it, so the edit is B's own and reaches A and the web library.
TEST_F(WorkspaceEditDuringPassTest, AnEditRightAfterAReceivedItemIsWrittenIsSent)
{
    for (const Kind& kind : kinds) {
        if (QString(kind.name) == "settings")
            continue;
        SCOPED_TRACE(kind.name);
        const QString p = QString("%1 ").arg(kind.name);
        const auto own = [&p](const QStringList& values) {
            return values.filter(QRegularExpression("^" + p));
        };
        auto a = computer(QString("written-%1-a").arg(kind.name));
        auto b = computer(QString("written-%1-b").arg(kind.name));
        const QUuid id = QUuid::createUuid();
        kind.make(*a, id, p + "kelvane");
        pass(*a);
        bool edited = false;
        b->sync.afterWrite = [&](const QString& written) {
            if (Json::parseUuid(written) == id && !std::exchange(edited, true))
                kind.edit(*b, id, p + "kelly vane");
        };
        pass(*b);
        b->sync.afterWrite = nullptr;
        ASSERT_TRUE(edited);
        pass(*b);
        pass(*a);
        const QStringList web = own(kind.webValues(this->web()));
        std::printf("%s edited right after it was received: web: [%s]\n", kind.name,
                    qPrintable(web.join(", ")));
        EXPECT_EQ(web, QStringList{p + "kelly vane"});
        EXPECT_EQ(own(kind.values(*a)), web);
        EXPECT_EQ(own(kind.values(*b)), web);
    }
}
