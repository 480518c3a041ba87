/*
 * Exercises the settings store in its memory form and its file form: what it keeps, when it
 * writes, how it reports a failed write, and when it refuses to touch its file. The file tests
 * open a domain below a temporary folder, change it, wait for the background writer through
 * flush(), whenWritten() or destruction, then look at the folder or at a store opened anew. A
 * domain can be open only once at a time, so the first store must be destroyed before the second
 * is opened. Failures come from setWritesFail(), a folder in the file's place, a size limit or the
 * link() defined here.
 */
#include "platform/Defaults.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "support/FileSizeLimit.h"
#include "support/WriteLog.h"

#include "support/FileChecks.h"
#include "support/Wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

// Refuses hard links while set, as a file system without them does (vfat, exFAT, some network
// shares); this definition takes the place of the C library's in the test program.
std::atomic<bool> hardLinksRefused = false;
// EPERM is the error Linux gives for link() where the file system has no hard links, so callers
// take the same path as on such a disk. The flag is atomic because the store's writer may call
// this from its own thread.
extern "C" int link(const char* from, const char* to) noexcept
{
    if (hardLinksRefused) {
        errno = EPERM;
        return -1;
    }
    // linkat() with both paths relative to the working directory and no flags does what link()
    // does; calling link() here would only call this function again.
    return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

namespace {

using FileChecks::contents;
using FileChecks::modeOf;

using Value = Defaults::Value;

// One value of each type, with the contents that a careless encoding would lose.
const std::map<QString, Value>& samples()
{
    // The byte array starts with a NUL, so its length is given explicitly: ten bytes written out
    // plus the literal's closing NUL make 11. 0.1 + 0.2 is 0.30000000000000004, which comes back
    // equal only if 17 significant digits are stored. The empty values must stay present and keep
    // their type instead of reading as missing.
    static const std::map<QString, Value> values{
        {"data", Value(QByteArray("\x00\xff{\"type\"}", 11))},
        {"emptyData", Value(QByteArray())},
        {"string", Value(QStringLiteral(u"caf\u00E9 \U0001F44D\U0001F3FD"))},
        {"emptyString", Value(QString())},
        {"true", Value(true)},
        {"false", Value(false)},
        {"number", Value(1234.5678e-3)},
        {"preciseNumber", Value(0.1 + 0.2)},
        {"hugeNumber", Value(-1e300)},
        {"array", Value(QStringList{"b", "a", QString()})},
        {"emptyArray", Value(QStringList())},
        {"map", Value(Defaults::StringMap{{"k", "v"}, {QStringLiteral(u"\u00FC"), ""}})},
    };
    return values;
}

// Holds the writer of a file-backed store before each write until opened.
class Gate
{
public:
    // Runs on the writing side, as the store's before-write hook. The writer is counted before it
    // waits, so waitForWriters() can tell that a write has begun while it is still held. The wait
    // ends after 20 seconds even if nobody opens the gate, so a test that fails early does not
    // hang when its store is destroyed.
    void pass()
    {
        std::unique_lock lock(m_mutex);
        ++m_writers;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_open; });
    }
    // Returns whether the count was reached within 10 seconds. The count only grows, so a writer
    // that arrived before this call is seen as well.
    bool waitForWriters(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return m_writers >= count; });
    }
    // The gate stays open from here on: later writers are still counted but pass at once.
    void open()
    {
        const std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Counts the writes begun, not those finished or successful.
    int writers()
    {
        const std::lock_guard lock(m_mutex);
        return m_writers;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_writers = 0;
    bool m_open = false;
};

// Collects the warnings logged while it lives.
class Warnings
{
public:
    // Qt takes a plain function as message handler, so the collected lines are static and shared
    // by all objects of this class; only one should live at a time. While it is installed,
    // messages do not reach the previous handler, and those that are not warnings are dropped.
    Warnings() { m_previous = qInstallMessageHandler(&Warnings::collect); }
    ~Warnings()
    {
        qInstallMessageHandler(m_previous);
        lines().clear();
    }
    // True if any collected warning holds the text as a part. The lock is needed because a warning
    // may be logged by the writer thread while the test looks.
    bool contain(const QString& text) const
    {
        const std::lock_guard lock(mutex());
        return !lines().filter(text).isEmpty();
    }

private:
    static void collect(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        const std::lock_guard lock(mutex());
        if (type == QtWarningMsg)
            lines().append(message);
    }
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    QtMessageHandler m_previous = nullptr;
};

// Gives each test its own temporary root. The domain's folder lies two levels below it and is not
// made here, so that the store has to make it, with its own modes, unless a test plants it first.
// Since open() throws while another store holds the domain, a test that reopens it must first end
// or reset the store it has.
class DefaultsTest : public testing::Test
{
protected:
    QString folder() const { return m_root.filePath("config/Kelvane"); }
    QString file() const { return QDir(folder()).filePath("test.json"); }
    std::unique_ptr<Defaults> open() const { return Defaults::open(folder(), "test"); }
    // The unreadable domain files kept aside, oldest first.
    QList<QByteArray> asideContents() const
    {
        QList<QByteArray> out;
        for (const QString& name :
             QDir(folder()).entryList({"test.json.unreadable.*"}, QDir::Files, QDir::Name))
            out.append(contents(QDir(folder()).filePath(name)));
        return out;
    }

    QTemporaryDir m_root;
};

} // namespace

