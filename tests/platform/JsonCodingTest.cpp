/*
 * Checks how the Json helpers turn text into typed values and back, and how they fail. Most tests
 * parse a short literal, read it through a Reader, and expect either an exact value or a
 * DecodeError. Item and Holder are small record types that give the list and record helpers
 * something to decode, so that nested errors have a path to report. The tests share no state and
 * can run in any order.
 */
#include "platform/JsonCoding.h"

#include <QtConcurrent>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

namespace {

// Texts given here have to be valid JSON: an error from the parsing would satisfy an EXPECT_THROW
// around the call just as well as the one meant.
Json::Reader readerOf(const char* json)
{
    return Json::Reader(Json::parse(QByteArray(json)));
}

// An empty optional means that the read must throw. The expectations are qint64 because that type
// holds the values of all three ranges.
struct IntegerCase
{
    const char* json; // an object with the key "n"
    std::optional<qint64> int64;
    std::optional<qint64> int32;
    std::optional<qint64> uint32;
};

TEST(JsonReader, IntegersAreWholeNumbersInRange)
{
    // The numbers sit on the edges of the types: 4294967295 is the largest uint32 and 4294967296
    // is one too many, while 2147483648 and -2147483649 lie just outside int32. 5.0 and 1e3 pass
    // because the value counts, not the notation. 9223372036854775807 has no exact double, so a
    // detour through one would change it.
    const IntegerCase cases[] = {{R"({"n": 0})", 0, 0, 0},
                                 {R"({"n": 5.5})", {}, {}, {}},
                                 {R"({"n": 5.0})", 5, 5, 5},
                                 {R"({"n": 1e3})", 1000, 1000, 1000},
                                 {R"({"n": -1})", -1, -1, {}},
                                 {R"({"n": 4294967295})", 4294967295, {}, 4294967295},
                                 {R"({"n": 4294967296})", 4294967296, {}, {}},
                                 {R"({"n": 2147483648})", 2147483648, {}, 2147483648},
                                 {R"({"n": -2147483649})", -2147483649, {}, {}},
                                 {R"({"n": 9223372036854775807})", 9223372036854775807, {}, {}},
                                 {R"({"n": 1e300})", {}, {}, {}},
                                 {R"({"n": "5"})", {}, {}, {}},
                                 {R"({"n": true})", {}, {}, {}},
                                 {R"({"n": null})", {}, {}, {}},
                                 {R"({})", {}, {}, {}}};
    for (const auto& c : cases) {
        const auto r = readerOf(c.json);
        auto check = [&](auto read, std::optional<qint64> expected, const char* type) {
            if (expected)
                EXPECT_EQ(qint64(read()), *expected) << c.json << " as " << type;
            else
                EXPECT_THROW(read(), Json::DecodeError) << c.json << " as " << type;
        };
        check([&] { return r.int64("n"); }, c.int64, "int64");
        check([&] { return r.int32("n"); }, c.int32, "int32");
        check([&] { return r.uint32("n"); }, c.uint32, "uint32");
    }
}

TEST(JsonReader, OptionalKeysMissingOrNullAreAbsentButWrongTypesFail)
{
    // Missing and null both read as absent, but a value of the wrong type throws, so a malformed
    // document is not mistaken for one that leaves the key out.
    const auto r = readerOf(R"({"null": null, "text": "x", "flag": true, "list": []})");
    EXPECT_EQ(r.optString("missing"), std::nullopt);
    EXPECT_EQ(r.optString("null"), std::nullopt);
    EXPECT_EQ(r.optBoolean("null"), std::nullopt);
    EXPECT_EQ(r.optUint32("null"), std::nullopt);
    EXPECT_EQ(r.optString("text"), QStringLiteral("x"));
    EXPECT_EQ(r.optBoolean("flag"), true);
    EXPECT_THROW(r.optBoolean("text"), Json::DecodeError);
    EXPECT_THROW(r.optString("flag"), Json::DecodeError);
    EXPECT_THROW(r.optObject("list"), Json::DecodeError);
    EXPECT_THROW(r.optDate("text"), Json::DecodeError);
    // A key that is there with a null value counts as not there.
    EXPECT_FALSE(r.has("null"));
    EXPECT_TRUE(r.has("flag"));
    // A required key is not satisfied by null.
    EXPECT_THROW(r.string("null"), Json::DecodeError);
}

TEST(JsonReader, StringListRejectsNonTextElements)
{
    EXPECT_EQ(readerOf(R"({"l": ["a", "b"]})").stringList("l"), QStringList({"a", "b"}));
    EXPECT_THROW(readerOf(R"({"l": ["a", 1]})").stringList("l"), Json::DecodeError);
    // A single text is not taken for a list of one.
    EXPECT_THROW(readerOf(R"({"l": "a"})").stringList("l"), Json::DecodeError);
}

TEST(JsonUuid, ReadsAnyCaseRejectsOtherFormsWritesUpperCase)
{
    const QUuid id("{0f8fad5b-d9cb-469f-a165-70867728950e}");
    for (const char* text :
         {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
          "0F8fad5b-D9cb-469F-a165-70867728950E"})
        EXPECT_EQ(Json::parseUuid(QString::fromLatin1(text)), id) << text;

    // One fault each: braces, no hyphens, a digit short, a letter that is not hexadecimal, a
    // hyphen moved while the length stays 36, a leading space, and no text at all.
    for (const char* text :
         {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5bd9cb469fa16570867728950e",
          "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950g",
          "0f8fad5b-d9cb469f--a165-70867728950e", " 0f8fad5b-d9cb-469f-a165-70867728950e", ""})
        EXPECT_EQ(Json::parseUuid(QString::fromLatin1(text)), std::nullopt) << text;

    EXPECT_EQ(Json::uuidText(id), QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    // The reader keeps to the same strict form, but reports a bad one by throwing instead of
    // giving nothing.
    EXPECT_THROW(readerOf(R"({"id": "{0f8fad5b-d9cb-469f-a165-70867728950e}"})").uuid("id"),
                 Json::DecodeError);
}

TEST(JsonDate, WrittenBackBitIdentical)
{
    // Includes 0.1, which has no exact binary form, and the smallest positive and largest finite
    // doubles, where too few written digits would show.
    for (double seconds : {0.0, 0.1, 123456789.123456789, 787654321.98765432, -31536000.25, 5e-324,
                           1.7976931348623157e308, 700000000.0}) {
        QJsonObject written;
        written.insert("d", Json::date(Timestamp{seconds}));
        const QByteArray bytes = Json::serialize(written);
        const Timestamp read = Json::Reader(Json::parse(bytes)).date("d");
        // Compares the bits, since == would also accept a zero whose sign had changed.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(read.seconds), std::bit_cast<std::uint64_t>(seconds))
            << bytes.constData();

        // Writing the value that was read must give the same bytes, so loading and saving leaves a
        // date's text as it was.
        QJsonObject again;
        again.insert("d", Json::date(read));
        EXPECT_EQ(Json::serialize(again), bytes);
    }
}

struct Item
{
    QString name;
    // Reads only the name, so other keys are ignored, and throws if the name is missing or is no
    // text.
    static Item fromJson(const QJsonValue& v) { return {Json::Reader(v).string("name")}; }
    QJsonValue toJson() const { return QJsonObject{{"name", name}}; }
};

// Adds a level of nesting, so that an error inside an item has a longer path to report.
struct Holder
{
    std::vector<Item> items;
    static Holder fromJson(const QJsonValue& v) { return {Json::Reader(v).records<Item>("items")}; }
};

TEST(JsonList, OneBadElementFailsTheWholeListAndNamesItsPath)
{
    const auto items = Json::decodeList<Item>(R"([{"name": "a"}, {"name": "b", "extra": 1}])");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].name, "b");
    EXPECT_EQ(Json::decodeList<Item>(Json::encodeList(items))[0].name, "a");

