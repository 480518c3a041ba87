// Items whose id or whose place another record holds: an id another program gave a record of
// another kind, a full list meeting an edit of an item removed here, and the settings record
// spelt otherwise. Every computer ends with the web library's items, and idle passes save
// nothing.
#include "WorkspaceServiceFixture.h"

#include "platform/TransportError.h"

#include <cstdio>

namespace {

// Records of this computer of `kind` whose title starts with `name`, as "kind:title".
QStringList itemsOf(const std::vector<WorkspaceSync::Record>& records, const QString& name)
{
    QStringList out;
    for (const auto& r : records)
        if (r.value("title").toString().startsWith(name))
            out << r.value("kind").toString() + ":" + r.value("title").toString();
    out.sort();
    return out;
}

} // namespace

class WorkspaceHeldIdTest : public WorkspaceSettleTest
{};

// A note, word or dictation not yet saved, whose id another program gave a snippet in upper
// case: the item moves to an id of its own, the snippet keeps that id (the web library holds one
// record per id in any case), and both reach every computer once, with the snippet's later edit
// there or without one.
TEST_F(WorkspaceHeldIdTest, AnItemUnderTheIdOfAnotherProgramsSnippetMovesAside)
{
    int run = 0;
    for (const QString kind : {"note", "word", "dictation"}) {
        for (const bool edited : {false, true}) {
            SCOPED_TRACE(kind.toStdString() + (edited ? ", snippet edited" : ""));
            const QString n = QString::number(++run);
            auto a = computer("held" + n + "a");
            auto b = computer("held" + n + "b");
            const QUuid id = QUuid::createUuid();
            const QString name = "Item" + n;
            if (kind == "note") {
                Note made = note(name);
                made.id = id;
                a->sync.notes.create(made);
            } else if (kind == "word") {
                a->sync.data.importWord(PersonalDictionaryEntry{id, name, {}}, id);
            } else {
                addDictation(*a, id, name, "Notes");
            }
            const QString trigger = "sig" + n;
            save(snippetRecord(Json::uuidText(id).toUpper(), trigger, "Regards"), 0);
            int saves = savesOf(*a); // joins
            // The item is saved once, under its own id: never first against the snippet's.
            EXPECT_EQ(saves, 1);
            saves += savesOf(*b);
            QString expected = trigger + "=Regards";
            if (edited) {
                QJsonObject snippet = webRecord(lowerId(id));
                ASSERT_EQ(snippet["kind"], "snippet");
                snippet.insert("text", "Kind regards");
                save(snippet, snippet.value("version").toInteger());
                expected = trigger + "=Kind regards";
            }
            for (int round = 0; round < 2; ++round) {
                saves += savesOf(*a);
                saves += savesOf(*b);
            }
            std::vector<WorkspaceSync::Record> webRecords;
            for (const QJsonValue& v : web())
                webRecords.push_back(v.toObject());
            const QStringList item{kind + ":" + name};
            std::printf(
                "%s%s: 6 passes, %d saves; A: [%s] B: [%s] web: [%s]\n", qPrintable(kind),
                edited ? ", snippet edited" : "", saves,
                qPrintable((itemsOf(a->sync.records(), name) + entries(*a, "snippet", trigger))
                               .join(", ")),
                qPrintable((itemsOf(b->sync.records(), name) + entries(*b, "snippet", trigger))
                               .join(", ")),
                qPrintable(
                    (itemsOf(webRecords, name) + webEntries("snippet", trigger)).join(", ")));
            EXPECT_EQ(itemsOf(a->sync.records(), name), item);
            EXPECT_EQ(itemsOf(b->sync.records(), name), item);
            EXPECT_EQ(itemsOf(webRecords, name), item);
            EXPECT_EQ(entries(*a, "snippet", trigger), QStringList{expected});
            EXPECT_EQ(entries(*b, "snippet", trigger), QStringList{expected});
            EXPECT_EQ(webEntries("snippet", trigger), QStringList{expected});
            for (Computer* c : {a.get(), b.get()})
                for (int i = 0; i < 2; ++i)
                    EXPECT_EQ(savesOf(*c), 0);
        }
    }
}

