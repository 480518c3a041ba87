// Computers settling what met in the web library: a deletion against an edit, a pass that stops
// between a local change and its baseline entry, records another program wrote, items moved
// aside for another kind, and one id in two spellings.
#include "WorkspaceServiceFixture.h"

#include "platform/TransportError.h"
#include "support/WriteLog.h"

#include <QThread>

#include <cstdio>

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
                WriteLog::restored(*settled));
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

// Records another program wrote (no note "parts", a snippet's and a word's "createdAt", a
// dictation without "rawText"), received by a computer whose pass was killed before its baseline
// reached the disk: the next pass knows them as its own items, and saves and copies nothing.
TEST_F(WorkspaceSettleTest, RecordsOfAnotherProgramAreKnownAfterTheBaselineIsLost)
{
    constexpr int notes = 40;
    for (int i = 0; i < notes; ++i) {
        const QString text = QString("Line %1 of another program").arg(i);
        const QJsonObject turn{
            {"speaker", "room"}, {"startMs", 0}, {"endMs", 4000}, {"text", text}};
        const QJsonObject data{{"durationMs", 4000}, {"turns", QJsonArray{turn}}};
        save({{"id", lowerId(QUuid::createUuid())},
              {"kind", "note"},
              {"title", QString("Meeting %1").arg(i)},
              {"text", text},
              {"createdAt", 1700000000123.0 + i},
              {"data", data}},
             0);
    }
    QJsonObject snippet = snippetRecord(lowerId(QUuid::createUuid()), "sig", "Regards");
    snippet.insert("createdAt", 1700000000000.0);
    save(snippet, 0);
    QJsonObject word = wordRecord(lowerId(QUuid::createUuid()), "Kelvane", {"kel vane"});
    word.insert("createdAt", 1700000000000.0);
    save(word, 0);
    save({{"id", lowerId(QUuid::createUuid())},
          {"kind", "dictation"},
          {"title", "Dictated"},
          {"text", "Dictated elsewhere"},
          {"createdAt", 1700000000500.0},
          {"data", QJsonObject{{"source", "Editor"}}}},
         0);

    int saves = savesOf(*a);
    EXPECT_EQ(saves, 0);
    a->defaults->remove("workspaceStateV1." + account); // killed before its first keep
    saves = savesOf(*a);
    pass(*b);
    std::printf("after the lost baseline: 1 pass, %d saves; notes here %d, web %d; copies here "
                "%d, web %d\n",
                saves, int(noteTitles(*a).size()), int(webNoteTitles().size()),
                int(noteTitles(*a).filter("(saved copy").size()),
                int(webNoteTitles().filter("(saved copy").size()));
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(noteTitles(*a).size(), notes);
    EXPECT_EQ(webNoteTitles().size(), notes);
    for (Computer* c : {a.get(), b.get()}) {
        EXPECT_EQ(noteTitles(*c).filter("(saved copy").size(), 0);
        EXPECT_EQ(c->snippets(), QStringList{"sig=Regards"});
        EXPECT_EQ(c->spellings(), QStringList{"Kelvane"});
        EXPECT_EQ(c->sync.data.history().size(), 1u);
    }
    EXPECT_EQ(webEntries("snippet", ""), QStringList{"sig=Regards"});
    EXPECT_EQ(savesOf(*a), 0);
    EXPECT_EQ(savesOf(*b), 0);
}