// The inner block ends the first store, which writes what is pending and gives the domain free;
// without it the second open() would throw, and the modes might be read before there is a file.
TEST_F(DefaultsTest, EveryTypeSurvivesTheFile)
{
    {
        auto defaults = open();
        for (const auto& [key, value] : samples())
            ASSERT_TRUE(defaults->set(key, value)) << key.toStdString();
    }
    EXPECT_EQ(modeOf(file()), 0600);
    EXPECT_EQ(modeOf(folder()), 0700);

    const auto reopened = open();
    EXPECT_EQ(reopened->keys().size(), qsizetype(samples().size()));
    for (const auto& [key, value] : samples())
        EXPECT_EQ(reopened->value(key), value) << key.toStdString();
}

// A typed read must answer for exactly one alternative of the variant and give nothing for the
// other five, never a converted value. Only boolean(), tested below, converts.
TEST_F(DefaultsTest, TypedReadsOfAnotherTypeGiveNothing)
{
    const auto defaults = Defaults::inMemory();
    for (const auto& [key, value] : samples())
        ASSERT_TRUE(defaults->set(key, value));

    for (const auto& [key, value] : samples()) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_EQ(defaults->data(key).has_value(), std::holds_alternative<QByteArray>(value));
        EXPECT_EQ(defaults->string(key).has_value(), std::holds_alternative<QString>(value));
        EXPECT_EQ(defaults->storedBool(key).has_value(), std::holds_alternative<bool>(value));
        EXPECT_EQ(defaults->number(key).has_value(), std::holds_alternative<double>(value));
        EXPECT_EQ(defaults->stringArray(key).has_value(),
                  std::holds_alternative<QStringList>(value));
        EXPECT_EQ(defaults->stringMap(key).has_value(),
                  std::holds_alternative<Defaults::StringMap>(value));
    }
    EXPECT_EQ(defaults->data("data"), QByteArray("\x00\xff{\"type\"}", 11));
    EXPECT_EQ(defaults->string("missing"), std::nullopt);
    EXPECT_FALSE(defaults->contains("missing"));
}

TEST_F(DefaultsTest, ReadsBooleansFromTextNumbersAndBooleans)
{
    // One rule fits all these rows: skip leading white space, then at most one sign, then zeros;
    // the text is true if the next character is a digit from 1 to 9 or one of y, Y, t and T. So
    // "-0005" passes its sign and three zeros and is true at the 5, while "0x1" stops at the x and
    // "+-1" at the second sign, both false. What follows the deciding character does not matter,
    // as in "007x".
    const std::pair<QString, bool> texts[] = {
        {"YES", true},    {"yes", true},     {"true", true},     {"T", true},   {"1", true},
        {"9", true},      {"  y", true},     {"\t\nTrue", true}, {"+1", true},  {"-1", true},
        {"-0005", true},  {"007x", true},    {"+y", true},       {"NO", false}, {"no", false},
        {"false", false}, {"0", false},      {"000", false},     {"-0", false}, {"", false},
        {"  ", false},    {"x1", false},     {"0.5", false},     {"on", false}, {"+-1", false},
        {"0x1", false},   {"\u0661", false}, // an Arabic-Indic one is not a digit here
    };
    const auto defaults = Defaults::inMemory();
    for (const auto& [text, expected] : texts) {
        ASSERT_TRUE(defaults->setString("k", text));
        EXPECT_EQ(defaults->boolean("k"), expected) << '"' << text.toStdString() << '"';
    }

    // Numbers are true unless zero, so -0.5 is true although the text "0.5" is false. Data and
    // arrays give false, not nothing: boolean() has no value only for a key that is missing.
    const std::pair<Value, bool> others[] = {
        {Value(true), true},
        {Value(false), false},
        {Value(2.0), true},
        {Value(-0.5), true},
        {Value(0.0), false},
        {Value(QByteArray("1")), false},
        {Value(QStringList{"1"}), false},
    };
    for (const auto& [value, expected] : others) {
        ASSERT_TRUE(defaults->set("k", value));
        EXPECT_EQ(defaults->boolean("k"), expected) << value.index();
    }
    EXPECT_EQ(defaults->boolean("missing"), std::nullopt);
    // "k" still holds the string array of the last row: boolean() reads it as false, whereas
    // storedBool() gives nothing because no boolean is stored.
    EXPECT_EQ(defaults->storedBool("k"), std::nullopt);
}

