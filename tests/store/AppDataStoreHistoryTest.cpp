/*
 * Tests how AppDataStore keeps the dictation history under one defaults key: order, the limit of
 * 60, when context is dropped, and what happens to a value that cannot be decoded. Most tests
 * write a list straight into the defaults, act through the store, then compare what history()
 * shows with what is really stored, since the two may differ. Time comes from a variable the tests
 * move, and failed writes are switched on where the order of saving and deleting files matters.
 * The last tests cover dismissed suggestions and writing styles, which have keys of their own.
 */
#include "StoreFixture.h"

#include "support/FileChecks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

using History = StoreFixture;

// Pads the number to the twelve decimal digits of the last group, so 60 gives an id ending in
// 000000000060. Being decimal, it can be read back by numbers().
QUuid idNumber(int n)
{
    return QUuid::fromString(
        QStringLiteral("00000000-0000-0000-0000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

// A recording name is what makes an entry wait, whatever its text. With blank text and no
// recording, an entry is one that history() leaves out.
TranscriptEntry entry(int n, Timestamp createdAt, const QString& text = QStringLiteral("text"),
                      std::optional<QString> recording = std::nullopt)
{
    TranscriptEntry e;
    e.id = idNumber(n);
    e.createdAt = createdAt;
    e.text = text;
    e.source = QStringLiteral("Editor");
    e.polished = true;
    e.recordingFileName = std::move(recording);
    return e;
}

// The last fields matter as much as the three context ones: comparing whole entries shows that
// pruning removes the context and leaves style, dictionary, model and the rest alone.
DictationSessionSettings settingsWithContext()
{
    DictationSessionSettings s;
    s.style = DictationStyle::polished;
    s.application = QStringLiteral("org.gnome.TextEditor");
    s.language = QStringLiteral("en");
    s.replyAssist = true;
    s.dictionary = std::vector<PersonalDictionaryEntry>{{idNumber(99), "Kafka", {"cafca"}}};
    s.contextBefore = QStringLiteral("Dear Ann,");
    s.contextAfter = QStringLiteral("Best");
    s.conversationContext = QStringLiteral("Ann: are you coming?");
    s.model = DictationModel::hosted;
    s.allowFallback = false;
    return s;
}

// Works on its own copy, so the caller's settings keep their context and both forms can be
// compared in one test.
DictationSessionSettings withoutContext(DictationSessionSettings s)
{
    s.contextBefore.reset();
    s.contextAfter.reset();
    s.conversationContext.reset();
    return s;
}

// Reduces entries to their numbers in list order, so an expectation can check order and membership
// together. It suits only ids made by idNumber(), whose last group is decimal.
QList<int> numbers(const std::vector<TranscriptEntry>& entries)
{
    QList<int> out;
    for (const auto& e : entries)
        out.append(int(e.id.toString(QUuid::WithoutBraces).right(12).toInt()));
    return out;
}

// Reads the list past the store, without its sorting, filtering or pruning. The key must hold
// data, because the result is dereferenced directly.
std::vector<TranscriptEntry> storedHistory(const Defaults& defaults)
{
    return Json::decodeList<TranscriptEntry>(*defaults.data(AppDataStore::historyKey));
}

// Writes past the store, so none of its clean-up touches the list first. The assertion needs a
// void function, and on failure it leaves this helper, not the calling test.
void storeHistory(Defaults& defaults, const std::vector<TranscriptEntry>& entries)
{
    ASSERT_TRUE(defaults.setData(AppDataStore::historyKey, Json::encodeList(entries)));
}

TEST_F(History, ContextOfAWaitingRecordingIsKeptForADay)
{
    auto waiting = entry(1, now, "", "1.wav");
    waiting.dictationSettings = settingsWithContext();
    auto pruned = waiting;
    pruned.dictationSettings = withoutContext(settingsWithContext());

    // The day is 86400 seconds with the limit included: at exactly 86400 the context stays, half a
    // second later it goes.
    const struct
    {
        double age;
        bool kept;
    } cases[] = {{86399, true}, {86400, true}, {86400.5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        // Stored anew for each case, because reading an expired entry writes the pruned list back.
        storeHistory(*defaults, {waiting});
        const QByteArray original = stored(AppDataStore::historyKey);
        const Timestamp start = now;
        now = now.addSeconds(c.age);
        EXPECT_EQ(store.history(), std::vector{c.kept ? waiting : pruned});
        // A read that prunes nothing must leave the bytes identical; one that prunes must save the
        // result, so that the old context does not remain on disk.
        if (c.kept)
            EXPECT_EQ(stored(AppDataStore::historyKey), original);
        else
            EXPECT_EQ(storedHistory(*defaults), std::vector{pruned});
        // Without this the ages would add up: the second case would test 86399 + 86400 = 172799
        // seconds and lose its context.
        now = start;
    }
}

TEST_F(History, ContextGoesWithTheRecordingAndPruningRewritesTheWholeList)
{
    // Ten seconds old, so age cannot be the reason: the context goes because the entry no longer
    // has a recording waiting to be transcribed.
    auto done = entry(1, now.addSeconds(-10));
    done.dictationSettings = settingsWithContext();
    const auto noSettings = entry(2, now.addSeconds(-20), "no settings", "2.wav");
    const auto blank = entry(3, now.addSeconds(-5), "  \n ");
    storeHistory(*defaults, {blank, done, noSettings});

    auto pruned = done;
    pruned.dictationSettings = withoutContext(settingsWithContext());
    EXPECT_EQ(store.history(), (std::vector{pruned, noSettings}));
    // Stored complete and in stored order: the blank entry stays until the next write.
    EXPECT_EQ(storedHistory(*defaults), (std::vector{blank, pruned, noSettings}));
}

TEST_F(History, AListWithNothingToPruneIsNotRewritten)
{
    // Neither reason for pruning applies: this entry waits and is new, and the other has no
    // recording but has already lost its context.
    auto waiting = entry(1, now, "", "1.wav");
    waiting.dictationSettings = settingsWithContext();
    auto done = entry(2, now.addSeconds(-1));
    done.dictationSettings = withoutContext(settingsWithContext());
    storeHistory(*defaults, {waiting, done});
    // Spacing and an unknown key show whether the value was written again.
    QByteArray bytes = stored(AppDataStore::historyKey);
    bytes.replace("[{", "[ {\"extra\":1, ");
    ASSERT_TRUE(defaults->setData(AppDataStore::historyKey, bytes));

    EXPECT_EQ(store.history().size(), 2u);
    EXPECT_EQ(stored(AppDataStore::historyKey), bytes);
}

TEST_F(History, ShownNewestFirstWithoutEmptyEntriesAtMostSixty)
{
    std::vector<TranscriptEntry> entries;
    // Entries n and n + 31 share a time. 31 and 62 have remainder 0 and are newest, then come 1
    // and 32 at one second earlier, then 2 and 33.
    for (int n = 1; n <= 62; ++n)
        entries.push_back(entry(n, now.addSeconds(-(n % 31)))); // pairs of equal times
    // The newest of all, but empty and without a recording, so it must neither show nor use up one
    // of the sixty places.
    entries.push_back(entry(70, now.addSeconds(1), ""));
    // The recording makes this one eligible despite its blank text. It is older than the 62
    // numbered entries, so the limit cuts it off.
    entries.push_back(entry(71, now.addSeconds(-100), " ", "71.wav"));
    storeHistory(*defaults, entries);

    const auto shown = store.history();
    ASSERT_EQ(shown.size(), 60u);
    // Equal times keep their stored order.
    EXPECT_EQ(numbers(shown).mid(0, 5), (QList<int>{31, 62, 1, 32, 2}));
    EXPECT_FALSE(numbers(shown).contains(70));
    EXPECT_FALSE(numbers(shown).contains(71)); // waiting, but 61st
    // The limit on reading applies to what is shown; all 64 entries remain stored.
    EXPECT_EQ(storedHistory(*defaults).size(), entries.size());
}

TEST_F(History, AddingCreatesOrReplacesAtTheFront)
{
    storeHistory(*defaults, {entry(1, now.addSeconds(-50)), entry(2, now.addSeconds(-40), " ")});
    // Goes to the front of the stored list although it is the oldest by time. The same write drops
    // entry 2, which is blank and has no recording.
    store.addHistory(entry(3, now.addSeconds(-100), "", "3.wav"));
    EXPECT_EQ(numbers(storedHistory(*defaults)), (QList<int>{3, 1}));

    auto transcribed = entry(3, now.addSeconds(-100), "hello");
    // The same id replaces the waiting entry instead of adding another, so the stored numbers do
    // not change. The view is sorted by time, which puts entry 1, fifty seconds newer, before it.
    store.addHistory(transcribed);
    EXPECT_EQ(numbers(storedHistory(*defaults)), (QList<int>{3, 1}));
    EXPECT_EQ(store.history(), (std::vector{entry(1, now.addSeconds(-50)), transcribed}));
}

TEST_F(History, AFullHistoryDropsTheOldestEntryThatWaitsForNothing)
{
    const QString waitingName = QStringLiteral("60.wav");
    std::vector<TranscriptEntry> entries;
    for (int n = 1; n <= 60; ++n)
        entries.push_back(entry(n, now.addSeconds(-n), "text",
                                n == 60 ? std::optional(waitingName) : std::nullopt));
    storeHistory(*defaults, entries);

    // This makes 61 entries. Number 60 is the oldest but still waits for its recording, so 59, the
    // oldest without one, gives up its place.
    store.addHistory(entry(61, now));
    const auto shown = numbers(store.history());
    EXPECT_EQ(shown.size(), 60);
    EXPECT_EQ(shown.first(), 61);
    EXPECT_TRUE(shown.contains(60));
    EXPECT_FALSE(shown.contains(59));
}

TEST_F(History, AHistoryOfWaitingEntriesDropsTheOldestWithItsFiles)
{
    std::vector<TranscriptEntry> entries;
    for (int n = 1; n <= 60; ++n)
        entries.push_back(entry(n, now.addSeconds(-n), "", QStringLiteral("%1.wav").arg(n)));
    storeHistory(*defaults, entries);
    recordings.prepare(idNumber(60));
    const QString folder = recordings.directoryURL() + QLatin1Char('/');
    for (const char* name : {"60.wav", "60.wav.progress.json", "59.wav"})
        ASSERT_TRUE(FileChecks::writeFile(folder + QLatin1String(name), "x"));

    // While the history cannot be written, the recording stays with its entry.
    defaults->setWritesFail(true);
    store.addHistory(entry(61, now));
    defaults->setWritesFail(false);
    EXPECT_TRUE(QFileInfo::exists(folder + "60.wav"));

    // A delivered entry is never the one pushed out.
    store.addHistory(entry(61, now));
    // The repeated add can be saved, so entry 60 leaves together with its recording and the
    // progress file beside it. The files of 59 show that nothing else is removed.
    const auto shown = numbers(store.history());
    EXPECT_EQ(shown.first(), 61);
    EXPECT_FALSE(shown.contains(60));
    EXPECT_FALSE(QFileInfo::exists(folder + "60.wav"));
    EXPECT_FALSE(QFileInfo::exists(folder + "60.wav.progress.json"));
    EXPECT_TRUE(QFileInfo::exists(folder + "59.wav"));
}

TEST_F(History, ImportingKeepsWaitingDictations)
{
    std::vector<TranscriptEntry> entries;
    // Every twelfth entry waits, which makes five: 12, 24, 36, 48 and 60. They take five of the
    // sixty places and leave 55 for the others.
    for (int n = 1; n <= 60; ++n) {
        entries.push_back(
            entry(n, now.addSeconds(-10 * n), "text",
                  n % 12 == 0 ? std::optional(QStringLiteral("%1.wav").arg(n)) : std::nullopt));
    }
    storeHistory(*defaults, entries);

    const QByteArray before = stored(AppDataStore::historyKey);
    // An import with blank text and no recording is ignored before anything is written, so the
    // bytes stay the same.
    store.importHistory(entry(100, now, "   "));
    EXPECT_EQ(stored(AppDataStore::historyKey), before);

    // Older than all but one: the imported entry is among the newest 55 of the 56.
    store.importHistory(entry(100, now.addSeconds(-585)));
    // The waiting entries are stored first, then the rest. At 585 seconds the import falls between
    // 58 (580) and 59 (590), so 59 is the one without a place, while 60 is older still but waits.
    auto kept = numbers(storedHistory(*defaults));
    EXPECT_EQ(kept.size(), 60);
    EXPECT_EQ(kept.mid(0, 5), (QList<int>{12, 24, 36, 48, 60}));
    EXPECT_TRUE(kept.contains(100));
    EXPECT_FALSE(kept.contains(59));

    // Older than all: it is the one left out.
    store.importHistory(entry(101, now.addSeconds(-10000)));
    kept = numbers(storedHistory(*defaults));
    EXPECT_FALSE(kept.contains(101));
    EXPECT_EQ(kept.size(), 60);
}

TEST_F(History, AnUnreadableHistoryIsKeptAsideBeforeTheFirstWrite)
{
    // An element with nothing but an id does not decode, and it names no recording by which it
    // could be listed as waiting.
    storeJson(AppDataStore::historyKey, R"([{"id":"00000000-0000-0000-0000-000000000001"}])");
    EXPECT_TRUE(store.history().empty());
    EXPECT_TRUE(backups(AppDataStore::historyKey).isEmpty());

    // Reading made no copy; the first write does, because it is about to replace the value. The
    // copy must hold the original bytes, not a decoded and re-encoded form.
    store.addHistory(entry(1, now));
    const QStringList kept = backups(AppDataStore::historyKey);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(std::get<QByteArray>(backup(kept[0])),
              R"([{"id":"00000000-0000-0000-0000-000000000001"}])");
    EXPECT_EQ(store.history(), std::vector{entry(1, now)});
}

// Reading drops old context, but never writes over an unreadable list: it is kept aside first.
TEST_F(History, ReadingAnUnreadableHistoryLeavesItAsItIs)
{
    auto waiting = entry(1, now.addSeconds(-2 * 86400), "", "1.wav");
    waiting.dictationSettings = settingsWithContext();
    // Takes off the closing bracket and appends an element without the needed fields, so the list
    // as a whole fails to decode while its first entry stays intact.
    QByteArray list = Json::encodeList(std::vector{waiting});
    list.chop(1);
    list += R"(,{"id":"00000000-0000-0000-0000-000000000002"}])";
    storeJson(AppDataStore::historyKey, list.constData());
    recordings.prepare(idNumber(1));
    ASSERT_TRUE(FileChecks::writeFile(recordings.directoryURL() + "/1.wav", "x"));

    auto pruned = waiting;
    pruned.dictationSettings = withoutContext(settingsWithContext());
    // The entry is two days old, so its context is left out of what is shown. That result is not
    // saved here: writing it would lose the second element, which did not decode.
    EXPECT_EQ(store.history(), std::vector{pruned});
    EXPECT_EQ(stored(AppDataStore::historyKey), list);
    EXPECT_TRUE(backups(AppDataStore::historyKey).isEmpty());
}

TEST_F(History, AFullUnreadableHistoryThatCannotBeKeptDropsNoRecording)
{
    // Each entry is encoded as a list of one and stripped of its brackets, leaving the bare
    // object. The pieces can then be joined with a hand-written element that the encoder would not
    // produce.
    QStringList elements;
    for (int n = 1; n <= 59; ++n)
        elements.append(
            QString::fromUtf8(Json::encodeList(std::vector{entry(n, now.addSeconds(-n), "",
                                                                 QStringLiteral("%1.wav").arg(n))}))
                .chopped(1)
                .mid(1));
    // The oldest fails to decode; its recording is there.
    elements.append(
        QStringLiteral(
            R"({"id":"00000000-0000-0000-0000-000000000060","createdAt":%1,"text":"","source":"A",)"
            R"("polished":true,"recordingFileName":"60.wav","dictationSettings":{"style":"?"}})")
            .arg(now.addSeconds(-60).seconds, 0, 'f', 0));
    storeJson(AppDataStore::historyKey, ("[" + elements.join(',') + "]").toUtf8().constData());
    recordings.prepare(idNumber(60));
    const QString oldest = recordings.directoryURL() + QStringLiteral("/60.wav");
    ASSERT_TRUE(FileChecks::writeFile(oldest, "x"));
    // The entry with the undecodable style is still listed, since it names a recording. The
    // history is therefore full, and the next add has to push one out.
    ASSERT_EQ(store.history().size(), 60u);

    // The unreadable list cannot be kept aside, so it stays, and so does the recording it names.
    defaults->setWritesFail(true);
    store.addHistory(entry(61, now, "", "61.wav"));
    defaults->setWritesFail(false);
    EXPECT_TRUE(QFileInfo::exists(oldest));
    EXPECT_TRUE(backups(AppDataStore::historyKey).isEmpty());

    // With writes working, the old list is first kept aside and then replaced. Only now may entry
    // 60, the oldest of 61 waiting ones, go with its recording.
    store.addHistory(entry(61, now, "", "61.wav"));
    EXPECT_EQ(backups(AppDataStore::historyKey).size(), 1);
    EXPECT_FALSE(numbers(store.history()).contains(60));
    EXPECT_FALSE(QFileInfo::exists(oldest));
}

// Works without the fixture because it needs defaults backed by files: opening the same folder
// twice stands for two launches.
TEST(UnreadableHistory, KeepsItsWaitingRecordingsAcrossALaunch)
{
    QTemporaryDir folder;
    const PendingRecordingStore recordings(folder.filePath("Pending Dictations"));
    const Timestamp now{800000000};
    const Clock clock = [&] { return now; };
    const QString pending = recordings.directoryURL() + QLatin1Char('/');
    recordings.prepare(idNumber(1));
    for (const char* name : {"1.wav", "2.wav"})
        ASSERT_TRUE(FileChecks::writeFile(pending + QLatin1String(name), "x"));

    // A newer version's style in the second entry fails the whole list; the first is readable.
    const QByteArray unreadable =
        R"([{"id":"00000000-0000-0000-0000-000000000001","createdAt":799999000,"text":"",)"
        R"("source":"Editor","polished":true,"recordingFileName":"1.wav"},)"
        R"({"id":"00000000-0000-0000-0000-000000000002","createdAt":799999500,"text":"",)"
        R"("source":"Mail","polished":true,"recordingFileName":"2.wav",)"
        R"("transcriptionError":"Offline","dictationSettings":{"style":"shouty"}},)"
        R"({"id":"00000000-0000-0000-0000-000000000003","createdAt":799999600,"text":"done",)"
        R"("source":"Editor","polished":true}])";
    // What is recovered keeps the source and the error but not the settings, whose style could not
    // be read. Entry 3 is not expected, as it has no recording waiting.
    auto expected = entry(2, Timestamp{799999500}, "", "2.wav");
    expected.source = "Mail";
    expected.transcriptionError = "Offline";
    const std::vector waiting{expected, entry(1, Timestamp{799999000}, "", "1.wav")};
    {
        // The inner scope closes these defaults before the folder is opened again, so the later
        // read depends on what reached the disk.
        auto defaults = Defaults::open(folder.path(), "ondrel");
        ASSERT_TRUE(defaults->setData(AppDataStore::historyKey, unreadable));
        const AppDataStore store(*defaults, recordings, clock);
        EXPECT_EQ(store.history(), waiting);

        // This write turns the value into a readable list. It must carry over both recovered
        // entries, or their recordings would be left with no entry naming them.
        store.addHistory(entry(4, now));
        EXPECT_EQ(store.history(), (std::vector{entry(4, now), waiting[0], waiting[1]}));
        EXPECT_EQ(defaults->keys(), QStringList{AppDataStore::historyKey});
    }
    // The unreadable list is kept in a file of its own.
    const auto aside = QDir(folder.path()).entryList({"ondrel.transcriptHistory.unreadable.*"});
    ASSERT_EQ(aside.size(), 1);
    // Cutting the last five characters off the file name gives the name to open it by; the
    // original bytes are under the key "value".
    EXPECT_EQ(Defaults::open(folder.path(), aside[0].chopped(5))->data("value"), unreadable);

    // The next launch still lists both as waiting, with their recordings.
    auto defaults = Defaults::open(folder.path(), "ondrel");
    const AppDataStore store(*defaults, recordings, clock);
    EXPECT_EQ(store.history(), (std::vector{entry(4, now), waiting[0], waiting[1]}));
    EXPECT_TRUE(recordings.url("1.wav"));
    EXPECT_TRUE(recordings.url("2.wav"));
}

// A waiting element of an unreadable history that has lost its id and time is the same entry at
// every read, so that replacing it by its id does not leave a second entry naming its recording.
TEST_F(History, AWaitingEntryWithoutItsIdKeepsOneIdentity)
{
    recordings.prepare(idNumber(7));
    // Recordings are named by their dictation's id; a name of another form still gives one id.
    const std::pair<QString, std::optional<QUuid>> names[] = {
        {Json::uuidText(idNumber(7)) + QStringLiteral(".wav"), idNumber(7)},
        {QStringLiteral("older recording.m4a"), std::nullopt},
    };
    for (const auto& [name, id] : names) {
        SCOPED_TRACE(name.toStdString());
        storeJson(AppDataStore::historyKey,
                  QStringLiteral(R"([{"recordingFileName":"%1","text":"","source":"Mail"}])")
                      .arg(name)
                      .toUtf8()
                      .constData());
        const QString path = recordings.directoryURL() + QLatin1Char('/') + name;
        ASSERT_TRUE(FileChecks::writeFile(path, "x"));

        const auto first = store.history();
        ASSERT_EQ(first.size(), 1u);
        // An id or time made up at the moment of reading would differ after these five seconds,
        // and the comparison of whole entries would fail.
        now = now.addSeconds(5);
        EXPECT_EQ(store.history(), first);
        if (id) {
            EXPECT_EQ(first[0].id, *id);
        }

        // Finishes the dictation as the program would: same id, text filled in, recording
        // released. The single entry left shows that the replacement matched the recovered one.
        auto done = first[0];
        done.text = QStringLiteral("transcribed");
        done.recordingFileName.reset();
        store.addHistory(done);
        EXPECT_EQ(store.history(), std::vector{done});
        QFile::remove(path);
    }
}

// Dismissed suggestions and styles

TEST_F(History, DismissedSuggestionsAreKeysNewestLast)
{
    // Words are reduced to keys: "Kafka’s" and "kafka" both become kafka, and "?!" becomes the
    // empty key. A repeated key keeps its later place, so rust comes before kafka.
    store.dismissWordSuggestions({"Kafka’s", "Rust", "kafka", "?!"});
    EXPECT_EQ(defaults->stringArray(AppDataStore::dismissedKey),
              (QStringList{"rust", "kafka", ""}));

    QStringList many;
    for (int i = 0; i < 241; ++i)
        many.append(QStringLiteral("word%1").arg(i));
    // Three keys are stored already, so 241 more make 244. The limit of 240 drops the four oldest:
    // rust, kafka, the empty key and word0.
    store.dismissWordSuggestions(many);
    const auto keys = defaults->stringArray(AppDataStore::dismissedKey).value();
    EXPECT_EQ(keys.size(), 240);
    EXPECT_EQ(keys.first(), "word1");
    EXPECT_EQ(keys.last(), "word240");
}

TEST_F(History, StylesPerSurface)
{
    // No style means removing the entry for that surface. For one that was never set, this leaves
    // an empty map and no placeholder.
    store.setStyle(std::nullopt, WritingSurface::slack);
    EXPECT_EQ(defaults->stringMap(AppDataStore::surfaceStylesKey), Defaults::StringMap());

    store.setStyle(DictationStyle::casual, WritingSurface::slack);
    store.setStyle(DictationStyle::polished, WritingSurface::email);
    store.setStyle(std::nullopt, WritingSurface::slack);
    store.setStyle(std::nullopt, WritingSurface::ai);
    EXPECT_EQ(defaults->stringMap(AppDataStore::surfaceStylesKey),
              (Defaults::StringMap{{"email", "polished"}}));
}

TEST_F(History, PropertyListValuesOfAnotherShapeAreKeptAsideAndReplaced)
{
    // Both keys get a value of the wrong type: a string where a list belongs, and a list where a
    // map belongs. The next write starts from empty, so kafka is found in the backup and not in
    // the new list.
    ASSERT_TRUE(defaults->setString(AppDataStore::dismissedKey, "kafka"));
    ASSERT_TRUE(defaults->setStringArray(AppDataStore::surfaceStylesKey, {"email"}));

    store.dismissWordSuggestions({"Rust"});
    store.setStyle(DictationStyle::exact, WritingSurface::ai);
    EXPECT_EQ(defaults->stringArray(AppDataStore::dismissedKey), QStringList{"rust"});
    EXPECT_EQ(defaults->stringMap(AppDataStore::surfaceStylesKey),
              (Defaults::StringMap{{"ai", "exact"}}));
    ASSERT_EQ(backups(AppDataStore::dismissedKey).size(), 1);
    EXPECT_EQ(backup(backups(AppDataStore::dismissedKey)[0]),
              Defaults::Value(QStringLiteral("kafka")));
    ASSERT_EQ(backups(AppDataStore::surfaceStylesKey).size(), 1);
}

} // namespace
