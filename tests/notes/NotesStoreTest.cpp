/*
 * Drives the notes store against real folders and checks what it returns as well as names, modes,
 * owners and bytes on disk. A note lives in a folder named by its id with its JSON in note.json,
 * and the tests reach behind the store to damage, link or give away those entries before calling
 * it again. Changes go through a read, a change and a write that raises the revision, while
 * creating writes the note as given. Later tests cover places other accounts own or may write to:
 * the store leaves them out, and its list names each with a command that some tests run through
 * bash before listing again. The last tests repeat moving and removing with names that are not
 * valid UTF-8.
 */
#include "notes/store/NotesStore.h"
#include "platform/JsonCoding.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "support/FileChecks.h"
#include "support/FileSizeLimit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <thread>

namespace {

// Tests mix calls to the store with direct access to the same paths through folderOf and fileOf,
// which work out a note's place independently of the store.
class NotesStoreTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    // Several levels below the temporary folder, none of which exist yet, so tests can see when
    // the store makes them. It has to stay between dir, which it uses, and store, which uses it.
    QString root = dir.filePath(QStringLiteral("data/Kelvane/Notes"));
    NotesStore store{root};

    // The note exists in memory only until a test creates it. Every call gives a new id, and the
    // fixed default time keeps results independent of the clock.
    static Note note(double createdAt = 1'700'000'000)
    {
        Note n;
        n.id = QUuid::createUuid();
        n.createdAt = Timestamp::fromUnixSeconds(createdAt);
        n.state = NoteState::ready;
        n.title = QStringLiteral("A note");
        return n;
    }

    // The id is written in upper case here, the form the store uses for folders it makes itself.
    QString folderOf(const Note& n) const { return root + u'/' + Json::uuidText(n.id); }
    QString fileOf(const Note& n) const { return folderOf(n) + QStringLiteral("/note.json"); }
};

// Reading an empty store and asking for free space must both work while the folder does not exist,
// and neither may make it as a side effect.
TEST_F(NotesStoreTest, NothingIsCreatedBeforeTheFirstNote)
{
    EXPECT_TRUE(store.loadAll().empty());
    const auto free = store.freeBytes();
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("data")));
    EXPECT_FALSE(store.capturesReview());
    EXPECT_TRUE(NotesStore::defaultRoot().endsWith(QStringLiteral("/Kelvane/Notes")));
}

// Folders are 0700 and the file 0600, so no other user can enter or read. Creating over an
// existing note must restore these modes, not inherit looser ones.
TEST_F(NotesStoreTest, CreateMakesPrivateFoldersAndFile)
{
    const Note n = note();
    store.create(n);
    EXPECT_EQ(FileChecks::modeOf(root), 0700);
    EXPECT_EQ(FileChecks::modeOf(folderOf(n)), 0700);
    EXPECT_EQ(FileChecks::modeOf(fileOf(n)), 0600);
    EXPECT_EQ(store.load(n.id), n);

    // Created again over a file someone made readable: replaced, and private again.
    ::chmod(QFile::encodeName(fileOf(n)).constData(), 0644);
    ::chmod(QFile::encodeName(folderOf(n)).constData(), 0755);
    Note again = n;
    again.title = QStringLiteral("Again");
    store.create(again);
    EXPECT_EQ(FileChecks::modeOf(fileOf(n)), 0600);
    EXPECT_EQ(FileChecks::modeOf(folderOf(n)), 0700);
    EXPECT_EQ(store.load(n.id)->title, QStringLiteral("Again"));
}

TEST_F(NotesStoreTest, CreateReportsAFolderThatCannotBeMade)
{
    // The parent is made but a plain file takes the notes folder's own name, so making the folder
    // has to fail and be reported by an exception.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("data/Kelvane")));
    ASSERT_TRUE(FileChecks::writeFile(root, "a file where the folder goes"));
    EXPECT_THROW(store.create(note()), FileError);
}