TEST_F(DefaultsTest, FailedWritesAreReportedAndRetried)
{
    Warnings warnings;
    auto defaults = open();
    ASSERT_TRUE(defaults->setString("name", "old"));
    ASSERT_TRUE(defaults->flush());

    // A real failure: the file's place is taken by a folder.
    ASSERT_TRUE(QFile::remove(file()));
    // A folder under the file's name stops the write for root too, which a mode without write
    // permission would not.
    ASSERT_TRUE(QDir().mkdir(file()));
    defaults->setString("name", "new");
    EXPECT_FALSE(defaults->flush());
    EXPECT_TRUE(warnings.contain("could not be saved"));
    // The value is held for the next write, and every result reports the failure until then.
    EXPECT_EQ(defaults->string("name"), "new");
    // The false stands for the earlier failure still outstanding, not for a lost change: "other"
    // is held like "name" and is found in the file at the end.
    EXPECT_FALSE(defaults->setBool("other", true));
    EXPECT_FALSE(defaults->remove("never there"));

    // With the obstacle gone, one flush() writes the whole state held in memory, and the setters
    // report success again.
    ASSERT_TRUE(QDir().rmdir(file()));
    EXPECT_TRUE(defaults->flush()); // retried at quit
    EXPECT_TRUE(defaults->setBool("third", true));
    defaults.reset();
    const auto reopened = open();
    EXPECT_EQ(reopened->string("name"), "new");
    EXPECT_EQ(reopened->storedBool("other"), true);
    EXPECT_EQ(reopened->storedBool("third"), true);
}

// Quit is the last chance for a state whose write failed and that no later change carries.
TEST_F(DefaultsTest, AFailedWriteIsRetriedAtDestruction)
{
    auto defaults = open();
    defaults->setWritesFail(true);
    defaults->setString("name", "kept");
    // The flush makes sure that the write was tried and failed while failures were on. Without it
    // the writer might first run after they are switched off, and the test would pass without any
    // retry.
    ASSERT_FALSE(defaults->flush());
    defaults->setWritesFail(false);
    defaults.reset();
    EXPECT_EQ(open()->string("name"), "kept");
}

// The memory form has no writer to wait for, so the setter itself returns false, where the file
// form may learn of the failure only at flush(). In both, the new value is readable at once
// despite the failed write.
TEST_F(DefaultsTest, FailuresOfTheMemoryFormAreKnownAtOnce)
{
    const auto defaults = Defaults::inMemory();
    defaults->setWritesFail(true);
    EXPECT_FALSE(defaults->setString("name", "new"));
    EXPECT_EQ(defaults->string("name"), "new");
    EXPECT_FALSE(defaults->flush());
    defaults->setWritesFail(false);
    EXPECT_TRUE(defaults->setBool("other", true));
}

// JSON has no form for NaN or infinity. Unlike a value whose write failed, a refused number is not
// kept in memory either, so the key stays absent and later writes are not affected.
TEST_F(DefaultsTest, NumbersJsonCannotHoldAreRefused)
{
    auto defaults = open();
    EXPECT_FALSE(defaults->setNumber("n", std::nan("")));
    EXPECT_FALSE(defaults->setNumber("n", INFINITY));
    EXPECT_FALSE(defaults->contains("n"));
    EXPECT_TRUE(defaults->setNumber("n", 1));
}

TEST_F(DefaultsTest, AMissingFolderIsMadeAgainAndAFileInItsPlaceFails)
{
    // The store is opened before its folder disappears, so the folder has to be made by the write,
    // with mode 0700 again, and not by open().
    auto defaults = open();
    ASSERT_TRUE(QDir(folder()).removeRecursively());
    ASSERT_TRUE(defaults->setString("name", "one"));
    EXPECT_TRUE(defaults->flush());
    EXPECT_EQ(modeOf(folder()), 0700);

    ASSERT_TRUE(QDir(folder()).removeRecursively());
    // The folder's path now names a plain file. The write cannot make a folder there, and flush()
    // has to say so.
    ASSERT_TRUE(FileChecks::writeFile(folder(), "not a folder"));
    defaults->setString("name", "two");
    EXPECT_FALSE(defaults->flush());
}

TEST_F(DefaultsTest, RemovesKeysFromTheFile)
{
    auto defaults = open();
    ASSERT_TRUE(defaults->setBool("a", true));
    ASSERT_TRUE(defaults->setBool("b", true));
    EXPECT_TRUE(defaults->remove("a"));
    // Removing a key that is not there counts as success, since the state is already as asked. The
    // same call returns false in FailedWritesAreReportedAndRetried, but only because a failed
    // write is outstanding there.
    EXPECT_TRUE(defaults->remove("never there"));
    defaults.reset();
    EXPECT_EQ(open()->keys(), QStringList{"b"});
}