// A note whose id older data also holds, in upper case, for a snippet; the note edited before
// another computer joined. That computer reads the snippet first and gives the note an id of its
// own here: the link to the note's web record stays, so edits travel both ways and idle passes
// save nothing. The same for the snippet, moved aside on the first computer.
TEST_F(WorkspaceSettleTest, AMovedItemKeepsItsWebRecord)
{
    const Note retro = note("Retro");
    a->sync.notes.create(retro);
    pass(*a);
    const QString upper = Json::uuidText(retro.id).toUpper();
    legacySave(snippetRecord(upper, "sig", "Regards"));
    pass(*a);
    a->sync.notes.update(retro.id, [](Note& n) { n.title = "Retro, edited on A"; });
    pass(*a);

    int saves = savesOf(*b); // joins
    // B keeps the note under an id of its own.
    for (const Note& n : b->sync.notes.loadAll())
        b->sync.notes.update(n.id, [](Note& m) { m.title = "Retro, edited on B"; });
    saves += savesOf(*b);
    saves += savesOf(*a);
    EXPECT_EQ(noteTitles(*a), QStringList{"Retro, edited on B"});
    a->sync.notes.update(retro.id, [](Note& n) { n.title = "Retro, edited on A again"; });
    saves += savesOf(*a);
    saves += savesOf(*b);
    EXPECT_EQ(noteTitles(*b), QStringList{"Retro, edited on A again"});

    // The snippet: edited in the web library, then on A, where it has an id of its own.
    QJsonObject edited = webRecord(upper);
    ASSERT_EQ(edited["kind"], "snippet");
    const qint64 version = edited.value("version").toInteger();
    edited.insert("text", "Regards, from the web");
    save(edited, version);
    saves += savesOf(*a);
    saves += savesOf(*b);
    EXPECT_EQ(a->snippets(), QStringList{"sig=Regards, from the web"});
    EXPECT_EQ(b->snippets(), QStringList{"sig=Regards, from the web"});
    const auto moved = a->sync.data.snippets();
    ASSERT_EQ(moved.size(), 1u);
    a->sync.data.importSnippet(VoiceSnippet{moved[0].id, "sig", "Regards, from A"}, moved[0].id);
    saves += savesOf(*a);
    saves += savesOf(*b);
    std::printf("8 passes, %d saves; notes A: [%s] B: [%s] web: [%s]; snippets A: [%s] B: [%s] "
                "web: [%s]\n",
                saves, qPrintable(noteTitles(*a).join(", ")), qPrintable(noteTitles(*b).join(", ")),
                qPrintable(webNoteTitles().join(", ")), qPrintable(a->snippets().join(", ")),
                qPrintable(b->snippets().join(", ")),
                qPrintable(webEntries("snippet", "").join(", ")));
    EXPECT_EQ(b->snippets(), QStringList{"sig=Regards, from A"});
    EXPECT_EQ(webEntries("snippet", ""), QStringList{"sig=Regards, from A"});
    EXPECT_EQ(webNoteTitles(), QStringList{"Retro, edited on A again"});
    for (Computer* c : {a.get(), b.get()})
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(savesOf(*c), 0);
}

// The service keeps one record per UUID whatever the letter case: a save under another spelling
// edits that record (kept under its first spelling), at its version only, and so does a deletion.
TEST_F(WorkspaceSettleTest, OneIdInTwoSpellingsIsOneRecordOfTheService)
{
    const QUuid id = QUuid::createUuid();
    const QString upper = Json::uuidText(id).toUpper();
    save(wordRecord(upper, "Kelvane", {}), 0);
    pass(*a);
    pass(*b);
    // A save under the lower-case spelling that expects no record is refused.
    const QJsonObject body{{"action", "workspace-save"},
                           {"accountId", account},
                           {"record", wordRecord(lowerId(id), "Kelvin", {})},
                           {"expectedVersion", 0},
                           {"mutationId", Json::uuidText(QUuid::createUuid())}};
    EXPECT_EQ(post("account", Json::canonical(body), headers()).status, 409);
    const QJsonObject saved = save(wordRecord(lowerId(id), "Kelvin", {}), 1);
    EXPECT_EQ(saved["id"], upper);
    EXPECT_EQ(saved["version"], 2);
    ASSERT_EQ(webRecords("word", id).size(), 1);
    pass(*a);
    EXPECT_EQ(a->spellings(), QStringList{"Kelvin"});
    // A deletion sent under the other spelling is seen by every computer.
    save(QJsonObject{{"id", lowerId(id)}, {"kind", "word"}, {"deleted", true}}, 2);
    EXPECT_TRUE(webRecords("word", id).isEmpty());
    pass(*a);
    pass(*b);
    EXPECT_TRUE(a->spellings().isEmpty());
    EXPECT_TRUE(b->spellings().isEmpty());
    EXPECT_EQ(savesOf(*a), 0);
    EXPECT_EQ(savesOf(*b), 0);
}

