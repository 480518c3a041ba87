/*
 * Checks how AppDataStore reads, cleans, limits, merges and saves the personal dictionary and the
 * voice snippets. A test seeds raw JSON or calls the store, then compares what the store returns
 * with the bytes under the key, since a read may clean a list in memory without writing it back.
 * The fixture's defaults object can be told to fail writes, which separates what the store holds
 * in memory from what is saved. GoogleTest builds a new fixture for each fixture test, so no state
 * passes between them. The last test stands alone and runs the store on a real file to pin the key
 * names and value formats.
 */
#include "StoreFixture.h"

#include "support/FileChecks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

using Store = StoreFixture;

// Keeps the order of the list, so a comparison with the result checks the store's sorting as well
// as its content.
QStringList spellings(const std::vector<PersonalDictionaryEntry>& entries)
{
    QStringList out;
    for (const auto& e : entries)
        out.append(e.spelling);
    return out;
}

QStringList triggers(const std::vector<VoiceSnippet>& snippets)
{
    QStringList out;
    for (const auto& s : snippets)
        out.append(s.trigger);
    return out;
}

// Compares case-sensitively, so a lookup also proves which case of a spelling was kept. Returns
// null when there is no match, and otherwise a pointer into the given vector, which dies when that
// vector is reassigned.
const PersonalDictionaryEntry* find(const std::vector<PersonalDictionaryEntry>& entries,
                                    const QString& spelling)
{
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const auto& e) { return e.spelling == spelling; });
    return it == entries.end() ? nullptr : &*it;
}
// The pointer would outlive a temporary list: keep the list in a local.
const PersonalDictionaryEntry* find(std::vector<PersonalDictionaryEntry>&&,
                                    const QString&) = delete;

QString repeated(const QString& piece, int count)
{
    return piece.repeated(count);
}

// Dictionary

TEST_F(Store, MigratesTheEarlierWordListOnce)
{
    // Four raw strings give two words: " kubernetes " equals the first once trimmed and compared
    // without case, and the empty string is dropped. The result is sorted, so GraphQL comes first
    // although it was stored last.
    storeJson("personalDictionary", R"(["Kubernetes"," kubernetes ","","GraphQL"])");

    const auto first = store.dictionaryEntries();
    ASSERT_EQ(spellings(first), (QStringList{"GraphQL", "Kubernetes"}));
    for (const auto& e : first)
        EXPECT_TRUE(e.spokenForms.isEmpty());
    EXPECT_NE(first[0].id, first[1].id);
    // The earlier list stays byte for byte under its own key; the migrated one goes under a second
    // key.
    EXPECT_EQ(stored("personalDictionary"), R"(["Kubernetes"," kubernetes ","","GraphQL"])");
    EXPECT_EQ(Json::decodeList<PersonalDictionaryEntry>(stored("personalDictionaryV2")), first);

    // The identifiers stay: nothing is migrated a second time.
    EXPECT_EQ(store.dictionaryEntries(), first);
}

TEST_F(Store, AMigrationThatCannotBeSavedKeepsItsIdentifiers)
{
    storeJson("personalDictionary", R"(["Kubernetes","GraphQL"])");
    // Migration gives each word a new identifier. With writes failing these exist only in memory,
    // and a store that migrated again on the next read would hand out different ones.
    defaults->setWritesFail(true);
    const auto first = store.dictionaryEntries();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(store.dictionaryEntries(), first);

    defaults->setWritesFail(false);
    // The first change that can be saved must carry the identifiers already handed out, not fresh
    // ones.
    ASSERT_TRUE(store.addDictionaryEntry("Go", ""));
    const auto later = store.dictionaryEntries();
    EXPECT_EQ(find(later, "GraphQL")->id, find(first, "GraphQL")->id);
    EXPECT_EQ(find(later, "Kubernetes")->id, find(first, "Kubernetes")->id);
}

TEST_F(Store, FirstReadWithoutAnyListStoresAnEmptyDictionary)
{
    EXPECT_TRUE(store.dictionaryEntries().empty());
    EXPECT_EQ(QJsonDocument::fromJson(stored(AppDataStore::dictionaryKey)).array(), QJsonArray());
}

TEST_F(Store, AFirstChangeMigratesAndMakesNoBackup)
{
    // Nothing reads the dictionary before the add, so the add itself has to migrate first, or Rust
    // would be lost. A missing value under the new key is not an unreadable one, hence no backup.
    storeJson(AppDataStore::legacyDictionaryKey, R"(["Rust"])");
    ASSERT_TRUE(store.addDictionaryEntry("Go", ""));
    EXPECT_EQ(spellings(store.dictionaryEntries()), (QStringList{"Go", "Rust"}));
    EXPECT_TRUE(backups(AppDataStore::dictionaryKey).isEmpty());
}