TEST_F(DefaultsTest, ASecondObjectOverOneDomainIsRefused)
{
    auto first = open();
    EXPECT_THROW(open(), std::logic_error);
    // The same file by another spelling of its folder.
    EXPECT_THROW(Defaults::open(folder() + "/../Kelvane/", "test"), std::logic_error);
    // Another name in the same folder is another domain. The returned store is a temporary that
    // ends with the statement, so it holds nothing afterwards; the same goes for the other unnamed
    // opens here.
    EXPECT_NO_THROW(Defaults::open(folder(), "other"));
    first.reset();
    EXPECT_NO_THROW(open());

    // A folder named in bytes that are no text, and a link to it: one domain, known as one by the
    // bytes its path resolves to.
    const QByteArray cafe = QFile::encodeName(m_root.path()) + "/caf\xE9";
    ASSERT_EQ(::mkdir(cafe.constData(), 0700), 0);
    ASSERT_EQ(::symlink(cafe.constData(), QFile::encodeName(m_root.filePath("alias")).constData()),
              0);
    // Kept in a variable so that the domain stays taken while the link is tried; the reset below
    // frees it, after which the same link opens.
    auto bytes = Defaults::open(PathBytes::decode(cafe), "test");
    EXPECT_THROW(Defaults::open(m_root.filePath("alias"), "test"), std::logic_error);
    bytes.reset();
    EXPECT_NO_THROW(Defaults::open(m_root.filePath("alias"), "test"));
}

TEST_F(DefaultsTest, SettingDoesNotWaitForTheDisk)
{
    // Declared before the store so that it is destroyed after it: the store's last write, made at
    // destruction, still calls into the gate.
    Gate gate;
    auto defaults = open();
    // The hook has to be in place before the first set, or the first write could slip past
    // uncounted.
    defaults->setBeforeWrite([&] { gate.pass(); });
    bool written = false;

    ASSERT_TRUE(defaults->setString("a", "1"));
    // Waiting until the first write has begun fixes what it holds: "a" is "1". Without this the
    // sets below could still join that write, and the number of writes would vary from run to run.
    ASSERT_TRUE(gate.waitForWriters(1));
    // The writer is held in its first write; sets go on, and the latest state waits behind it.
    QElapsedTimer timer;
    // The gate would hold a writer for up to 20 seconds, so staying under one second shows that
    // neither the setters nor whenWritten() wait for the write in progress.
    timer.start();
    for (const char* value : {"2", "3", "4"})
        EXPECT_TRUE(defaults->setString("a", value));
    EXPECT_TRUE(defaults->setString("b", "x"));
    defaults->whenWritten([&] { written = true; });
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(defaults->string("a"), "4");
    EXPECT_FALSE(written);

    // The held write finishes with "1", and the second carries "a" as "4" together with "b", which
    // makes two. The set of "5" afterwards adds the third, finished by the time the reset returns.
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return written; }, 10000));
    // One write for the three sets after the first, with the latest values.
    EXPECT_EQ(gate.writers(), 2);
    defaults->setString("a", "5");
    defaults.reset(); // the last set is written at destruction
    EXPECT_EQ(gate.writers(), 3);
    const auto reopened = open();
    EXPECT_EQ(reopened->string("a"), "5");
    EXPECT_EQ(reopened->string("b"), "x");
}

TEST_F(DefaultsTest, WorkAfterAWriteWaitsForASuccessfulOne)
{
    const auto memory = Defaults::inMemory();
    int runs = 0;
    memory->setWritesFail(true);
    memory->setBool("a", true);
    // The last write failed, so the work is held. The next set that succeeds runs it, before that
    // set returns.
    memory->whenWritten([&] { ++runs; });
    EXPECT_EQ(runs, 0);
    memory->setWritesFail(false);
    memory->setBool("a", false);
    EXPECT_EQ(runs, 1);
    memory->whenWritten([&] { ++runs; });
    EXPECT_EQ(runs, 2); // already on disk: at once
}

// The work may delete what the state on disk still names: a failed write must not let it run.
TEST_F(DefaultsTest, WorkWaitsUntilTheFileHoldsTheState)
{
    auto defaults = open();
    int runs = 0;
    defaults->setWritesFail(true);
    defaults->setBool("a", true);
    defaults->whenWritten([&] { ++runs; });
    // Forces the write to be tried, and the event loop is then given a turn, so that the zero
    // below shows work held back rather than work not yet delivered.
    EXPECT_FALSE(defaults->flush());
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 0);

    defaults->setWritesFail(false);
    // A successful flush() also runs the waiting work before it returns: the count is 1 without
    // another turn of the event loop.
    EXPECT_TRUE(defaults->flush());
    EXPECT_EQ(runs, 1);
}