// A holds a full list of words, removes one and adds another while B edits the one removed,
// before A's read or between A's read and its removal, or so when the removal's request is cut
// off and sent again at the next pass, before the read that brings the edit: the edit wins, A
// tells of one word it could not add, and sends nothing more until it makes room; then it takes
// the edit.
TEST_F(WorkspaceHeldIdTest, AFullListGivesWayToAnEditOfAWordRemovedHere)
{
    const char* const cases[] = {"edit before the read", "edit after the read",
                                 "edit after the read, removal cut off"};
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(cases[c]);
        const bool beforeTheRead = c == 0;
        const bool cutOff = c == 2;
        const QString n = QString::number(c + 1);
        auto a = computer("full" + n + "a");
        auto b = computer("full" + n + "b");
        const QString prefix = "Full" + n + "-";
        for (int i = 0; i < AppDataStore::maxWords; ++i) {
            const QUuid id = QUuid::createUuid();
            a->sync.data.importWord(
                PersonalDictionaryEntry{id, prefix + QString("%1").arg(i, 3, 10, QChar('0')), {}},
                id);
        }
        pass(*a);
        const auto removed = a->sync.data.dictionaryEntries().front();
        const QJsonObject before = webRecord(lowerId(removed.id));
        ASSERT_EQ(before["kind"], "word");
        QJsonObject edit = before;
        edit.insert("data", QJsonObject{{"spokenForms", QJsonArray{"heard"}}});
        a->sync.data.removeDictionaryEntry(removed.id);
        const QUuid added = QUuid::createUuid();
        a->sync.data.importWord(PersonalDictionaryEntry{added, prefix + "new", {}}, added);
        if (beforeTheRead)
            save(edit, before.value("version").toInteger());

        int saves = 0;
        bool edited = beforeTheRead;
        bool cut = !cutOff;
        a->sync.transport = [&](QJsonObject body, QString,
                                std::stop_token) -> QCoro::Task<WorkspaceSync::Answer> {
            if (body.value("action") == "workspace-save") {
                ++saves;
                if (!edited) {
                    edited = true;
                    save(edit, before.value("version").toInteger());
                }
                if (!cut && body["record"].toObject()["deleted"] == true) {
                    cut = true;
                    throw TransportError(TransportError::Kind::connectionLost);
                }
            }
            const HttpResponse r = post("account", Json::canonical(body), headers());
            co_return WorkspaceSync::Answer{r.status, json(r)};
        };
        if (cutOff) {
            EXPECT_THROW(pass(*a), TransportError);
        }
        pass(*a);
        const int first = saves;
        // From the first pass on, which is offered the word twice when it refuses the removal.
        QStringList notices{a->sync.notice()};
        for (int i = 0; i < 4; ++i) {
            pass(*a);
            notices << a->sync.notice();
        }
        std::printf("%s: 5 passes of A, %d saves in the first, %d after; A %lld words, web %lld; "
                    "notices [%s]\n",
                    cases[c], first, saves - first,
                    qlonglong(a->sync.data.dictionaryEntries().size()),
                    qlonglong(webEntries("word", prefix).size()), qPrintable(notices.join(" | ")));
        EXPECT_EQ(saves - first, 0);
        for (const QString& notice : notices)
            EXPECT_EQ(notice, "1 word from your account could not be added here: the list is "
                              "full. They stay in your account.");
        EXPECT_EQ(webEntries("word", prefix).size(), AppDataStore::maxWords + 1);
        EXPECT_TRUE(webEntries("word", prefix).contains(removed.spelling + "=heard"));

        // A makes room: the edit arrives, and B, once A's removal makes room there, ends the same.
        a->sync.data.removeDictionaryEntry(a->sync.data.dictionaryEntries().back().id);
        pass(*a);
        EXPECT_EQ(a->sync.notice(), "");
        EXPECT_TRUE(entries(*a, "word", prefix).contains(removed.spelling + "=heard"));
        pass(*b);
        EXPECT_EQ(entries(*b, "word", prefix), entries(*a, "word", prefix));
        EXPECT_EQ(webEntries("word", prefix), entries(*a, "word", prefix));
        EXPECT_EQ(savesOf(*a), 0);
        EXPECT_EQ(savesOf(*b), 0);
        // The next case starts from an empty list.
        for (const QJsonValue& v : web())
            if (v["kind"] == "word")
                save({{"id", v["id"]}, {"kind", "word"}, {"deleted", true}},
                     v["version"].toInteger());
    }
}