TEST_F(Store, ReadingNormalizesWithoutWriting)
{
    // Longer than the 80 characters a spelling may have, so reading has to cut it.
    const QString longWord = repeated(QStringLiteral("x"), 100);
    // Six stored words give four. ALPHA repeats "  Alpha  " once trimmed and compared without
    // case, so the earlier one and its identifier stay; the blank spelling is dropped. Of Alpha's
    // 13 forms, "alpha", "ALFA" and the empty one go, which leaves 10, and the limit of 8 then
    // cuts f7 and f8.
    const QString json =
        QStringLiteral(
            R"([{"id":"00000000-0000-0000-0000-000000000001","spelling":"zeta","spokenForms":[]},)"
            R"({"id":"00000000-0000-0000-0000-000000000002","spelling":"  Alpha  ",)"
            R"("spokenForms":["alpha","Alfa","ALFA","  al   fa ","","f1","f2","f3","f4","f5","f6","f7","f8"]},)"
            R"({"id":"00000000-0000-0000-0000-000000000003","spelling":"ALPHA","spokenForms":[]},)"
            R"({"id":"00000000-0000-0000-0000-000000000004","spelling":"   ","spokenForms":[]},)"
            R"({"id":"00000000-0000-0000-0000-000000000005","spelling":"Beta","spokenForms":[]},)"
            R"({"id":"00000000-0000-0000-0000-000000000006","spelling":"%1","spokenForms":[]}])")
            .arg(longWord);
    ASSERT_TRUE(defaults->setData(AppDataStore::dictionaryKey, json.toUtf8()));

    const auto entries = store.dictionaryEntries();
    EXPECT_EQ(spellings(entries), (QStringList{"Alpha", "Beta", repeated("x", 80), "zeta"}));
    EXPECT_EQ(entries[0].id,
              QUuid::fromString(QStringLiteral("00000000-0000-0000-0000-000000000002")));
    // A form equal to the spelling and repeated forms go, the first of each stays, then 8 at most.
    EXPECT_EQ(entries[0].spokenForms,
              (QStringList{"Alfa", "al fa", "f1", "f2", "f3", "f4", "f5", "f6"}));
    // All of this cleaning happened in memory: a read does not rewrite a list that it can decode.
    EXPECT_EQ(stored(AppDataStore::dictionaryKey), json.toUtf8());
}

TEST_F(Store, AddingWordsAndHeardForms)
{
    ASSERT_TRUE(store.addDictionaryEntry(QStringLiteral("iPhone"), QString()));
    // A spelling that differs only in case joins the saved word. The call succeeds because the
    // form is new, and the saved case, iPhone, stays.
    EXPECT_TRUE(store.addDictionaryEntry(QStringLiteral("iphone"), QStringLiteral("eye phone")));
    auto entries = store.dictionaryEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].spelling, "iPhone");
    EXPECT_EQ(entries[0].spokenForms, QStringList{"eye phone"});

    const QByteArray before = stored(AppDataStore::dictionaryKey);
    // Four calls that would change nothing or have no word: no form for a known word, a form equal
    // to the spelling, a form already held in another case, and a blank spelling.
    const struct
    {
        const char* spelling;
        const char* form;
    } refused[] = {{"iPhone", ""}, {"iPhone", "IPHONE"}, {"IPHONE", "Eye Phone"}, {"   ", "x"}};
    for (const auto& r : refused) {
        EXPECT_FALSE(
            store.addDictionaryEntry(QString::fromUtf8(r.spelling), QString::fromUtf8(r.form)))
            << r.spelling << " / " << r.form;
    }
    // Comparing the raw bytes shows that a refused call leaves the saved list as it was, not
    // merely that the cleaned list looks the same.
    EXPECT_EQ(stored(AppDataStore::dictionaryKey), before);

    // "eye phone" is already the first form, so the seven added here, 2 to 8, reach the limit of 8
    // exactly.
    for (int i = 2; i <= 8; ++i)
        ASSERT_TRUE(store.addDictionaryEntry("iPhone", QStringLiteral("form %1").arg(i)));
    EXPECT_FALSE(store.addDictionaryEntry("iPhone", "form 9"));
    EXPECT_EQ(store.dictionaryEntries()[0].spokenForms.size(), 8);

    // Overlong texts are cut rather than refused: 100 and 90 characters both become 80, so the
    // lookup below has to use the cut spelling.
    EXPECT_TRUE(store.addDictionaryEntry(repeated("y", 100), repeated("z", 90)));
    entries = store.dictionaryEntries();
    const auto* longWord = find(entries, repeated("y", 80));
    ASSERT_TRUE(longWord);
    EXPECT_EQ(longWord->spokenForms, QStringList{repeated("z", 80)});
}