    // The failures in turn: a name of the wrong type, an object where the list should be, text
    // that is cut off, and an element that is no object.
    EXPECT_THROW(Json::decodeList<Item>(R"([{"name": "a"}, {"name": 2}])"), Json::DecodeError);
    EXPECT_THROW(Json::decodeList<Item>(R"({"name": "a"})"), Json::DecodeError);
    EXPECT_THROW(Json::decodeList<Item>("[{"), Json::DecodeError);
    EXPECT_THROW(Json::decodeList<Item>(R"([{"name": "a"}, 3])"), Json::DecodeError);

    try {
        Json::Reader(Json::parse(R"({"h": {"items": [{"name": "a"}, {}]}})")).record<Holder>("h");
        FAIL() << "decoded";
    } catch (const Json::DecodeError& e) {
        // The path joins keys and list positions counted from 0: the empty object is the second
        // item, hence 1.
        EXPECT_EQ(e.message(), QStringLiteral("h.items.1.name: missing"));
    }
}

TEST(JsonWrite, AbsentOptionalsAreLeftOutNeverNull)
{
    QJsonObject o;
    Json::insertOptional(o, "a", std::optional<QString>());
    // A false that is present is still written; only the optionals without a value are left out.
    Json::insertOptional(o, "b", std::optional<bool>(false));
    Json::insertOptional(o, "c", std::optional<QUuid>(), Json::uuid);
    EXPECT_EQ(Json::serialize(o), QByteArray(R"({"b":false})"));
}

TEST(JsonList, DecodeErrorCrossesAFutureWithItsMessage)
{
    // The error is thrown on a thread of this pool and has to surface in waitForFinished on the
    // test's thread, with its type intact as well as its message, or the catch below would not
    // match.
    QThreadPool pool;
    QFuture<std::vector<Item>> future =
        QtConcurrent::run(&pool, [] { return Json::decodeList<Item>(R"([{"name": 1}])"); });
    try {
        future.waitForFinished();
        FAIL() << "decoded";
    } catch (const Json::DecodeError& e) {
        // The list is the root here, so the path begins with the element's position.
        EXPECT_EQ(e.message(), QStringLiteral("0.name: expected a string"));
    }
}

} // namespace