// Another program saves the same edit as this computer, between this computer's read and its
// save, with a "createdAt" that snippets do not keep: the two are one version, not a copy.
TEST_F(WorkspaceSettleTest, AnEditEqualInWhatAnItemKeepsMakesNoCopy)
{
    const QUuid id = QUuid::createUuid();
    a->sync.apply(snippetRecord(lowerId(id), "sig", "Regards"));
    pass(*a);
    a->sync.apply(snippetRecord(lowerId(id), "sig", "Best"));
    QJsonObject same = snippetRecord(lowerId(id), "sig", "Best");
    same.insert("createdAt", 1700000000000.0);
    int saves = 0;
    bool sent = false;
    a->sync.transport = [&](QJsonObject body, QString,
                            std::stop_token) -> QCoro::Task<WorkspaceSync::Answer> {
        if (body.value("action") == "workspace-save") {
            ++saves;
            if (!sent) {
                sent = true;
                save(same, 1);
            }
        }
        const HttpResponse r = post("account", Json::canonical(body), headers());
        co_return WorkspaceSync::Answer{r.status, json(r)};
    };
    pass(*a);
    pass(*b);
    std::printf("2 passes, %d saves of A; snippets A: [%s] B: [%s] web: [%s]\n", saves,
                qPrintable(a->snippets().join(", ")), qPrintable(b->snippets().join(", ")),
                qPrintable(webEntries("snippet", "").join(", ")));
    EXPECT_EQ(a->snippets(), QStringList{"sig=Best"});
    EXPECT_EQ(b->snippets(), QStringList{"sig=Best"});
    EXPECT_EQ(webEntries("snippet", ""), QStringList{"sig=Best"});
    EXPECT_EQ(savesOf(*a), 0);
    EXPECT_EQ(savesOf(*b), 0);
}

// A settings record another program wrote (another mode, no language, no "writingSurface"): a
// joining computer that chose nothing takes it as it is and saves nothing, no copy included.
TEST_F(WorkspaceSettleTest, AJoiningComputerThatChoseNothingTakesTheLibrarysSettings)
{
    const std::vector<std::pair<QJsonObject, QString>> cases{
        {QJsonObject{{"mode", "formal"}, {"language", "en"}, {"writingSurface", "generic"}},
         "exact/en"},
        {QJsonObject{{"mode", "polished"}, {"writingSurface", "generic"}}, "polished/"},
        {QJsonObject{{"mode", "light"}, {"language", "de"}}, "clean/de"},
        {QJsonObject{{"mode", "light"}, {"language", "de"}, {"writingSurface", "mail"}},
         "clean/de"},
    };
    qint64 version = 0;
    int run = 0;
    for (const auto& [data, taken] : cases) {
        SCOPED_TRACE(Json::canonical(data).toStdString());
        const QJsonObject saved = save({{"id", "writing-settings"},
                                        {"kind", "settings"},
                                        {"title", "Writing settings"},
                                        {"text", ""},
                                        {"createdAt", 0},
                                        {"data", data}},
                                       version);
        version = saved.value("version").toInteger();
        auto joining = computer("joining" + QString::number(++run));
        const int saves = savesOf(*joining);
        std::printf("%s: 1 pass, %d saves; web settings [%s]\n", Json::canonical(data).constData(),
                    saves, qPrintable(webSettings().join(", ")));
        EXPECT_EQ(saves, 0);
        EXPECT_EQ(webSettings().filter("(saved copy)").size(), 0);
        EXPECT_EQ(joining->defaults->string("dictationStyle").value_or("exact") + "/" +
                      joining->defaults->string("dictationLanguage").value_or(""),
                  taken);
        EXPECT_EQ(savesOf(*joining), 0);
    }
}