TEST_F(Store, TheHundredAndTwentyFirstWordIsRefusedAlsoFromTheAccount)
{
    // Padding to three digits makes the sorted order match the numbers, so word000 is first and
    // word119 last. The checks below rely on that.
    for (int i = 0; i < 120; ++i)
        ASSERT_TRUE(store.addDictionaryEntry(
            QStringLiteral("word%1").arg(i, 3, 10, QLatin1Char('0')), QString()));
    EXPECT_FALSE(store.addDictionaryEntry("another", ""));
    // Without an identifier this would create a new word, so the same limit of 120 applies as for
    // a plain add.
    EXPECT_FALSE(store.saveReviewedSpelling("another", {"x"}, std::nullopt));
    // An existing word still takes forms.
    EXPECT_TRUE(store.addDictionaryEntry("WORD000", "first"));

    // A word from the account never pushes out one of this computer's.
    const QByteArray before = stored(AppDataStore::dictionaryKey);
    // "aardvark" sorts before every word here. If the store inserted it and then cut the list to
    // 120, word119 would fall off the end, so the import has to be refused before anything is
    // written.
    const PersonalDictionaryEntry remote{QUuid::createUuid(), "aardvark", {}};
    EXPECT_FALSE(store.importWord(remote, remote.id));
    EXPECT_EQ(stored(AppDataStore::dictionaryKey), before);
    // One of a spelling already here joins that word, which needs no room.
    const PersonalDictionaryEntry same{QUuid::createUuid(), "word119", {"last"}};
    EXPECT_TRUE(store.importWord(same, same.id));
    const auto entries = store.dictionaryEntries();
    ASSERT_EQ(entries.size(), 120u);
    EXPECT_EQ(entries.back().spelling, "word119");
    EXPECT_EQ(entries.back().spokenForms, QStringList{"last"});
}

TEST_F(Store, ReviewedSpellings)
{
    ASSERT_TRUE(store.addDictionaryEntry("Ollama", "oh lamma"));
    ASSERT_TRUE(store.addDictionaryEntry("Kafka", ""));
    auto entries = store.dictionaryEntries();
    // Copies, not pointers: entries is reassigned further down, which would leave pointers into it
    // dangling.
    const auto ollama = *find(entries, "Ollama");
    const auto kafka = *find(entries, "Kafka");

    // Accepting a proposal for a saved word appends; forms with one word key collapse to the
    // first, and a form with the spelling's key goes. The case given now wins.
    EXPECT_TRUE(store.saveReviewedSpelling(
        "ollama", {"Oh Lama", "oh-lama", "Ollama's", "Oh Lamma!"}, std::nullopt));
    entries = store.dictionaryEntries();
    // The lookup is case-sensitive, so finding "ollama" shows that the spelling took the case
    // given in the call while the identifier stayed.
    auto saved = *find(entries, "ollama");
    EXPECT_EQ(saved.id, ollama.id);
    // "oh lamma" was there already. "Oh Lama" is new, "oh-lama" has the same word key, "Ollama's"
    // has the key of the spelling, and "Oh Lamma!" has the key of "oh lamma". Two forms remain.
    EXPECT_EQ(saved.spokenForms, (QStringList{"oh lamma", "Oh Lama"}));

    // Editing: another word's spelling in any case is taken; the word's own in another case
    // is not.
    EXPECT_FALSE(store.saveReviewedSpelling("KAFKA", {}, ollama.id));
    // The identifier belongs to no word, and the call fails although a word Kafka exists: it is
    // not taken as an edit of that one.
    EXPECT_FALSE(store.saveReviewedSpelling("Kafka", {}, QUuid::createUuid()));
    // With an identifier the given forms replace the old ones; without one, as above, they are
    // appended. Hence only "o lama" is left.
    EXPECT_TRUE(store.saveReviewedSpelling("Ollama", {"o lama"}, ollama.id));
    entries = store.dictionaryEntries();
    saved = *find(entries, "Ollama");
    EXPECT_EQ(saved.id, ollama.id);
    EXPECT_EQ(saved.spokenForms, QStringList{"o lama"});

    // More than 8 forms after cleaning: nothing is stored.
    const QByteArray before = stored(AppDataStore::dictionaryKey);
    QStringList nine;
    for (int i = 1; i <= 9; ++i)
        nine.append(QStringLiteral("kaf %1").arg(i));
    // Too many forms refuse the whole call here, unlike reading, which cuts the list to the first
    // 8.
    EXPECT_FALSE(store.saveReviewedSpelling("Kafka", nine, kafka.id));
    nine.removeLast();
    // Eight forms remain after the removal and "cafca" makes nine again, so the path without an
    // identifier is held to the same limit.
    EXPECT_FALSE(store.saveReviewedSpelling("kafka", nine + QStringList{"cafca"}, std::nullopt));
    EXPECT_EQ(stored(AppDataStore::dictionaryKey), before);
    // A spelling of white space only, line breaks included, counts as empty.
    EXPECT_FALSE(store.saveReviewedSpelling(" \n ", {"x"}, std::nullopt));

    // A new spelling becomes a new word.
    EXPECT_TRUE(store.saveReviewedSpelling("Figma", {"Sigma"}, std::nullopt));
    entries = store.dictionaryEntries();
    EXPECT_EQ(find(entries, "Figma")->spokenForms, QStringList{"Sigma"});
}