// The settings record another program saved as "Writing-Settings": a joining computer that chose
// nothing takes it and saves nothing; one that chose keeps the library's settings and sends its
// choice as a copy, never as a second settings record.
TEST_F(WorkspaceHeldIdTest, TheSettingsRecordSpeltOtherwiseIsTheSettingsRecord)
{
    save({{"id", "Writing-Settings"},
          {"kind", "settings"},
          {"title", "Writing settings"},
          {"text", ""},
          {"createdAt", 0},
          {"data", QJsonObject{{"mode", "polished"}, {"language", "de"}}}},
         0);
    const auto styleOf = [](Computer& c) {
        return c.defaults->string("dictationStyle").value_or("") + "/" +
               c.defaults->string("dictationLanguage").value_or("");
    };
    auto unchosen = computer("unchosen");
    const int unchosenSaves = savesOf(*unchosen);
    const QStringList afterUnchosen = webSettings();
    auto chosen = computer("chosen");
    chosen->defaults->setString("dictationStyle", "casual");
    chosen->defaults->setString("dictationLanguage", "fr");
    int chosenSaves = savesOf(*chosen);
    chosenSaves += savesOf(*chosen);
    std::printf("chose nothing: 1 pass, %d saves, %s, web [%s]; chose: 2 passes, %d saves, %s, "
                "web [%s]\n",
                unchosenSaves, qPrintable(styleOf(*unchosen)), qPrintable(afterUnchosen.join(", ")),
                chosenSaves, qPrintable(styleOf(*chosen)), qPrintable(webSettings().join(", ")));
    EXPECT_EQ(unchosenSaves, 0);
    EXPECT_EQ(styleOf(*unchosen), "polished/de");
    EXPECT_EQ(afterUnchosen, QStringList{"Writing settings:polished/de"});
    EXPECT_EQ(styleOf(*chosen), "polished/de");
    EXPECT_EQ(webSettings(), QStringList({"Writing settings (saved copy):casual/fr",
                                          "Writing settings:polished/de"}));
    for (Computer* c : {unchosen.get(), chosen.get()})
        EXPECT_EQ(savesOf(*c), 0);
}

// A word that a full list refused, stored by older passes more than once and in more than one
// version, with the web library read past it: it is offered once, as last stored, and taken
// once there is room.
TEST_F(WorkspaceHeldIdTest, AWordStoredAsRefusedMoreThanOnceIsTakenAsLastStored)
{
    const QString id = lowerId(QUuid::createUuid());
    const QJsonObject older = save(wordRecord(id, "Kelvane", {"kel vane"}), 0);
    const QJsonObject newer =
        save(wordRecord(id, "Kelvane", {"kelly vane"}), older.value("version").toInteger());
    const QJsonObject state{{"historyImportV2", true},
                            {"revision", webRevision()},
                            {"notTaken", QJsonArray{older, newer, older, newer}}};
    a->defaults->setData(WorkspaceSync::statePrefix + account, Json::canonical(state));
    pass(*a);
    EXPECT_EQ(a->sync.notice(), "");
    EXPECT_EQ(entries(*a, "word", "Kelvane"), QStringList{"Kelvane=kelly vane"});
    EXPECT_EQ(webEntries("word", "Kelvane"), QStringList{"Kelvane=kelly vane"});
    EXPECT_EQ(savesOf(*a), 0);
}