// Older data holding one id in two spellings, each of one version (the lower-case one saved
// first or last): every computer ends with both versions, one of them as the item and the other
// as a saved copy (words of one spelling may join their heard forms), and idle passes save
// nothing.
TEST_F(WorkspaceSettleTest, OneIdInTwoSpellingsOfOlderDataKeepsBothVersions)
{
    int run = 0;
    for (const QString kind : {"word", "snippet", "note"}) {
        for (const bool lowerFirst : {true, false}) {
            SCOPED_TRACE(kind.toStdString() +
                         (lowerFirst ? ", lower case first" : ", upper first"));
            const QString n = QString::number(++run);
            const QString name = "Spelt" + n;
            const QUuid id = QUuid::createUuid();
            const auto record = [&](const QString& spelling, const QString& text) {
                return spelt(kind, spelling, id, name, text);
            };
            auto first = computer("spelt" + n + "a");
            auto joining = computer("spelt" + n + "b");
            const QString lower = lowerId(id);
            const QString upper = Json::uuidText(id).toUpper();
            // One computer saw only the first spelling before the second was saved.
            legacySave(record(lowerFirst ? lower : upper, "version one"));
            pass(*first);
            legacySave(record(lowerFirst ? upper : lower, "version two"));
            const auto shown = [&](Computer& c) {
                if (kind != "note")
                    return entries(c, kind, name);
                QStringList out;
                for (const Note& m : c.sync.notes.loadAll())
                    if (m.title.startsWith(name))
                        out << m.title + "=" + m.transcriptText();
                out.sort();
                return out;
            };
            const auto webShown = [&] {
                if (kind != "note")
                    return webEntries(kind, name);
                QStringList out;
                for (const QJsonValue& v : web())
                    if (v["kind"] == "note" && v["title"].toString().startsWith(name))
                        out << v["title"].toString() + "=" + v["text"].toString();
                out.sort();
                return out;
            };
            int saves = savesOf(*first);
            saves += savesOf(*joining);
            saves += savesOf(*first);
            saves += savesOf(*joining);
            std::printf("%s, %s: 4 passes, %d saves; first: [%s] joining: [%s] web: [%s]\n",
                        qPrintable(kind), lowerFirst ? "lower case first" : "upper case first",
                        saves, qPrintable(shown(*first).join(", ")),
                        qPrintable(shown(*joining).join(", ")), qPrintable(webShown().join(", ")));
            const QStringList web = webShown();
            EXPECT_EQ(shown(*first), web);
            EXPECT_EQ(shown(*joining), web);
            for (const char* text : {"version one", "version two"})
                EXPECT_TRUE(web.join('\n').contains(text)) << text << " lost";
            if (kind != "word") {
                EXPECT_EQ(web.size(), 2);
                EXPECT_EQ(web.filter("(saved copy)").size(), 1);
            }
            EXPECT_EQ(savesOf(*first), 0);
            EXPECT_EQ(savesOf(*joining), 0);
        }
    }
}