TEST_F(Store, ComposedAndDecomposedTextsAreOneWord)
{
    // The same visible word in two encodings: one code point for the accented letter, or a plain e
    // followed by a combining accent.
    const QString composed = QStringLiteral(u"caf\u00E9");
    const QString decomposed = QStringLiteral(u"cafe\u0301");
    ASSERT_TRUE(store.addDictionaryEntry(composed, ""));
    // Differs from the saved word in both case and encoding, so the match has to normalize as well
    // as ignore case.
    EXPECT_TRUE(store.addDictionaryEntry(decomposed.toUpper(), "kaffee"));
    // The first form has the key of the spelling in its decomposed encoding and "kaffee" is
    // already held, so only "ca fay" is added.
    EXPECT_TRUE(store.saveReviewedSpelling(composed, {decomposed + "'s", "kaffee", "ca fay"},
                                           std::nullopt));
    const auto entries = store.dictionaryEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].spokenForms, (QStringList{"kaffee", "ca fay"}));
}

TEST_F(Store, RemovingAndImportingWords)
{
    ASSERT_TRUE(store.addDictionaryEntry("Kafka", "cafca"));
    ASSERT_TRUE(store.addDictionaryEntry("Rust", ""));
    auto entries = store.dictionaryEntries();
    const auto kafka = *find(entries, "Kafka");

    // The same spelling under another identifier joins the word here. An import without a value
    // deletes the word of the given identifier; both are deleted below because the test does not
    // assume which of the two the joined word kept.
    const PersonalDictionaryEntry remote{QUuid::createUuid(), "Kafka", {"kaffka"}};
    store.importWord(remote, remote.id);
    store.importWord(std::nullopt, remote.id);
    store.importWord(std::nullopt, kafka.id);
    EXPECT_EQ(spellings(store.dictionaryEntries()), QStringList{"Rust"});

    const auto rust = store.dictionaryEntries()[0];
    // This word is already gone: removing an unknown identifier must leave the others alone.
    store.removeDictionaryEntry(kafka.id);
    EXPECT_EQ(spellings(store.dictionaryEntries()), QStringList{"Rust"});
    store.removeDictionaryEntry(rust.id);
    EXPECT_TRUE(store.dictionaryEntries().empty());
}