// A caller that cannot wait for a disk that refuses every write hears of the failure instead.
TEST_F(DefaultsTest, AFailedWriteRunsTheFailureWorkInsteadOfHoldingItBack)
{
    auto defaults = open();
    int done = 0;
    int failed = 0;
    defaults->setWritesFail(true);
    defaults->setBool("a", true);
    // Of the two functions one is run, depending on how the write ends. With a failure function
    // given, a failed write settles the request at once, while the form with one argument goes on
    // waiting for a later success.
    defaults->whenWritten([&] { ++done; }, [&] { ++failed; });
    ASSERT_TRUE(waitUntil([&] { return failed == 1; }));
    EXPECT_EQ(done, 0);

    defaults->setWritesFail(false);
    defaults->setBool("a", false);
    defaults->whenWritten([&] { ++done; }, [&] { ++failed; });
    ASSERT_TRUE(waitUntil([&] { return done == 1; }));
    // Still 1 from the first request: the second one took the success branch.
    EXPECT_EQ(failed, 1);
}

// keepAside() gives back the name it really used. A name already taken gets a number, here "-2",
// so an earlier copy is never written over, and a copy that could not be written gives no name at
// all.
TEST_F(DefaultsTest, CopiesAreKeptAsideInFilesOfTheirOwn)
{
    auto defaults = open();
    ASSERT_TRUE(defaults->setBool("setting", true));
    const Value list(QByteArray("[1]"));
    EXPECT_EQ(defaults->keepAside("list.unreadable.T1", list), "list.unreadable.T1");
    EXPECT_EQ(defaults->keepAside("list.unreadable.T1", Value(QStringLiteral("second"))),
              "list.unreadable.T1-2");
    EXPECT_EQ(defaults->keptAside().size(), 2);
    defaults->setWritesFail(true);
    EXPECT_EQ(defaults->keepAside("list.unreadable.T2", list), std::nullopt);
    defaults->setWritesFail(false);
    // On disk at once, never inside the domain.
    EXPECT_EQ(modeOf(QDir(folder()).filePath("test.list.unreadable.T1.json")), 0600);
    EXPECT_EQ(defaults->keys(), QStringList{"setting"});
    defaults.reset();

    EXPECT_EQ(open()->keys(), QStringList{"setting"});
    // A copy is a domain file of its own, named by the domain, a dot and the copy's name, with the
    // value under the key "value". So "test" and "list.unreadable.T1" make the domain opened here.
    EXPECT_EQ(Defaults::open(folder(), "test.list.unreadable.T1")->value("value"), list);
    EXPECT_EQ(Defaults::open(folder(), "test.list.unreadable.T1-2")->string("value"), "second");
}

TEST_F(DefaultsTest, UnreadableFileStartsEmptyAndIsKeptAside)
{
    ASSERT_TRUE(QDir().mkpath(folder()));
    // JSON cut off after the colon: no entry can be read from it, so the store starts empty.
    const QByteArray garbage = "{\"broken\": ";
    ASSERT_TRUE(FileChecks::writeFile(file(), garbage));

    auto defaults = open();
    EXPECT_TRUE(defaults->keys().isEmpty());
    EXPECT_EQ(contents(file()), garbage); // reading alone changes nothing

    // The first write, not the opening, moves the old bytes aside; they must come out unchanged
    // and just once.
    ASSERT_TRUE(defaults->setBool("fresh", true));
    ASSERT_TRUE(defaults->flush());
    EXPECT_EQ(asideContents(), QList<QByteArray>{garbage});
    EXPECT_EQ(modeOf(file()), 0600);
    defaults.reset();
    EXPECT_EQ(open()->storedBool("fresh"), true);
}

TEST_F(DefaultsTest, EveryUnreadableFileIsKept)
{
    ASSERT_TRUE(QDir().mkpath(folder()));
    // Each round ends its store, which writes a good file and frees the domain. The next round
    // puts new garbage over that good file, so two copies have to be found side by side.
    for (const QByteArray garbage : {"first", "second"}) {
        ASSERT_TRUE(FileChecks::writeFile(file(), garbage));
        auto defaults = open();
        ASSERT_TRUE(defaults->setBool("fresh", true));
    }
    auto kept = asideContents();
    // Sorted because the test asks only that both are there, not in which order their names list
    // them.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (QList<QByteArray>{"first", "second"}));
}

TEST_F(DefaultsTest, AFullDiskLeavesTheUnreadableFileInPlace)
{
    ASSERT_TRUE(QDir().mkpath(folder()));
    const QByteArray garbage = "{\"broken\": ";
    ASSERT_TRUE(FileChecks::writeFile(file(), garbage));
    auto defaults = open();
    {
        // Files may not grow past 1 KiB: a write beyond fails as on a full disk.
        const FileSizeLimit limit(1024);
        // The 4096 characters alone exceed the 1024 bytes allowed, while the 11 bytes of garbage
        // would fit. The failure thus hits the new state, and the old file must be neither moved
        // nor replaced on account of it.
        defaults->setString("big", QString(4096, QLatin1Char('x')));
        EXPECT_FALSE(defaults->flush());
    }
    EXPECT_EQ(contents(file()), garbage);
    EXPECT_TRUE(asideContents().isEmpty());

    // The limit ended with its block. The text held in memory since the failure is written now,
    // and only this successful write sets the old file aside.
    EXPECT_TRUE(defaults->flush());
    EXPECT_EQ(asideContents(), QList<QByteArray>{garbage});
    defaults.reset();
    EXPECT_EQ(open()->string("big")->size(), 4096);
}