// Three computers add one word at once, each with three heard forms of its own, more than one
// word holds: every form stays, each in one entry only. Which word wins a meeting goes by the
// order of their ids: every order is tried.
TEST_F(WorkspaceSettleTest, ThreeComputersAddingOneWordKeepEachHeardFormOnce)
{
    std::vector<int> rank{0, 1, 2};
    int run = 0;
    do {
        for (Order order : {Order::inTurn, Order::togetherAB, Order::togetherBA}) {
            SCOPED_TRACE(QString("%1, ids ranked %2%3%4")
                             .arg(orderName(order))
                             .arg(rank[0])
                             .arg(rank[1])
                             .arg(rank[2])
                             .toStdString());
            const QString name = QString("Trio%1-").arg(++run);
            std::vector<QUuid> ids(3);
            for (QUuid& id : ids)
                id = QUuid::createUuid();
            std::sort(ids.begin(), ids.end());
            std::vector<std::unique_ptr<Computer>> computers;
            QStringList forms;
            for (const char* c : {"a", "b", "c"}) {
                const QUuid id = ids[size_t(rank[computers.size()])];
                computers.push_back(computer(name + c));
                QStringList own;
                for (int i = 1; i <= 3; ++i)
                    own << QString("%1 %2").arg(c).arg(i);
                forms += own;
                computers.back()->sync.data.importWord(PersonalDictionaryEntry{id, name, own}, id);
            }
            std::vector<Computer*> all{computers[0].get(), computers[1].get(), computers[2].get()};
            if (order == Order::inTurn) {
                for (Computer* c : all)
                    pass(*c);
            } else {
                if (order == Order::togetherBA)
                    std::reverse(all.begin(), all.end());
                together(all);
            }
            for (int round = 0; round < 2; ++round)
                for (Computer* c : all)
                    pass(*c);
            const QStringList web = webEntries("word", name);
            std::printf("%s, ids ranked %d%d%d: web [%s]\n", orderName(order), rank[0], rank[1],
                        rank[2], qPrintable(web.join("; ")));
            for (Computer* c : all)
                EXPECT_EQ(entries(*c, "word", name), web);
            for (const QString& form : forms)
                EXPECT_EQ((web.join(',') + ',').count(form + ','), 1)
                    << form.toStdString() << " in " << web.join("; ").toStdString();
            for (Computer* c : all)
                EXPECT_EQ(savesOf(*c), 0);
        }
    } while (std::next_permutation(rank.begin(), rank.end()));
}

// What passes started together can leave: two computers that each joined a third word's heard
// forms into their own. The forms both hold stay in one entry, not in it and in its copy.
TEST_F(WorkspaceSettleTest, WordsThatEachJoinedAThirdKeepItsFormsOnce)
{
    auto b = computer("joinedb");
    auto c = computer("joinedc");
    const QStringList fromA{"a 1", "a 2", "a 3"};
    const auto add = [&](Computer& at, const QString& own) {
        const QUuid id = QUuid::createUuid();
        QStringList forms{own + " 1", own + " 2", own + " 3"};
        at.sync.data.importWord(PersonalDictionaryEntry{id, "Joined", forms + fromA}, id);
    };
    add(*b, "b");
    add(*c, "c");
    for (int round = 0; round < 2; ++round) {
        pass(*b);
        pass(*c);
    }
    const QStringList web = webEntries("word", "Joined");
    std::printf("4 passes; web [%s]\n", qPrintable(web.join("; ")));
    EXPECT_EQ(entries(*b, "word", "Joined"), web);
    EXPECT_EQ(entries(*c, "word", "Joined"), web);
    for (const QString& form : fromA + QStringList{"b 1", "c 1"})
        EXPECT_EQ((web.join(',') + ',').count(form + ','), 1) << form.toStdString();
    EXPECT_EQ(savesOf(*b), 0);
    EXPECT_EQ(savesOf(*c), 0);
}

