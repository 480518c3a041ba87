// Computers that meet over one item: one name under two ids, ids in another letter case,
// records of another kind under an id, and four computers editing at once.
#include "WorkspaceServiceFixture.h"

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
    legacySave(signatureSnippet(upper));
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

// The web library's record of a saved note replaced by another kind: the note moves to an id of
// its own and is saved there once, so that it is in the web library again.
TEST_F(WorkspaceMeetingTest, ANoteWhoseRecordAnotherKindReplacedIsSavedAgain)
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