// A word or snippet from the account meeting one of the same name under another id: the same
// outcome whichever of the two is here, so that computers settle alike.
TEST_F(Store, ImportsMeetingTheSameNameKeepEveryVersion)
{
    const QUuid small("00000000-0000-4000-8000-000000000001");
    const QUuid large("00000000-0000-4000-8000-000000000002");
    struct Case
    {
        const char* kind;
        QString smallName, smallText, largeName, largeText; // a word's text: its forms
        QStringList expected;                               // "name=text" by id, small first
    };
    // Words of exactly the same spelling join if their forms fit together. Otherwise the one with
    // the larger identifier is renamed as a saved copy. 5 and 4 different forms make 9, one over
    // the limit; 6 and 5 with two shared also make 9. A difference in case alone prevents joining
    // too. Snippets become one only when they are equal.
    const std::vector<Case> cases{
        {"word", "Kelvane", "kel vane", "Kelvane", "kelly vane", {"Kelvane=kel vane,kelly vane"}},
        {"word", "Kelvane", "a", "kelvane", "b", {"Kelvane=a", "kelvane (saved copy)=b"}},
        {"word",
         "Kelvane",
         "1,2,3,4,5",
         "Kelvane",
         "6,7,8,9",
         {"Kelvane=1,2,3,4,5", "Kelvane (saved copy)=6,7,8,9"}},
        // Forms both hold stay in the word only.
        {"word",
         "Kelvane",
         "1,2,3,4,5,6",
         "Kelvane",
         "5,6,7,8,9",
         {"Kelvane=1,2,3,4,5,6", "Kelvane (saved copy)=7,8,9"}},
        {"word",
         "K (saved copy)",
         "a",
         "K (saved copy)",
         "b",
         {"K (saved copy)=a", "K (saved copy 2)=b"}},
        {"snippet", "addr", "same", "addr", "same", {"addr=same"}},
        {"snippet",
         "addr",
         "A street",
         "ADDR",
         "B road",
         {"addr=A street", "ADDR (saved copy)=B road"}},
    };
    for (const Case& c : cases) {
        // Runs each case in both orders of arrival against one expected result, which is what
        // makes two computers end up with the same list.
        for (bool smallHere : {true, false}) {
            SCOPED_TRACE(std::string(c.kind) + " " + c.largeName.toStdString() +
                         (smallHere ? ", the smaller id here" : ", the smaller id received"));
            // One store serves all runs, so both lists have to be cleared or the previous case
            // would leak into this one.
            defaults->remove(AppDataStore::dictionaryKey);
            defaults->remove(AppDataStore::snippetsKey);
            const auto put = [&](const QUuid& id, const QString& name, const QString& text) {
                // Starts as false, so an import that does not touch the flag counts as kept
                // unaltered.
                bool altered = false;
                if (QLatin1String(c.kind) == QLatin1String("word"))
                    EXPECT_TRUE(store.importWord(PersonalDictionaryEntry{id, name, text.split(',')},
                                                 id, &altered));
                else
                    EXPECT_TRUE(store.importSnippet(VoiceSnippet{id, name, text}, id, &altered));
                return altered;
            };
            const bool first = smallHere ? put(small, c.smallName, c.smallText)
                                         : put(large, c.largeName, c.largeText);
            const bool altered = smallHere ? put(large, c.largeName, c.largeText)
                                           : put(small, c.smallName, c.smallText);
            // The first import meets an empty list, so there is nothing it could be merged with or
            // renamed for.
            EXPECT_FALSE(first);
            QMap<QUuid, QString> here;
            for (const auto& w : store.dictionaryEntries())
                here[w.id] = w.spelling + "=" + w.spokenForms.join(',');
            for (const auto& s : store.snippets())
                here[s.id] = s.trigger + "=" + s.expansion;
            QStringList kept;
            for (const QUuid& id : {small, large})
                if (here.contains(id))
                    kept << here[id];
            EXPECT_EQ(kept, c.expected);
            // The list above collects only the two known identifiers. Equal sizes show that no
            // entry was stored under a third one.
            EXPECT_EQ(here.size(), kept.size());
            // The received one is told apart when it is not kept as it came.
            const QString received =
                smallHere ? c.largeName + "=" + c.largeText : c.smallName + "=" + c.smallText;
            // If the received identifier is gone because its entry joined the other, the lookup
            // gives an empty string, which differs from the received text, so the flag has to be
            // set in that case too.
            EXPECT_EQ(altered, here.value(smallHere ? large : small) != received);
        }
    }
}

// Snippets

