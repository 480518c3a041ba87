#include "platform/Defaults.h"

#include "support/FileChecks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using FileChecks::contents;
using FileChecks::modeOf;

using Value = Defaults::Value;

// One value of each type, with the contents that a careless encoding would lose.
const std::map<QString, Value>& samples()
{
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

class DefaultsTest : public testing::Test
{
protected:
    QString folder() const { return m_root.filePath("config/Kelvane"); }
    QString file() const { return QDir(folder()).filePath("test.json"); }
    std::unique_ptr<Defaults> open() const { return Defaults::open(folder(), "test"); }

    QTemporaryDir m_root;
};

} // namespace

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
    EXPECT_EQ(defaults->storedBool("k"), std::nullopt);
}

TEST_F(DefaultsTest, FailedWritesKeepTheOldValue)
{
    auto memory = Defaults::inMemory();
    auto onDisk = open();
    for (Defaults* defaults : {memory.get(), onDisk.get()}) {
        ASSERT_TRUE(defaults->setString("name", "old"));
        defaults->setWritesFail(true);
        EXPECT_FALSE(defaults->setString("name", "new"));
        EXPECT_FALSE(defaults->setBool("other", true));
        EXPECT_FALSE(defaults->remove("name"));
        EXPECT_EQ(defaults->string("name"), "old");
        EXPECT_FALSE(defaults->contains("other"));
        defaults->setWritesFail(false);
    }
    EXPECT_EQ(open()->string("name"), "old");

    // Numbers JSON cannot hold are refused rather than read back as something else.
    EXPECT_FALSE(onDisk->setNumber("n", std::nan("")));
    EXPECT_FALSE(onDisk->setNumber("n", INFINITY));
    EXPECT_FALSE(onDisk->contains("n"));

    // A real failure: the file's place is taken by a folder.
    ASSERT_TRUE(QFile::remove(file()));
    ASSERT_TRUE(QDir().mkdir(file()));
    EXPECT_FALSE(onDisk->setString("name", "new"));
    EXPECT_EQ(onDisk->string("name"), "old");
    ASSERT_TRUE(QDir().rmdir(file()));

    // The folder itself is gone and its place taken by a file.
    ASSERT_TRUE(QDir(folder()).removeRecursively());
    ASSERT_TRUE(FileChecks::writeFile(folder(), "not a folder"));
    EXPECT_FALSE(onDisk->setString("name", "new"));
    EXPECT_EQ(onDisk->string("name"), "old");
}

TEST_F(DefaultsTest, RemovesKeysFromTheFile)
{
    auto defaults = open();
    ASSERT_TRUE(defaults->setBool("a", true));
    ASSERT_TRUE(defaults->setBool("b", true));
    EXPECT_TRUE(defaults->remove("a"));
    EXPECT_TRUE(defaults->remove("never there"));
    EXPECT_EQ(open()->keys(), QStringList{"b"});
}

TEST_F(DefaultsTest, UnreadableFileStartsEmptyAndIsKeptAside)
{
    ASSERT_TRUE(QDir().mkpath(folder()));
    const QByteArray garbage = "{\"broken\": ";
    ASSERT_TRUE(FileChecks::writeFile(file(), garbage));

    auto defaults = open();
    EXPECT_TRUE(defaults->keys().isEmpty());
    EXPECT_EQ(contents(file()), garbage); // reading alone changes nothing

    ASSERT_TRUE(defaults->setBool("fresh", true));
    EXPECT_EQ(contents(file() + ".unreadable"), garbage);
    EXPECT_EQ(modeOf(file()), 0600);
    EXPECT_EQ(open()->storedBool("fresh"), true);
}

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
    EXPECT_EQ(contents(file() + ".unreadable"), stored);
}