// An entry that cannot be read is left out by itself: data that does not decode, an array with a
// number among its strings, a type the store does not know. The next write would lose these three
// for good, so the whole file is kept aside as it was.
TEST_F(DefaultsTest, ReadableEntriesSurviveAnUnreadableOne)
{
    ASSERT_TRUE(QDir().mkpath(folder()));
    const QByteArray stored = R"({
        "good": {"type": "string", "value": "kept"},
        "badData": {"type": "data", "value": "%%%"},
        "badArray": {"type": "stringArray", "value": ["a", 1]},
        "unknown": {"type": "date", "value": 3}
    })";
    ASSERT_TRUE(FileChecks::writeFile(file(), stored));

    auto defaults = open();
    EXPECT_EQ(defaults->keys(), QStringList{"good"});
    EXPECT_EQ(defaults->string("good"), "kept");
    ASSERT_TRUE(defaults->setBool("other", false));
    ASSERT_TRUE(defaults->flush());
    EXPECT_EQ(asideContents(), QList<QByteArray>{stored});
}

TEST_F(DefaultsTest, CopiesAreKeptOnAFileSystemWithoutHardLinks)
{
    ASSERT_TRUE(QDir().mkpath(folder()));
    const QByteArray garbage = "{\"broken\": ";
    ASSERT_TRUE(FileChecks::writeFile(file(), garbage));
    hardLinksRefused = true;
    // Switches hard links back on however the test ends: a failed ASSERT returns from the middle,
    // and the flag is global, so the tests after it would otherwise run without links.
    struct Restore
    {
        ~Restore() { hardLinksRefused = false; }
    } restore;

    auto defaults = open();
    EXPECT_EQ(defaults->keepAside("list", Value(QStringLiteral("one"))), "list");
    EXPECT_EQ(defaults->keepAside("list", Value(QStringLiteral("two"))), "list-2");
    ASSERT_TRUE(defaults->setBool("fresh", true));
    EXPECT_TRUE(defaults->flush());
    EXPECT_EQ(asideContents(), QList<QByteArray>{garbage});
    defaults.reset();

    EXPECT_EQ(open()->storedBool("fresh"), true);
    EXPECT_EQ(Defaults::open(folder(), "test.list")->string("value"), "one");
    EXPECT_EQ(Defaults::open(folder(), "test.list-2")->string("value"), "two");
    // No temporary file is left behind.
    EXPECT_EQ(
        QDir(folder()).entryList(QDir::Files | QDir::Hidden).filter(QRegularExpression("^\\.")),
        QStringList());
}

// Changes made while a Together lives reach the writer as one: no write holds one without the
// other, so a kill never leaves half of them on disk.
TEST(DefaultsTogether, ChangesMadeTogetherAreWrittenTogether)
{
    WriteLog defaults;
    {
        // Holds the writer back until the end of the block. Reads in the meantime already see the
        // new values; only the write waits.
        Defaults::Together together(defaults);
        defaults.setString("list", "renamed");
        EXPECT_EQ(defaults.string("list"), "renamed");
        defaults.setString("state", "entry");
        EXPECT_TRUE(defaults.writes.empty());
    }
    ASSERT_EQ(defaults.writes.size(), 1u);
    EXPECT_EQ(defaults.writes[0].value("list"), Defaults::Value(QString("renamed")));
    EXPECT_EQ(defaults.writes[0].value("state"), Defaults::Value(QString("entry")));
    // With the Together gone, a single set is a write of its own again, which brings the count
    // from one to two.
    defaults.setString("list", "again");
    EXPECT_EQ(defaults.writes.size(), 2u);
}