TEST_F(Store, SavingSnippets)
{
    ASSERT_TRUE(store.saveSnippet("my address", "1 Main Street"));
    const QUuid id = store.snippets()[0].id;

    // The trigger matches without regard to case or runs of spaces, so this replaces the snippet
    // and keeps its identifier. The trigger's inner spaces are collapsed, but the expansion is
    // trimmed only at its ends and keeps its blank line.
    EXPECT_TRUE(store.saveSnippet("  My   Address ", "  Hello\n\nWorld  "));
    auto list = store.snippets();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, id);
    EXPECT_EQ(list[0].trigger, "My Address");
    EXPECT_EQ(list[0].expansion, "Hello\n\nWorld");

    EXPECT_FALSE(store.saveSnippet("sig", " \n\t "));
    EXPECT_FALSE(store.saveSnippet("  ", "text"));

    // Trimmed before the cut, not after; the cut counts user-perceived characters.
    EXPECT_TRUE(store.saveSnippet("long", "  " + repeated("a", 1999) + "  bcd"));
    // The emoji is several code points joined into one visible character. It is number 2000 and
    // has to stay whole, and the x after it is cut.
    EXPECT_TRUE(store.saveSnippet("family", repeated("a", 1999) + "👨‍👩‍👧x"));
    list = store.snippets();
    EXPECT_EQ(list[1].trigger, "long");
    // Trimming leaves 1999 letters, two spaces and "bcd"; the cut at 2000 then ends on the first
    // space. Trimming again after the cut would lose it.
    EXPECT_EQ(list[1].expansion, repeated("a", 1999) + " ");
    EXPECT_EQ(list[0].trigger, "family");
    EXPECT_EQ(list[0].expansion, repeated("a", 1999) + "👨‍👩‍👧");
}

TEST_F(Store, FortySnippetsAtMost)
{
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(store.saveSnippet(QStringLiteral("t%1").arg(i, 2, 10, QLatin1Char('0')), "x"));
    EXPECT_FALSE(store.saveSnippet("new", "x"));
    // T05 matches t05 without regard to case, so it replaces that snippet and needs no room in the
    // full list.
    EXPECT_TRUE(store.saveSnippet("T05", "replaced"));

    const QByteArray before = stored(AppDataStore::snippetsKey);
    // Sorts before all the others, so inserting it and cutting the list to 40 would push out a
    // snippet of this computer.
    const VoiceSnippet remote{QUuid::createUuid(), "aaa", "remote"};
    EXPECT_FALSE(store.importSnippet(remote, remote.id));
    EXPECT_EQ(stored(AppDataStore::snippetsKey), before);

    // An equal one of a trigger already here becomes that one, which needs no room; a different
    // one needs room for its copy.
    EXPECT_TRUE(store.importSnippet(VoiceSnippet{QUuid::createUuid(), "t07", "x"}, {}));
    EXPECT_FALSE(store.importSnippet(VoiceSnippet{QUuid::createUuid(), "t07", "other"}, {}));
    const auto list = store.snippets();
    EXPECT_EQ(list.size(), 40u);
    const auto t07 =
        std::find_if(list.begin(), list.end(), [](auto& s) { return s.trigger == "t07"; });
    ASSERT_NE(t07, list.end());
    EXPECT_EQ(t07->expansion, "x");

    // The iterator points into the local list, which removals in the store do not touch. The first
    // entry is a different snippet from t07, so 40 becomes 38.
    store.removeSnippet(t07->id);
    store.importSnippet(std::nullopt, list[0].id);
    EXPECT_EQ(store.snippets().size(), 38u);
}

TEST_F(Store, SnippetsReadSkipsEmptyOnesAndSorts)
{
    // Only a truly empty trigger or expansion is skipped on reading. The single space of "c"
    // survives here, although saveSnippet refuses a blank expansion.
    storeJson(AppDataStore::snippetsKey,
              R"([{"id":"00000000-0000-0000-0000-000000000001","trigger":"b","expansion":"B"},)"
              R"({"id":"00000000-0000-0000-0000-000000000002","trigger":"","expansion":"E"},)"
              R"({"id":"00000000-0000-0000-0000-000000000003","trigger":"A","expansion":""},)"
              R"({"id":"00000000-0000-0000-0000-000000000004","trigger":"c","expansion":" "},)"
              R"({"id":"00000000-0000-0000-0000-000000000005","trigger":"a","expansion":"A"}])");
    EXPECT_EQ(triggers(store.snippets()), (QStringList{"a", "b", "c"}));
}

TEST_F(Store, ReadingKeepsTheFirstFortySnippets)
{
    QStringList items;
    // Stored from t41 down to t01, so the result tells the order of the steps: sorting before the
    // cut drops t41, while cutting first would drop t01.
    for (int i = 41; i >= 1; --i)
        items.append(QStringLiteral(R"({"id":"00000000-0000-0000-0000-%1","trigger":"t%2",)"
                                    R"("expansion":"x"})")
                         .arg(i, 12, 10, QLatin1Char('0'))
                         .arg(i, 2, 10, QLatin1Char('0')));
    storeJson(AppDataStore::snippetsKey, ("[" + items.join(',') + "]").toUtf8().constData());
    const auto list = store.snippets();
    ASSERT_EQ(list.size(), 40u);
    EXPECT_EQ(list.front().trigger, "t01");
    EXPECT_EQ(list.back().trigger, "t40");
}