TEST_F(NotesStoreTest, NotesThatDoNotReadAreInvisible)
{
    const Note good = note();
    store.create(good);
    const Note other = note();
    store.create(other);
    // A file that names another note, and a damaged one.
    const Note mismatched = note();
    ASSERT_TRUE(QDir().mkpath(folderOf(mismatched)));
    // The copy is a valid note, but the id inside is the other note's and not the folder's.
    // Loading it would show one note under two ids.
    QFile::copy(fileOf(other), fileOf(mismatched));
    const Note damaged = note();
    ASSERT_TRUE(QDir().mkpath(folderOf(damaged)));
    ASSERT_TRUE(FileChecks::writeFile(fileOf(damaged), "{"));
    // Entries that are no notes.
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/not-a-uuid")));
    ASSERT_TRUE(FileChecks::writeFile(root + QStringLiteral("/.DS_Store"), "x"));
    // A folder with a proper id for its name but no note.json in it.
    ASSERT_TRUE(QDir().mkpath(root + u'/' + Json::uuidText(QUuid::createUuid())));

    EXPECT_FALSE(store.load(mismatched.id));
    EXPECT_FALSE(store.load(damaged.id));
    bool called = false;
    // A note that does not read must not reach the change function either: saving after it would
    // overwrite the damaged file, and whatever could still be rescued from it.
    EXPECT_FALSE(store.update(damaged.id, [&](Note&) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_EQ(FileChecks::contents(fileOf(damaged)), "{");
    // Just good and other; the five other entries are passed over without failing the whole list.
    EXPECT_EQ(store.loadAll().size(), 2u);
}

// The store must find a folder whose id is spelled in lower case and write back into it. Writing
// to the upper-case path instead would leave two folders for one note.
TEST_F(NotesStoreTest, AFolderInLowerCaseMatchesItsNote)
{
    const Note n = note();
    const QString lower = root + u'/' + Json::uuidText(n.id).toLower();
    ASSERT_TRUE(QDir().mkpath(lower));
    ASSERT_TRUE(FileChecks::writeFile(lower + QStringLiteral("/note.json"), n.encoded()));
    const auto all = store.loadAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, n.id);
    const auto updated = store.update(n.id, [](Note& x) { x.title = QStringLiteral("Found"); });
    ASSERT_TRUE(updated);
    EXPECT_EQ(Note::decode(FileChecks::contents(lower + QStringLiteral("/note.json"))), updated);
    EXPECT_FALSE(QFileInfo::exists(folderOf(n)));
}

TEST_F(NotesStoreTest, LoadAllIsNewestFirst)
{
    // Created in the order 1'000, 3'000, 2'000, so neither the order of creation nor its reverse
    // can pass for newest first.
    const Note old = note(1'000);
    const Note recent = note(3'000);
    const Note middle = note(2'000);
    for (const Note& n : {old, recent, middle}) {
        store.create(n);
    }
    std::vector<QUuid> ids;
    for (const Note& n : store.loadAll()) {
        ids.push_back(n.id);
    }
    EXPECT_EQ(ids, (std::vector<QUuid>{recent.id, middle.id, old.id}));
}

// Each update counts, even one that changes nothing: 4 as created, then 5, then 6. A change to an
// id that has no note is not called at all.
TEST_F(NotesStoreTest, UpdateRaisesTheRevisionOnce)
{
    Note n = note();
    n.revision = 4;
    store.create(n);
    EXPECT_EQ(store.load(n.id)->revision, 4); // create writes it as it is
    const auto unchanged = store.update(n.id, [](Note&) {});
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->revision, 5);
    const auto renamed = store.update(n.id, [](Note& x) { x.title = QStringLiteral("Renamed"); });
    EXPECT_EQ(renamed->revision, 6);
    EXPECT_EQ(store.load(n.id), renamed);

    bool called = false;
    EXPECT_FALSE(store.update(QUuid::createUuid(), [&](Note&) { called = true; }));
    EXPECT_FALSE(called);
}

// A note file may hold any number as its revision; a change saved after it must never read as
// older than the note it changed, or the window keeps the old note.
TEST_F(NotesStoreTest, AChangeToANoteAtTheLargestRevisionStillReadsAsNewer)
{
    // Both ways of changing a stored note are put through the same checks, since each works out
    // the next revision.
    const std::vector<std::pair<const char*, std::function<std::optional<Note>(const QUuid&)>>>
        changes{
            {"update",
             [&](const QUuid& id) { return store.update(id, [](Note& x) { x.title = "B"; }); }},
            {"merge",
             [&](const QUuid& id) {
                 // Merge passes an optional because the note may not exist; here it was just
                 // created, so it can be used directly.
                 return store.merge(id, [](std::optional<Note> x) {
                     x->title = "B";
                     return x;
                 });
             }},
        };
    for (const auto& [name, change] : changes) {
        // The two ends that need care: adding one to the largest value would overflow, and a
        // negative one has to be read as at least 0.
        for (const qint64 stored : {std::numeric_limits<qint64>::max(), qint64(-7)}) {
            Note n = note();
            n.revision = stored;
            store.create(n);
            // The revision as the store reads it, not as the file was given it. With the largest
            // value stored it must read lower than that, or no later revision could be greater.
            const qint64 held = store.load(n.id)->revision;
            const auto saved = change(n.id);
            ASSERT_TRUE(saved) << name;
            EXPECT_GE(held, 0) << name;
            EXPECT_GT(saved->revision, held) << name << " from " << stored;
            EXPECT_GE(store.load(n.id)->revision, held) << name << " from " << stored;
            // The window holds the note the change returned: what it reads next is not older.
            EXPECT_GE(store.load(n.id)->revision, saved->revision) << name << " from " << stored;
            // A second change starts from a revision the store itself wrote, so it shows that the
            // order still holds once the first one has been saved.
            const auto again = change(n.id);
            EXPECT_GE(again->revision, saved->revision) << name << " from " << stored;
            EXPECT_GE(store.load(n.id)->revision, again->revision) << name << " from " << stored;
        }
    }
}

TEST_F(NotesStoreTest, AFailedWriteLeavesTheNoteFileAsItWas)
{
    const Note n = note();
    store.create(n);
    const QByteArray before = FileChecks::contents(fileOf(n));
    {
        // The encoded note is longer than 64 bytes, so its write fails part way. The block ends
        // the limit before the checks below.
        const FileSizeLimit limit(64);
        EXPECT_FALSE(store.update(n.id, [](Note& x) { x.title = QStringLiteral("Lost"); }));
        EXPECT_FALSE(store.removeAudio(n.id));
    }
    EXPECT_EQ(FileChecks::contents(fileOf(n)), before);
    // Hidden files are listed too, so a half-written temporary file left in the folder would show.
    EXPECT_EQ(QDir(folderOf(n)).entryList(QDir::Files | QDir::Hidden), QStringList{"note.json"});
}

// Everything but note.json has to go, hidden files and nested folders included, not just the files
// whose names look like audio. What was said stays: the turns and each section's transcript are
// kept, while the timed words are dropped.
TEST_F(NotesStoreTest, RemoveAudioKeepsOnlyTheText)
{
    Note n = note();
    n.audioFile = QStringLiteral("audio.m4a");
    n.sections = {
        {0, 0, 30'000, true, true, QStringLiteral("said"), {{QStringLiteral("said"), 0, 1}}}};
    n.turns = {{QStringLiteral("you"), 0, 1, QStringLiteral("said")}};
    store.create(n);
    for (const char* name : {"audio.m4a", "part-0.wav", "part-0.env", ".hidden"}) {
        ASSERT_TRUE(FileChecks::writeFile(folderOf(n) + u'/' + QLatin1String(name), "x"));
    }
    ASSERT_TRUE(QDir().mkpath(folderOf(n) + QStringLiteral("/export/inner")));

    const auto removed = store.removeAudio(n.id);
    ASSERT_TRUE(removed);
    EXPECT_EQ(QDir(folderOf(n)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"note.json"});
    EXPECT_TRUE(removed->audioRemoved);
    // The audio is gone, so the turns can no longer be worked out again from it and are marked as
    // final.
    EXPECT_TRUE(removed->turnsFinal);
    EXPECT_FALSE(removed->audioFile);
    EXPECT_TRUE(removed->sections[0].words.empty());
    EXPECT_EQ(removed->sections[0].transcript, QStringLiteral("said"));
    EXPECT_EQ(removed->turns, n.turns);
    // Clearing the fields and marking the audio as removed is one change to the note.
    EXPECT_EQ(removed->revision, n.revision + 1);
    EXPECT_EQ(store.load(n.id), removed);
}

// The name comes from the note's file, so it may hold anything. It is accepted only if it names a
// regular file of the user's directly in the note's folder: no path, no folder, no link, no file
// of another account.
TEST_F(NotesStoreTest, PlaybackTakesOnlyAPlainNameOfAFileInTheNotesFolder)
{
    Note n = note();
    store.create(n);
    ASSERT_TRUE(FileChecks::writeFile(folderOf(n) + QStringLiteral("/audio.m4a"), "x"));
    ASSERT_TRUE(FileChecks::writeFile(root + QStringLiteral("/outside.m4a"), "x"));
    ASSERT_TRUE(QDir().mkpath(folderOf(n) + QStringLiteral("/folder")));
    ASSERT_EQ(::symlink("../outside.m4a", QFile::encodeName(folderOf(n) + "/link.m4a").constData()),
              0);
    const QString theirs = folderOf(n) + QStringLiteral("/theirs.m4a");
    ASSERT_TRUE(FileChecks::writeFile(theirs, "x"));
    // Changing the owner works only with enough privileges. Otherwise the file stays the user's
    // and is playable, so the expected result below depends on this.
    const bool otherAccount = ::chown(QFile::encodeName(theirs).constData(), 65534, 65534) == 0;

    const std::pair<std::optional<QString>, bool> cases[] = {
        {QStringLiteral("audio.m4a"), true},
        {std::nullopt, false},
        {QString(), false},
        {QStringLiteral("."), false},
        {QStringLiteral(".."), false},
        {QStringLiteral("../outside.m4a"), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("missing.m4a"), false},
        {QStringLiteral("folder"), false},
        {QStringLiteral("link.m4a"), false},
        {QStringLiteral("theirs.m4a"), !otherAccount}};
    for (const auto& [name, playable] : cases) {
        // Only the note in memory changes; the store answers for the note it is handed, without a
        // save in between.
        n.audioFile = name;
        const auto url = store.playbackURL(n);
        EXPECT_EQ(bool(url), playable) << name.value_or("<none>").toStdString();
        // theirs.m4a has a path of its own and is playable where its owner could not be changed,
        // so it is left out of this comparison.
        if (url && name != QStringLiteral("theirs.m4a")) {
            EXPECT_EQ(*url, folderOf(n) + QStringLiteral("/audio.m4a"));
        }
    }
    n.audioFile = QStringLiteral("audio.m4a");
    // The file is still on disk, but a note marked as having no audio offers none.
    n.audioRemoved = true;
    EXPECT_FALSE(store.playbackURL(n));
}

// The id is given in lower case and comes out in upper case, and the section index is written
// without padding: part-12, part-0.
TEST_F(NotesStoreTest, SectionFileNames)
{
    const QUuid id = QUuid::fromString(QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
    EXPECT_EQ(store.sectionAudioURL(id, 12),
              root + QStringLiteral("/6F9619FF-8B86-D011-B42D-00C04FC964FF/part-12.wav"));
    EXPECT_EQ(store.sectionEnvelopeURL(id, 0),
              root + QStringLiteral("/6F9619FF-8B86-D011-B42D-00C04FC964FF/part-0.env"));
}

TEST_F(NotesStoreTest, OnlyAStoreWithTheHookHandsWrittenNotesToTheReviewArchive)
{
    std::vector<std::pair<qint64, QString>> captured;
    // The hook gets the note as written, with its new revision, and the note's folder. No shared
    // lock is passed, as this test uses a single thread.
    NotesStore reviewed(root, nullptr, [&](const Note& n, const QString& folder) {
        captured.emplace_back(n.revision, folder);
    });
    EXPECT_TRUE(reviewed.capturesReview());
    const Note n = note();
    reviewed.create(n);
    reviewed.update(n.id, [](Note&) {});
    store.update(n.id, [](Note&) {});
    reviewed.removeAudio(n.id);
    // Revision 2 is absent because it was written through the store that has no hook: create gives
    // 0, the first update 1, the plain store's update 2 and the removal 3.
    EXPECT_EQ(captured, (std::vector<std::pair<qint64, QString>>{
                            {0, folderOf(n)}, {1, folderOf(n)}, {3, folderOf(n)}}));
    {
        const FileSizeLimit limit(64);
        reviewed.update(n.id, [](Note&) {});
    }
    EXPECT_EQ(captured.size(), 3u); // not after a failed write
}

// An update reads, changes and writes the file, so two at once could both start from the same note
// and one would be lost. The shared mutex makes them take turns across store objects.
TEST_F(NotesStoreTest, StoresSharingTheFoldersLockLoseNoChange)
{
    auto lock = std::make_shared<std::mutex>();
    NotesStore first(root, lock);
    NotesStore second(root, lock);
    const Note n = note();
    first.create(n);
    constexpr int perThread = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Threads 1 and 3 use the first store, 0 and 2 the second, so there is contention both
        // within one store and between the two.
        NotesStore& s = t % 2 ? first : second;
        threads.emplace_back([&s, &n, t] {
            for (int i = 0; i < perThread; ++i) {
                s.update(n.id,
                         [t](Note& x) { x.dismissedNameSuggestions.append(QString::number(t)); });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto final = first.load(n.id);
    // The note starts at revision 0, so four threads with 40 updates each give 160. A lost change
    // would show as a lower revision or a shorter list.
    EXPECT_EQ(final->revision, 4 * perThread);
    EXPECT_EQ(final->dismissedNameSuggestions.size(), 4 * perThread);
}

TEST_F(NotesStoreTest, DeleteRemovesTheWholeFolder)
{
    const Note n = note();
    store.create(n);
    ASSERT_TRUE(FileChecks::writeFile(folderOf(n) + QStringLiteral("/part-0.wav"), "x"));
    store.deleteNote(n.id);
    // Deleting an id that has no folder is harmless and leaves the notes folder in place.
    store.deleteNote(QUuid::createUuid());
    EXPECT_FALSE(QFileInfo::exists(folderOf(n)));
    EXPECT_TRUE(QFileInfo::exists(root));
}

TEST_F(NotesStoreTest, MoveTakesTheWholeFolderToTheNewId)
{
    Note n = note();
    n.audioFile = QStringLiteral("joined.m4a");
    store.create(n);
    ASSERT_TRUE(FileChecks::writeFile(folderOf(n) + QStringLiteral("/joined.m4a"), "audio"));
    ASSERT_TRUE(FileChecks::writeFile(folderOf(n) + QStringLiteral("/part-0.wav"), "x"));
    const Note taken = note();
    store.create(taken);

    Note moved = n;
    moved.id = QUuid::createUuid();
    // A move is refused when the new id already has a note, and when the old one has none. Both
    // are tried first, so the successful move also shows that the refusals left the note whole.
    EXPECT_FALSE(store.moveNote(n.id, taken.id));
    EXPECT_FALSE(store.moveNote(QUuid::createUuid(), moved.id));
    ASSERT_TRUE(store.moveNote(n.id, moved.id));
    EXPECT_FALSE(store.load(n.id));
    EXPECT_FALSE(QFileInfo::exists(folderOf(n)));
    // The file inside now carries the new id, without which the note would not match its folder
    // and would not load. Nothing else differs, so a move does not raise the revision.
    EXPECT_EQ(store.load(moved.id), moved);
    EXPECT_TRUE(store.playbackURL(moved));
    EXPECT_TRUE(QFileInfo::exists(folderOf(moved) + QStringLiteral("/part-0.wav")));
    EXPECT_EQ(store.load(taken.id), taken);
}

// A note folder that is a link (left by whoever could once write there) is never followed by a
// removal: the folder it names keeps all it holds, whichever way the note goes. Delete and
// "Remove audio" leave the note as it was rather than say its files are gone; a note deleted
// elsewhere loses only its link.
TEST_F(NotesStoreTest, RemovingANoteNeverEmptiesTheFolderItsLinkNames)
{
    const QString outside = dir.filePath(QStringLiteral("Documents"));
    const struct
    {
        const char* why;
        std::function<bool(const Note&)> remove; // whether it says it removed anything
        bool linkStays;
    } removals[] = {
        {"delete",
         [&](const Note& n) {
             // Deleting returns nothing to report, so false stands in for it, which matches the
             // link staying.
             store.deleteNote(n.id);
             return false;
         },
         true},
        {"delete unless kept",
         [&](const Note& n) { return store.deleteUnless(n.id, [](auto&) { return false; }); },
         false},
        {"move", [&](const Note& n) { return store.moveNote(n.id, QUuid::createUuid()); }, true},
        {"remove audio", [&](const Note& n) { return store.removeAudio(n.id).has_value(); }, true},
    };
    for (const auto& c : removals) {
        Note n = note();
        n.audioFile = QStringLiteral("part-0.wav");
        store.create(n);
        ASSERT_TRUE(QDir().mkpath(outside + QStringLiteral("/sub")));
        // Moves the real note file out, then replaces the emptied folder with a link to where it
        // went, so the note still loads, but through the link.
        ASSERT_TRUE(QFile::rename(fileOf(n), outside + QStringLiteral("/note.json")));
        ASSERT_TRUE(FileChecks::writeFile(outside + QStringLiteral("/part-0.wav"), "x"));
        ASSERT_TRUE(FileChecks::writeFile(outside + QStringLiteral("/sub/kept.txt"), "x"));
        ASSERT_TRUE(QDir(folderOf(n)).removeRecursively());
        ASSERT_TRUE(QFile::link(outside, folderOf(n)));
        ASSERT_TRUE(store.load(n.id)) << c.why;
        EXPECT_TRUE(store.folderIsLink(n.id)) << c.why;
        EXPECT_EQ(c.remove(n), !c.linkStays) << c.why;
        for (const char* name : {"/note.json", "/part-0.wav", "/sub/kept.txt"})
            EXPECT_TRUE(QFileInfo::exists(outside + QLatin1String(name))) << c.why << name;
        EXPECT_EQ(QFileInfo(folderOf(n)).isSymLink(), c.linkStays) << c.why;
        if (c.linkStays) {
            EXPECT_EQ(store.load(n.id), n) << c.why;
        }
        // Removes the link alone, where it is still there, then the folder it named, so that the
        // next case starts with a fresh one.
        QFile::remove(folderOf(n));
        ASSERT_TRUE(QDir(outside).removeRecursively());
    }
}

// Another account's note folder, or a note file of theirs in the user's folder, is not the user's
// note: it is skipped and named, never loaded, changed or removed, whichever way the user goes.
TEST_F(NotesStoreTest, AnotherAccountsNoteFolderIsSkippedAndNamed)
{
    // One note will lose its whole folder to another account, one only its file; the third stays
    // untouched and must still be listed alongside them.
    const Note theirs = note();
    const Note planted = note();
    const Note mine = note();
    for (const Note* n : {&theirs, &planted, &mine})
        store.create(*n);
    const uid_t nobody = 65534;
    ASSERT_EQ(::chown(QFile::encodeName(folderOf(theirs)).constData(), nobody, nobody), 0);
    ASSERT_EQ(::chown(QFile::encodeName(fileOf(planted)).constData(), nobody, nobody), 0);
    const QByteArray theirFile = FileChecks::contents(fileOf(theirs));

    // Static because the message handler is a plain function pointer, so its lambda cannot capture
    // a local.
    static QStringList warned;
    warned.clear();
    const QtMessageHandler before =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
            warned.append(message);
        });
    const NotesStore::Listing listing = store.list();
    // Put back before the first check, so that a failing assertion cannot leave the handler in
    // place for later tests.
    qInstallMessageHandler(before);
    const std::vector<Note>& all = listing.notes;
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.front().id, mine.id);
    // What the list says of them.
    const auto place = [](const QString& path) {
        return PrivateFiles::RefusedPlace{
            QFile::encodeName(path), QStringLiteral("it belongs to nobody"),
            PrivateFiles::Mend::renameAside, QStringLiteral("nobody")};
    };
    std::vector<PrivateFiles::RefusedPlace> named = listing.leftOut.places.places;
    // Ids are random and the order of the refused places is not part of what is checked, so both
    // sides are sorted by path.
    std::sort(named.begin(), named.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    // The place named is the one that was refused: the folder for the first note, but the file
    // inside for the second, whose folder is still the user's.
    std::vector<PrivateFiles::RefusedPlace> expected{place(folderOf(theirs)),
                                                     place(fileOf(planted))};
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    EXPECT_EQ(listing.leftOut.notes, 2);
    EXPECT_EQ(named, expected);
    EXPECT_TRUE(warned.contains(
        QStringLiteral(
            "skipped the note folder “%1”: it belongs to nobody. Rename it out of the way (mv -T "
            "%1 %1.nobody); as it belongs to nobody, the administrator may have to remove it.")
            .arg(folderOf(theirs))))
        << warned.join(u'\n').toStdString();

    for (const Note* n : {&theirs, &planted}) {
        EXPECT_FALSE(store.load(n->id));
        EXPECT_FALSE(store.removeAudio(n->id));
        // The answer false asks for the deletion, so it is the ownership that stops it.
        EXPECT_FALSE(store.deleteUnless(n->id, [](const Note&) { return false; }));
        EXPECT_FALSE(store.moveNote(n->id, QUuid::createUuid()));
        EXPECT_FALSE(store.update(n->id, [](Note& changed) { changed.title = "changed"; }));
        store.deleteNote(n->id);
        EXPECT_TRUE(QFileInfo::exists(fileOf(*n)));
    }
    EXPECT_EQ(FileChecks::contents(fileOf(theirs)), theirFile);
    // Creating is refused with an exception, not a silent skip, since the caller would otherwise
    // believe the note was saved.
    EXPECT_THROW(store.create(theirs), FileError);
    EXPECT_EQ(FileChecks::contents(fileOf(theirs)), theirFile);
}

// A note folder another group may change is left out and named with the command that mends it,
// wherever it is: inside the user's notes folder, which no one else may enter, a member who opened
// it while the way was open keeps it open and renames the note through that. Where the way to the
// notes is open to another group, every note is left out and the one place is named. Each command,
// run as shown, mends its place, and then every note is listed.
TEST_F(NotesStoreTest, ANoteFolderOthersMayChangeIsLeftOutWhereverItIs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const Note n = note();
    store.create(n);
    const Note other = note(1'700'000'100);
    store.create(other);
    const QByteArray folder = QFile::encodeName(folderOf(n));
    // An owner of -1 leaves the owner as it is, so the folder stays the user's and only its group
    // changes. The trouble is then group write access, not ownership.
    ASSERT_EQ(::chown(folder.constData(), uid_t(-1), 65534), 0);
    ASSERT_EQ(::chmod(folder.constData(), 0775), 0);
    // The folders above are closed to writing by others, so the notes folder and the one note
    // folder are the only places left to be named.
    for (const QString& open : {dir.path(), dir.filePath("data"), dir.filePath("data/Kelvane")})
        ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0755), 0);
    ASSERT_EQ(::chown(QFile::encodeName(root).constData(), uid_t(-1), 65534), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0775), 0);
    // Opened while the way is still open, so that later renames go through the folder already held
    // and not through its path.
    FileChecks::HeldFolder held(folder);
    ASSERT_TRUE(held.held());
    const auto runCommand = [](const NotesStore::Listing& listing) {
        return FileChecks::runByBash(
            FileChecks::commandIn(listing.leftOut.places.render(), "chmod go-w "));
    };

    NotesStore::Listing listing = store.list();
    EXPECT_TRUE(listing.notes.empty());
    // Both notes count as left out, although one has nothing wrong of its own: whoever can write
    // to the notes folder can swap any folder in it. Only that shared cause is named, not each
    // note.
    EXPECT_EQ(listing.leftOut.notes, 2);
    EXPECT_EQ(listing.leftOut.places.places,
              (std::vector<PrivateFiles::RefusedPlace>{
                  {QFile::encodeName(root),
                   QStringLiteral("the group “nogroup” may write to it (mode 0775)"),
                   PrivateFiles::Mend::takeWriteAway,
                   {}}}));
    // Takes the command out of the very text shown to the user and runs it. Taking write access
    // from group and others turns 0775 into 0755.
    ASSERT_EQ(runCommand(listing), 0);
    EXPECT_EQ(FileChecks::modeOf(root), 0755);

    // The user closes the notes folder too: the member keeps what it opened before.
    ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0700), 0);
    // A new open by path fails now, yet renames through the held folder still work. This is why a
    // closed notes folder does not make an open note folder inside it acceptable.
    EXPECT_EQ(held.openByPath(), EACCES);
    EXPECT_EQ(held.rename("note.json", "note.moved"), 0);
    // Renamed back, so that the list below leaves the note out for its folder's mode and not for
    // want of a note.json.
    EXPECT_EQ(held.rename("note.moved", "note.json"), 0);
    const std::vector<PrivateFiles::RefusedPlace> openNote{
        {folder,
         QStringLiteral("the group “nogroup” may write to it (mode 0775)"),
         PrivateFiles::Mend::takeWriteAway,
         {}}};
    listing = store.list();
    ASSERT_EQ(listing.notes.size(), 1u);
    EXPECT_EQ(listing.notes.front().id, other.id);
    EXPECT_EQ(listing.leftOut.notes, 1);
    EXPECT_EQ(listing.leftOut.places.places, openNote);

    ASSERT_EQ(runCommand(listing), 0);
    // With group write access gone, the folder held since before is of no more use for renaming,
    // and both notes can be listed.
    EXPECT_EQ(held.rename("note.json", "note.moved"), EACCES);
    listing = store.list();
    EXPECT_EQ(listing.notes.size(), 2u);
    EXPECT_EQ(listing.leftOut, NotesStore::LeftOut{});
}

// The user's own link in place of a note's folder or file, to what another account owns: the list
// names the link, and removing it is the command, never what it names, whether that is refused
// itself or on its way. Run as shown, it leaves the list with nothing left out.
TEST_F(NotesStoreTest, TheUsersLinkToAnotherAccountsNoteIsNamedWithItsRemoval)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    QTemporaryDir elsewhere;
    const QString theirs = elsewhere.filePath("theirs");
    const QString away = elsewhere.filePath("away");
    ASSERT_TRUE(QDir().mkpath(theirs));
    ASSERT_TRUE(QDir().mkpath(away + "/inner"));
    // Changes the owner of the entry itself, without following it if it is a link.
    const auto give = [](const QString& path) {
        return ::lchown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
    };
    // Three ways a link can lead to what another account controls: a folder they own, a folder of
    // the user's inside one they own, and a single note file they own. The fourth note has no
    // link.
    const Note direct = note();
    const Note onItsWay = note();
    const Note file = note();
    const Note mine = note();
    for (const Note* n : {&direct, &onItsWay, &file, &mine})
        store.create(*n);
    // A note folder moved out to another account's folder, or into one inside a folder of theirs.
    ASSERT_TRUE(QDir().rename(folderOf(direct), theirs + "/nob"));
    ASSERT_TRUE(give(theirs + "/nob"));
    ASSERT_TRUE(QFile::link(theirs + "/nob", folderOf(direct)));
    ASSERT_TRUE(QDir().rename(folderOf(onItsWay), away + "/inner/note"));
    // Only the outer folder is given away. The note's folder stays the user's, but the owner of
    // the outer one could put something else in its place.
    ASSERT_TRUE(give(away));
    ASSERT_TRUE(QFile::link(away + "/inner/note", folderOf(onItsWay)));
    ASSERT_TRUE(QFile::rename(fileOf(file), theirs + "/note.json"));
    ASSERT_TRUE(give(theirs + "/note.json"));
    ASSERT_TRUE(QFile::link(theirs + "/note.json", fileOf(file)));

    // The first path is the link, which the removal acts on; the target is recorded apart from it.
    const auto link = [](const QString& path, const QString& target, const QString& who) {
        return PrivateFiles::RefusedPlace{QFile::encodeName(path), who,
                                          PrivateFiles::Mend::removeLinkAlone,
                                          QStringLiteral("nobody"), QFile::encodeName(target)};
    };
    std::vector<PrivateFiles::RefusedPlace> expected{
        link(folderOf(direct), theirs + "/nob", QStringLiteral("it belongs to nobody")),
        link(folderOf(onItsWay), away + "/inner/note",
             QStringLiteral("another user could change “%1” on its way: it belongs to nobody")
                 .arg(away)),
        link(fileOf(file), theirs + "/note.json", QStringLiteral("it belongs to nobody")),
    };
    const auto byPath = [](const auto& a, const auto& b) { return a.path < b.path; };
    std::sort(expected.begin(), expected.end(), byPath);
    NotesStore::Listing listing = store.list();
    ASSERT_EQ(listing.notes.size(), 1u);
    EXPECT_EQ(listing.notes.front().id, mine.id);
    EXPECT_EQ(listing.leftOut.notes, 3);
    std::vector<PrivateFiles::RefusedPlace> named = listing.leftOut.places.places;
    std::sort(named.begin(), named.end(), byPath);
    EXPECT_EQ(named, expected);
    const QString said = listing.leftOut.places.render();
    // Three links are named in one command. The links are the user's own, so no administrator is
    // needed, even though their targets belong to someone else.
    EXPECT_TRUE(said.contains(QStringLiteral("Remove the links (rm "))) << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("administrator"))) << said.toStdString();

    ASSERT_EQ(FileChecks::runByBash(FileChecks::commandIn(said, "rm ")), 0);
    // The notes whose links were removed have nothing left in the list to refuse, so they are
    // neither shown nor counted as left out.
    listing = store.list();
    EXPECT_EQ(listing.notes.size(), 1u);
    EXPECT_EQ(listing.leftOut, NotesStore::LeftOut{});
    // Removing the links must leave all three targets where they are, the note files moved out
    // earlier included.
    for (const QString& left :
         {theirs + "/nob/note.json", away + "/inner/note/note.json", theirs + "/note.json"})
        EXPECT_TRUE(QFileInfo::exists(left)) << left.toStdString();
}

} // namespace