// Settings someone else could have written are neither read nor saved over, and the sentence for
// the user names the place, who could change it and what to do: their address would receive the
// key and the audio. The user's own group counts as the user; a group shared with others does
// not. Run as root or daemon (each with a group of its own here) or as nobody (group nogroup).
TEST_F(DefaultsTest, SettingsAnotherAccountCouldChangeAreNeitherReadNorSavedOver)
{
    const bool asNobody = ::geteuid() == 65534;
    // The other account must differ from the one running the tests, or the planted file would
    // count as the user's own. As nobody the test therefore uses uid 1, named daemon below.
    const uid_t nobody = asNobody ? 1 : 65534; // the other account
    const QString other = asNobody ? QStringLiteral("daemon") : QStringLiteral("nobody");
    const QByteArray planted = R"({"url": {"type": "string", "value": "http://127.0.0.1:9/"}})";
    const auto native = [](const QString& path) { return QFile::encodeName(path); };
    const struct
    {
        const char* name;
        std::function<void(const QString& folder, const QString& file)> plant;
        QString refusal; // empty: read and saved; "%1" the file, "%2" its folder
    } cases[] = {
        {"a folder open to everyone with another account's file",
         [&](const QString& folder, const QString& file) {
             ASSERT_EQ(::chmod(native(folder).constData(), 0777), 0);
             ASSERT_EQ(::chown(native(file).constData(), nobody, nobody), 0);
         },
         "Could not use “%1”: another user could change “%1”: it belongs to %4. Rename it out of "
         "the way (mv -T %1 %1.%4); as it belongs to %4, the administrator may have to remove "
         "it."},
        {"a folder a member of a shared group put in its place",
         [&](const QString& folder, const QString& file) {
             ASSERT_EQ(::chown(native(file).constData(), nobody, nobody), 0);
             ASSERT_EQ(::chown(native(folder).constData(), nobody, 0), 0);
             ASSERT_EQ(::chmod(native(folder).constData(), 0775), 0);
         },
         "Could not use the folder “%2”: it belongs to %4. Rename it out of the way (mv -T %2 "
         "%2.%4); as it belongs to %4, the administrator may have to remove it."},
        {"the user's file with an ACL entry letting another account write",
         [&](const QString&, const QString& file) {
             // The mode is set before the ACL entry: on a file that has an ACL, chmod sets the
             // mask from the group bits, and 0600 afterwards would take away the write access just
             // planted.
             ASSERT_EQ(::chmod(native(file).constData(), 0600), 0);
             ASSERT_TRUE(FileChecks::shareThroughAcl(file, nobody));
         },
         "Could not use “%1”: another user could change “%1”: %4 may write to it through an ACL "
         "entry. Take the entry away (setfacl -b %1)."},
        {"the user's file open to the user's group",
         [&](const QString&, const QString& file) {
             // The same mode is judged by whose group it is: accepted for a user with a group of
             // their own, refused for nobody, whose nogroup counts as shared.
             ASSERT_EQ(::chmod(native(file).constData(), 0660), 0);
         },
         asNobody ? "Could not use “%1”: another user could change “%1”: the group “nogroup” may "
                    "write to it (mode 0660). Take their write access away (chmod go-w %1)."
                  : ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Another account's file or folder needs root to plant.
        if (::geteuid() != 0 && c.refusal.contains(QStringLiteral("belongs to")))
            continue;
        // Made private whatever the umask: what each case plants is all that is open.
        PrivateFiles::ensureFolder(folder());
        ASSERT_TRUE(FileChecks::writeFile(file(), planted));
        c.plant(folder(), file());
        // Fills the expected sentence: "%4" is the other account and "%3" the parent of the
        // settings folder. An empty text means that the settings are accepted, and the checks
        // below turn on that: the value is read, the flush succeeds, the file changes.
        const QString refusal = c.refusal.isEmpty()
                                    ? QString()
                                    : QStringLiteral("Ondrel did not read its settings and will "
                                                     "not save them: %1 Until then it runs with "
                                                     "its first settings.")
                                          .arg(QString(c.refusal)
                                                   .replace("%4", other)
                                                   .replace("%3", QFileInfo(folder()).path())
                                                   .replace("%2", folder())
                                                   .replace("%1", file()));
        {
            // The block ends the store before the file is looked at, so a write made at
            // destruction would be caught too.
            auto defaults = open();
            EXPECT_EQ(defaults->refusal(), refusal);
            EXPECT_EQ(defaults->string("url").has_value(), refusal.isEmpty());
            defaults->setString("name", "mine");
            EXPECT_EQ(defaults->flush(), refusal.isEmpty());
        }
        if (refusal.isEmpty()) {
            EXPECT_TRUE(contents(file()).contains("mine"));
        } else {
            EXPECT_EQ(contents(file()), planted);
            // Hidden entries are listed as well: a refusal must leave neither a copy set aside nor
            // a temporary file next to the planted one.
            EXPECT_EQ(
                QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                QStringList{"test.json"});
        }
        // Removes the planted owners and modes with the folder, so that the next case starts from
        // a private one.
        ASSERT_TRUE(QDir(folder()).removeRecursively());
    }
}

// Each look at the way to refused settings says what is true then: the place someone else could
// still change, with the command that mends it (run here as shown), and once nothing, only that
// the settings wait for the next start; they are still neither read nor saved. A folder mended
// before the file names the file next.
TEST_F(DefaultsTest, EachLookAtARefusalSaysWhatIsWrongNow)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "plants another account's file and group";
    const QString parent = QFileInfo(folder()).path();
    const auto native = [](const QString& path) { return QFile::encodeName(path); };
    // A user id of -1 leaves the owner as it is, so only the group and the mode change.
    const auto shareWithNogroup = [&](const QString& path, mode_t mode) {
        return ::chown(native(path).constData(), uid_t(-1), 65534) == 0 &&
               ::chmod(native(path).constData(), mode) == 0;
    };
    // Finds which of the three commands the sentence offers and runs it through bash, which tests
    // its quoting as well. "chmod go-w" turns 0777 and 0775 into 0755, and 0664 into 0644. A
    // sentence without a known command counts as a failure.
    const auto runAsShown = [](const QString& refusal) {
        for (const char* start : {"chmod go-w ", "mv -T ", "setfacl -b "})
            if (const QString command = FileChecks::commandIn(refusal, start); !command.isEmpty())
                return FileChecks::runByBash(command) == 0;
        return false;
    };
    const QString groupMayWrite =
        "Could not use “%1”: another user could change “%1”: the group “nogroup” may write to it "
        "(mode 0664). Take their write access away (chmod go-w %1).";
    const struct
    {
        const char* name;
        std::function<bool()> plant;
        // What each look finds, in turn, each mended before the next: the command shown is run,
        // or `mendWithout` where its tool is missing here.
        QStringList refusals;
        std::function<bool()> mendWithout = {};
    } cases[] = {
        {"the folder's parent open to everyone",
         [&] { return ::chmod(native(parent).constData(), 0777) == 0; },
         {"Could not use the folder “%2”: another user could change “%3”: everyone may write to it "
          "(mode 0777). Take their write access away (chmod go-w %3)."}},
        {"the file open to a shared group",
         [&] { return shareWithNogroup(file(), 0664); },
         {groupMayWrite}},
        {"another account's file",
         [&] { return ::chown(native(file()).constData(), 65534, 65534) == 0; },
         {"Could not use “%1”: another user could change “%1”: it belongs to nobody. Rename it "
          "out of the way (mv -T %1 %1.nobody); as it belongs to nobody, the administrator may "
          "have to remove it."}},
        {"an ACL entry letting another account write to the file",
         [&] {
             // Mode first, entry second, as a later chmod would narrow what the ACL entry allows.
             return ::chmod(native(file()).constData(), 0600) == 0 &&
                    FileChecks::shareThroughAcl(file(), 65534);
         },
         {"Could not use “%1”: another user could change “%1”: nobody may write to it through an "
          "ACL entry. Take the entry away (setfacl -b %1)."},
         [&] { return ::removexattr(native(file()).constData(), "system.posix_acl_access") == 0; }},
        {"the folder's parent and the file open to a shared group",
         [&] { return shareWithNogroup(file(), 0664) && shareWithNogroup(parent, 0775); },
         {"Could not use the folder “%2”: another user could change “%3”: the group “nogroup” may "
          "write to it (mode 0775). Take their write access away (chmod go-w %3).",
          groupMayWrite}},
    };
    const QString until = "Ondrel did not read its settings when it started and will not save "
                          "them until you quit it and open it again.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateFiles::ensureFolder(folder());
        ASSERT_TRUE(FileChecks::writeFile(file(), R"({"name": {"type": "string", "value": "x"}})"));
        ASSERT_TRUE(c.plant());
        // One store lives through all the looks of a case. Its decision not to read or save is
        // made here; the later looks change only the sentence.
        auto defaults = open();
        for (const QString& each : c.refusals) {
            const QString refusal =
                QStringLiteral("Ondrel did not read its settings and will not save them: %1 Until "
                               "then it runs with its first settings.")
                    .arg(QString(each)
                             .replace("%3", parent)
                             .replace("%2", folder())
                             .replace("%1", file()));
            // At the start, or at the look after the last mend; and again while not mended.
            EXPECT_EQ(defaults->refusal(), refusal);
            // A look with nothing mended must leave the sentence as it was, so that the change
            // after the next look can be put down to the mend.
            QCoro::waitFor(defaults->lookAgainAtRefusal());
            EXPECT_EQ(defaults->refusal(), refusal) << "not mended yet";
            // Only the ACL case has a replacement, which deletes the attribute directly and is
            // used where setfacl is not installed. All other cases run the command shown.
            ASSERT_TRUE(c.mendWithout && !QFile::exists("/usr/bin/setfacl") ? c.mendWithout()
                                                                            : runAsShown(refusal));
            // Moves on to the next fault or, after the last, to the closing sentence. In the case
            // with two faults the parent is named first, then the file, then neither.
            QCoro::waitFor(defaults->lookAgainAtRefusal());
        }
        EXPECT_EQ(defaults->refusal(), until);
        // Although the way is clear now, the value "x" planted before the start stays unread and
        // the new one is not saved: only a new store would use the file again.
        EXPECT_FALSE(defaults->string("name"));
        defaults->setString("name", "mine");
        EXPECT_FALSE(defaults->flush());
        defaults.reset();
        ASSERT_EQ(::chmod(native(parent).constData(), 0700), 0);
        // Removes the parent too, since some cases changed its mode or group; ensureFolder() makes
        // both again for the next case.
        ASSERT_TRUE(QDir(parent).removeRecursively());
    }
}