TEST_F(Store, ExpandingSnippets)
{
    // Saved with a full stop but matched below without it: both sides are compared by a key that
    // ignores case and punctuation at the end.
    ASSERT_TRUE(store.saveSnippet("My address.", "1 Main Street"));
    ASSERT_TRUE(store.saveSnippet("sign off", "Best,\nAnn"));
    ASSERT_TRUE(store.saveSnippet("?!", "never"));

    // The whole text has to match a trigger, so "my address please" stays as it is. The text
    // itself goes before the candidates: "Sign off." wins over the candidate "my address".
    // Candidates that match nothing are passed over, and without a match the text comes back
    // unchanged.
    const struct
    {
        const char* text;
        QStringList candidates;
        const char* expected;
    } cases[] = {
        {"my address", {}, "1 Main Street"},
        {"My Address!", {}, "1 Main Street"},
        {"my address please", {}, "my address please"},
        {"Sign off.", {"my address"}, "Best,\nAnn"},
        {"Best regards.", {"my address"}, "1 Main Street"},
        {"Best regards.", {"nothing", "  sign   off "}, "Best,\nAnn"},
        // A trigger of punctuation only has an empty key and fires on nothing.
        {"...", {""}, "..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.expandSnippet(QString::fromUtf8(c.text), c.candidates),
                  QString::fromUtf8(c.expected))
            << c.text;
    }
}

// Failures

TEST_F(Store, AListWithOneUndecodableElementReadsEmptyAndIsKeptAside)
{
    // The element has no spokenForms, and one such element makes the whole list unreadable rather
    // than being skipped.
    const char* broken = R"([{"id":"00000000-0000-0000-0000-000000000001","spelling":"Kafka"}])";
    storeJson(AppDataStore::dictionaryKey, broken);
    storeJson(AppDataStore::snippetsKey, R"({"not":"a list"})");

    EXPECT_TRUE(store.dictionaryEntries().empty());
    EXPECT_TRUE(store.snippets().empty());
    // Reading leaves the value alone.
    EXPECT_EQ(stored(AppDataStore::dictionaryKey), broken);
    EXPECT_TRUE(backups(AppDataStore::dictionaryKey).isEmpty());

    // The copy is made by the first change, not by the failed read, because only a change replaces
    // the value.
    ASSERT_TRUE(store.addDictionaryEntry("Rust", ""));
    ASSERT_TRUE(store.saveSnippet("hi", "hello"));
    const QStringList kept = backups(AppDataStore::dictionaryKey);
    ASSERT_EQ(kept.size(), 1);
    // The name joins the key, a marker and the time in UTC, so it stays clear of the key that the
    // store reads.
    EXPECT_EQ(kept[0], "personalDictionaryV2.unreadable.20260509T061320Z");
    EXPECT_EQ(std::get<QByteArray>(backup(kept[0])), broken);
    EXPECT_EQ(backups(AppDataStore::snippetsKey).size(), 1);

    // Once replaced, the list is readable and later writes make no more copies.
    ASSERT_TRUE(store.addDictionaryEntry("Go", ""));
    EXPECT_EQ(backups(AppDataStore::dictionaryKey).size(), 1);
    EXPECT_EQ(spellings(store.dictionaryEntries()), (QStringList{"Go", "Rust"}));
}

TEST_F(Store, AValueThatIsNotDataIsKeptAsideToo)
{
    // A string under a key that should hold data. The comparison below includes the type, so the
    // copy has to remain a string and not become bytes.
    ASSERT_TRUE(defaults->setString(AppDataStore::snippetsKey, "text"));
    ASSERT_TRUE(store.saveSnippet("hi", "hello"));
    const QStringList kept = backups(AppDataStore::snippetsKey);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(backup(kept[0]), Defaults::Value(QStringLiteral("text")));
}

TEST_F(Store, FailedWritesAreReportedAndSavedWithTheNextChange)
{
    ASSERT_TRUE(store.addDictionaryEntry("Rust", ""));
    defaults->setWritesFail(true);
    // False means not saved, not discarded: the word, the new form and the snippet below all stay
    // in the store's memory.
    EXPECT_FALSE(store.addDictionaryEntry("Kafka", ""));
    EXPECT_FALSE(store.addDictionaryEntry("Rust", "rusty"));
    EXPECT_FALSE(store.saveSnippet("hi", "hello"));
    defaults->setWritesFail(false);
    // Held in memory meanwhile, so the next change saves them along.
    EXPECT_TRUE(store.saveReviewedSpelling("Go", {"golang"}, std::nullopt));
    const auto entries = store.dictionaryEntries();
    EXPECT_EQ(spellings(entries), (QStringList{"Go", "Kafka", "Rust"}));
    EXPECT_EQ(find(entries, "Rust")->spokenForms, QStringList{"rusty"});
    // No snippet was changed after the failed write, yet the store still returns this one.
    EXPECT_EQ(triggers(store.snippets()), QStringList{"hi"});
}