// The same older data, and the user edits the item that is to be shown as a saved copy during the
// pass that settles the two spellings: after the pass read the library (the item was here) or
// right after it was written (it arrived in that pass). The edit is never replaced by the copy
// the pass made of the item as it knew it; every computer ends with it.
TEST_F(WorkspaceSettleTest, AnItemEditedWhileItIsMadeASavedCopyKeepsTheEdit)
{
    int run = 0;
    // Words of one spelling join their heard forms: no word is made a saved copy of another.
    for (const QString kind : {"snippet", "note"}) {
        for (const bool lowerFirst : {true, false}) {
            SCOPED_TRACE(kind.toStdString() +
                         (lowerFirst ? ", lower case first" : ", upper first"));
            const QString n = QString::number(++run);
            const QString name = "Kept" + n;
            const QUuid id = QUuid::createUuid();
            const QString lower = lowerId(id);
            const QString upper = Json::uuidText(id).toUpper();
            const auto record = [&](const QString& spelling, const QString& text) {
                return spelt(kind, spelling, id, name, text);
            };
            auto first = computer("kept" + n + "a");
            auto joining = computer("kept" + n + "b");
            legacySave(record(lowerFirst ? lower : upper, "version one"));
            pass(*first);
            legacySave(record(lowerFirst ? upper : lower, "version two"));

            // The upper-case record's item, as the user edits it.
            const QString own = lowerFirst ? "version two" : "version one";
            bool edited = false;
            const auto edit = [&](const QUuid& item) {
                if (std::exchange(edited, true))
                    return;
                const QString text = own + ", edited here";
                if (kind == "snippet")
                    first->sync.data.importSnippet(VoiceSnippet{item, name, text}, item);
                else
                    first->sync.notes.update(item, [&](Note& m) {
                        m.turns = {NoteTurn{"you", 0, 2000, text}};
                    });
            };
            if (lowerFirst) {
                first->sync.afterWrite = [&](const QString& written) {
                    if (written != lower)
                        edit(*Json::parseUuid(written));
                };
            } else {
                first->sync.afterLocalRead = [&] {
                    for (const auto& r : first->sync.records())
                        if (r.value("kind") == kind && r.value("id") != lower &&
                            r.value("title").toString().startsWith(name))
                            edit(*Json::parseUuid(r.value("id").toString()));
                };
            }
            pass(*first);
            first->sync.afterWrite = nullptr;
            first->sync.afterLocalRead = nullptr;
            ASSERT_TRUE(edited);
            pass(*joining);
            pass(*first);
            pass(*joining);

            QStringList web;
            for (const QJsonValue& v : this->web())
                if (v["kind"] == kind && v["title"].toString().startsWith(name))
                    web << v["title"].toString() + "=" + Json::canonical(v["data"].toObject()) +
                               v["text"].toString();
            web.sort();
            std::printf("%s, %s, edited in the settling pass: web: [%s]\n", qPrintable(kind),
                        lowerFirst ? "lower case first" : "upper case first",
                        qPrintable(web.join(", ")));
            EXPECT_TRUE(web.join('\n').contains(own + ", edited here")) << "edit lost";
            EXPECT_TRUE(web.join('\n').contains(lowerFirst ? "version one" : "version two"));
            for (Computer* c : {first.get(), joining.get()}) {
                QStringList here;
                for (const auto& r : c->sync.records())
                    if (r.value("kind") == kind && r.value("title").toString().startsWith(name))
                        here << r.value("title").toString() + "=" +
                                    Json::canonical(r.value("data").toObject()) +
                                    r.value("text").toString();
                here.sort();
                EXPECT_EQ(here.filter("edited here").size(), 1) << here.join(", ").toStdString();
            }
            EXPECT_EQ(savesOf(*first), 0);
            EXPECT_EQ(savesOf(*joining), 0);
        }
    }
}

// Where a pass had no item, a refused save's answer is written only while there is still none:
// after a word's deletion that an edit elsewhere refused, and after a note moved away for a word
// that another program saved under its id. A word that another writer of the library put there
// meanwhile is never overwritten: its heard form stays in the web library and here.
TEST_F(WorkspaceSettleTest, ARefusedSaveWritesOnlyWhereThePassHadNoItem)
{
    for (const bool deletion : {true, false}) {
        SCOPED_TRACE(deletion ? "a refused deletion" : "a note moved aside");
        auto a = computer(deletion ? "none-deleted-a" : "none-moved-a");
        auto b = computer(deletion ? "none-deleted-b" : "none-moved-b");
        const QUuid id = QUuid::createUuid();
        const QString name = deletion ? "Deleted" : "Moved";
        if (deletion) {
            a->sync.apply(wordRecord(lowerId(id), name, {"one"}));
            pass(*a);
            pass(*b);
            a->sync.data.removeDictionaryEntry(id);
        } else {
            Note n = note(name);
            n.id = id;
            a->sync.notes.create(n);
        }
        bool put = false;
        a->sync.transport = [&](QJsonObject body, QString,
                                std::stop_token) -> QCoro::Task<WorkspaceSync::Answer> {
            const QJsonObject record = body.value("record").toObject();
            if (body.value("action") == "workspace-save" &&
                Json::parseUuid(record.value("id").toString()) == id && !put) {
                put = true;
                // Elsewhere: the word edited, or another program's word under the note's id.
                save(wordRecord(lowerId(id), name, {"one", "two"}), deletion ? 1 : 0);
                a->sync.data.importWord(PersonalDictionaryEntry{id, name, {"mine"}}, id);
            }
            const HttpResponse r = post("account", Json::canonical(body), headers());
            co_return WorkspaceSync::Answer{r.status, json(r)};
        };
        pass(*a);
        a->sync.transport = nullptr;
        ASSERT_TRUE(put);
        pass(*b);
        pass(*a);
        pass(*b);
        std::printf("%s:%s\n", deletion ? "a refused deletion" : "a note moved aside",
                    qPrintable(figures("word", name, {{"A", a.get()}, {"B", b.get()}})));
        const QStringList web = webEntries("word", name);
        EXPECT_EQ(web.filter("mine").size(), 1) << web.join("; ").toStdString();
        EXPECT_EQ(web.filter("two").size(), 1) << web.join("; ").toStdString();
        EXPECT_EQ(entries(*a, "word", name), web);
        EXPECT_EQ(entries(*b, "word", name), web);
        if (!deletion) {
            EXPECT_EQ(noteTitles(*a).filter(name).size(), 1);
        }
    }
}