// Under a data folder named by bytes that are no UTF-8, a note is listed, moved, emptied of its
// audio and deleted in that very folder; no twin named by a replacement character appears.
TEST_F(NotesStoreTest, ANotesFolderNamedByBytesThatAreNoTextIsTheOneUsed)
{
    // A lone E9 byte followed by a slash is not valid UTF-8, so the path cannot go through an
    // ordinary text conversion and come back the same.
    const QByteArray cafe = QFile::encodeName(dir.path()) + "/caf\xE9";
    const QString bytesRoot = PathBytes::decode(cafe + "/Kelvane/Notes");
    NotesStore there(bytesRoot);
    Note n = note();
    n.audioFile = QStringLiteral("joined.m4a");
    there.create(n);
    const QString folder = bytesRoot + u'/' + Json::uuidText(n.id);
    ASSERT_EQ(PathBytes::names(folder), QStringList{"note.json"});
    for (const char* name : {"joined.m4a", "part-0.wav"}) {
        // The path is turned back into its bytes and opened by the system call directly, so the
        // file lands in the folder with exactly those bytes.
        const int fd = ::open(PathBytes::encode(folder + u'/' + QLatin1String(name)).constData(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    const NotesStore::Listing listing = there.list();
    ASSERT_EQ(listing.notes.size(), 1u);
    EXPECT_EQ(listing.notes[0].id, n.id);
    EXPECT_TRUE(there.hasAudio(n));

    Note moved = n;
    moved.id = QUuid::createUuid();
    ASSERT_TRUE(there.moveNote(n.id, moved.id));
    const QString movedFolder = bytesRoot + u'/' + Json::uuidText(moved.id);
    EXPECT_FALSE(PathBytes::exists(folder));
    // The audio files come along under their own names, and none of them stays behind, as the old
    // folder no longer exists.
    EXPECT_EQ(PathBytes::names(movedFolder),
              (QStringList{"joined.m4a", "note.json", "part-0.wav"}));
    ASSERT_TRUE(there.removeAudio(moved.id));
    EXPECT_EQ(PathBytes::names(movedFolder), QStringList{"note.json"});
    there.deleteNote(moved.id);
    EXPECT_FALSE(PathBytes::exists(movedFolder));

    // EF BF BD is the UTF-8 form of U+FFFD, which a lossy conversion puts in place of a byte it
    // cannot read. A folder of this name would mean some step had used the converted path.
    EXPECT_FALSE(
        PathBytes::exists(PathBytes::decode(QFile::encodeName(dir.path()) + "/caf\xEF\xBF\xBD")));
    // What Qt cannot name is removed by its bytes.
    EXPECT_TRUE(PathBytes::removeAll(PathBytes::decode(cafe)));
}

// Entries of a note's folder named by bytes that are no UTF-8, or holding U+FEFF, are found by the
// audio's pattern, moved with the note as the very names, and removed with its audio or with it.
TEST_F(NotesStoreTest, EntriesNamedByBytesThatAreNoTextAreListedMovedAndRemoved)
{
    Note n = note();
    store.create(n);
    const QByteArray folder = PathBytes::encode(folderOf(n));
    // A folder with only note.json has no audio, so the true result further down comes from the
    // oddly named files.
    EXPECT_FALSE(store.hasAudio(n));
    // In turn: a lone E9 byte, a name that starts with U+FEFF, which is valid but easily dropped
    // as a byte order mark, and two bytes that cannot occur in UTF-8.
    const QByteArrayList files{"part-\xE9.wav", "\xEF\xBB\xBFpart-0.env", "take\xFF\xFE.m4a"};
    // Each file holds its own name as its contents, so after the move a file that ended up under
    // another's name would be noticed.
    for (const QByteArray& name : files)
        ASSERT_TRUE(FileChecks::writeFileAt(folder + '/' + name, name));
    // These three bytes would encode the surrogate U+DCE9, which UTF-8 does not allow. The file
    // inside has an odd name too, so moving and removing are also tried one level down.
    ASSERT_EQ(::mkdir((folder + "/cut\xED\xB3\xA9").constData(), 0700), 0);
    ASSERT_TRUE(FileChecks::writeFileAt(folder + "/cut\xED\xB3\xA9/0\xE9.wav", "piece"));
    EXPECT_TRUE(store.hasAudio(n));

    Note moved = n;
    moved.id = QUuid::createUuid();
    ASSERT_TRUE(store.moveNote(n.id, moved.id));
    const QByteArray movedFolder = PathBytes::encode(folderOf(moved));
    EXPECT_TRUE(FileChecks::namesIn(folder).isEmpty());
    // Listed in byte order, which is why the name that starts with EF comes last.
    EXPECT_EQ(FileChecks::namesIn(movedFolder),
              (QByteArrayList{"cut\xED\xB3\xA9", "note.json", "part-\xE9.wav", "take\xFF\xFE.m4a",
                              "\xEF\xBB\xBFpart-0.env"}));
    for (const QByteArray& name : files)
        EXPECT_EQ(FileChecks::contentsAt(movedFolder + '/' + name), name);
    EXPECT_EQ(FileChecks::contentsAt(movedFolder + "/cut\xED\xB3\xA9/0\xE9.wav"), "piece");
    EXPECT_EQ(store.load(moved.id), moved);

    ASSERT_TRUE(store.removeAudio(moved.id));
    EXPECT_EQ(FileChecks::namesIn(movedFolder), QByteArrayList{"note.json"});

    // The removal above emptied the folder, so the files are put back to give the deletion odd
    // names of its own to deal with.
    for (const QByteArray& name : files)
        ASSERT_TRUE(FileChecks::writeFileAt(movedFolder + '/' + name, name));
    store.deleteNote(moved.id);
    // Looked up both by raw bytes and by the decoded path, so nothing may remain under either
    // form.
    EXPECT_TRUE(FileChecks::namesIn(movedFolder).isEmpty());
    EXPECT_FALSE(PathBytes::exists(folderOf(moved)));
}