TEST_F(Store, AnUnreadableValueIsNotReplacedWhenItCannotBeKept)
{
    // Valid JSON, but a number cannot be decoded as a word, so a change has to set the value aside
    // first.
    storeJson(AppDataStore::dictionaryKey, "[1]");
    defaults->setWritesFail(true);
    // The copy cannot be written, so the change fails and the value stays. Replacing it without a
    // copy would lose the only trace of the old list.
    EXPECT_FALSE(store.addDictionaryEntry("Rust", ""));
    defaults->setWritesFail(false);
    EXPECT_EQ(stored(AppDataStore::dictionaryKey), "[1]");
    EXPECT_TRUE(backups(AppDataStore::dictionaryKey).isEmpty());
}

// The stored form: a domain file as an earlier version left it is read under these keys, and the
// store writes under them.
TEST(StoredKeys, AreReadAndWrittenAsTheyStand)
{
    QTemporaryDir folder;
    // Values of type "data" are held as base64 text inside the JSON file.
    const auto data = [](const char* json) {
        return QString::fromLatin1(QByteArray(json).toBase64());
    };
    const QString domain =
        QStringLiteral(R"({
        "personalDictionary": {"type": "data", "value": "%1"},
        "voiceSnippets": {"type": "data", "value": "%2"},
        "transcriptHistory": {"type": "data", "value": "%3"},
        "dismissedWordSuggestionsV1": {"type": "stringArray", "value": ["rust"]},
        "surfaceStyles": {"type": "stringMap", "value": {"email": "polished"}}
    })")
            .arg(data(R"(["Kafka"])"),
                 data(R"([{"id":"00000000-0000-0000-0000-000000000001","trigger":"sig",)"
                      R"("expansion":"Best"}])"),
                 data(R"([{"id":"00000000-0000-0000-0000-000000000002","createdAt":800000000,)"
                      R"("text":"hello","source":"Editor","polished":true}])"));
    // The file has to exist before the defaults are opened, and its base name has to match the
    // domain name passed to open.
    ASSERT_TRUE(FileChecks::writeFile(folder.filePath("ondrel.json"), domain.toUtf8()));

    auto defaults = Defaults::open(folder.path(), "ondrel");
    const PendingRecordingStore recordings(folder.filePath("Pending Dictations"));
    const AppDataStore store(*defaults, recordings, [] { return Timestamp{800000100}; });
    // This read also migrates the earlier word list, which is why the V2 key appears in the
    // written file below.
    EXPECT_EQ(spellings(store.dictionaryEntries()), QStringList{"Kafka"});
    EXPECT_EQ(triggers(store.snippets()), QStringList{"sig"});
    ASSERT_EQ(store.history().size(), 1u);
    EXPECT_EQ(store.history()[0].text, "hello");

    store.dismissWordSuggestions({"Go"});
    ASSERT_TRUE(store.saveSnippet("hi", "hello"));
    store.setStyle(DictationStyle::casual, WritingSurface::slack);
    // The store was built on this object, so it is not called again; from here on only the file is
    // examined.
    defaults.reset();

    const QJsonObject written =
        QJsonDocument::fromJson(FileChecks::contents(folder.filePath("ondrel.json"))).object();
    // QJsonObject returns its keys sorted, so the comparison does not depend on their order in the
    // file. The earlier word list is still there beside its successor.
    EXPECT_EQ(written.keys(), (QStringList{"dismissedWordSuggestionsV1", "personalDictionary",
                                           "personalDictionaryV2", "surfaceStyles",
                                           "transcriptHistory", "voiceSnippets"}));
    // The dismissed word is stored in lower case and appended after the one already there.
    EXPECT_EQ(written["dismissedWordSuggestionsV1"].toObject()["value"],
              QJsonArray({"rust", "go"}));
    // Setting one style adds its entry and leaves the others in the map alone.
    EXPECT_EQ(written["surfaceStyles"].toObject()["value"],
              QJsonObject({{"email", "polished"}, {"slack", "casual"}}));
}

} // namespace