// A word joined to one of the same spelling here reaches the disk with its baseline entry at
// once, while the baseline kept just before it is still being made into text on its worker (a
// large baseline takes long): that older state, set later, never replaces the newer one. In every
// state the disk holds from then on, the joined word has its entry.
TEST_F(WorkspaceSettleTest, AnOlderStateNeverReplacesTheOneKeptWithAJoinedWord)
{
    auto log = std::make_unique<WriteLog>();
    WriteLog& writes = *log;
    // Entries of notes elsewhere, only to make the baseline slow to make into text.
    QJsonObject baseline;
    for (int i = 0; i < 100000; ++i)
        baseline.insert(lowerId(QUuid::createUuid()),
                        QJsonObject{{"hash", QString(64, 'a')}, {"version", 1}, {"kind", "note"}});
    const QString stateKey = "workspaceStateV1." + account;
    log->setData(stateKey, Json::canonical(QJsonObject{{"baseline", baseline}}));
    auto b = std::make_unique<Computer>(
        folder.filePath("older"),
        [file = endpointFile()] { return LocalServiceEndpoint::read(file); }, std::move(log));
    const QUuid here = QUuid::createUuid();
    b->sync.data.importWord(PersonalDictionaryEntry{here, "Kelvane", {"kel vane"}}, here);

    // In this order: two snippets, then the word that joins the one here.
    const QString first = lowerId(QUuid::createUuid());
    const QString second = lowerId(QUuid::createUuid());
    const QString word = lowerId(QUuid::createUuid());
    save(snippetRecord(first, "sig1", "one"), 0);
    save(snippetRecord(second, "sig2", "two"), 0);
    save(wordRecord(word, "Kelvane", {"kelvin"}), 0);
    // Past the second an entry waits at most: the second snippet's entry starts a keep, and the
    // word is joined at once after it.
    b->sync.afterWrite = [&](const QString& id) {
        if (id == second)
            QThread::msleep(1100);
    };
    writes.writes.clear();
    pass(*b);
    b->sync.afterWrite = nullptr;

    const auto entryOfWord = [&](const QMap<QString, Defaults::Value>& values) {
        const auto state = values.value(stateKey);
        const QByteArray* bytes = std::get_if<QByteArray>(&state);
        return bytes && QJsonDocument::fromJson(*bytes)["baseline"].toObject().contains(word);
    };
    const auto joined = std::find_if(writes.writes.begin(), writes.writes.end(), entryOfWord);
    ASSERT_NE(joined, writes.writes.end());
    int without = 0;
    for (auto it = joined; it != writes.writes.end(); ++it)
        without += entryOfWord(*it) ? 0 : 1;
    std::printf("states on disk after the word was joined: %d, %d of them without its entry; "
                "here: [%s]\n",
                int(writes.writes.end() - joined), without, qPrintable(b->spellings().join(", ")));
    EXPECT_EQ(without, 0);
    EXPECT_EQ(b->spellings(), QStringList{"Kelvane"});
}
