/*
 * Checks, on fixed inputs, the stages by which a note's turns become text to summarize: cutting
 * them into numbered parts, measuring and batching the parts, deriving a key from them, picking
 * excerpts out of partial summaries and tidying a title. The functions are called without an
 * object and the tests share no state, so they can run in any order. Most cases sit right at a
 * limit or one step past it, so moving a limit means working out their numbers again. The helpers
 * reduce results to lengths or counts, which keeps failure messages short.
 */
#include "notes/processing/NoteSummarizer.h"

#include <gtest/gtest.h>

namespace {

// The default times suit cases where only the text matters. Each turn carries the same "room", so
// nothing here covers neighbouring turns that differ in it.
NoteTurn turn(const QString& text, qint64 startMs = 0, qint64 endMs = 1000)
{
    return {"room", startMs, endMs, text};
}

// Lengths are in UTF-16 units, so 2800 letters that each carry a combining accent show as 5600.
std::vector<qsizetype> lengths(const std::vector<HostedSummaryPart>& parts)
{
    std::vector<qsizetype> result;
    for (const HostedSummaryPart& p : parts)
        result.push_back(p.text.size());
    return result;
}

std::vector<size_t> batchSizes(const std::vector<std::vector<HostedSummaryPart>>& batches)
{
    std::vector<size_t> result;
    for (const auto& b : batches)
        result.push_back(b.size());
    return result;
}

} // namespace

TEST(NoteSummarizerTest, Parts)
{
    const QString x2800(2800, u'x');
    struct Case
    {
        const char* name;
        std::vector<NoteTurn> turns;
        std::vector<qsizetype> lengths;
        std::vector<qint64> starts;
    };
    // A part holds up to 2800 characters, and the line feed between joined turns counts: 1500 + 1
    // + 1300 = 2801 gives two parts, 1500 + 1 + 1299 = 2800 gives one. The rest of a cut turn
    // starts in proportion to the characters before it, here at 100 + 2800 = 2900 ms. A turn that
    // ends before it starts counts as having no length, so both pieces start at 7000. Starts are
    // kept within 0 and 14,400,000 ms, which is four hours.
    const std::vector<Case> cases = {
        {"no turns", {}, {}, {}},
        {"blank turns", {turn(" \n\t")}, {}, {}},
        {"2800 characters: one part", {turn(x2800, 100, 2901)}, {2800}, {100}},
        {"2801: cut after 2800, the rest interpolated",
         {turn(x2800 + u'y', 100, 2901)},
         {2800, 1},
         {100, 100 + 2801 * 2800 / 2801}},
        {"1500 and 1300: two parts",
         {turn(QString(1500, u'a')), turn(QString(1300, u'b'), 5000)},
         {1500, 1300},
         {0, 5000}},
        {"1500 and 1299: one part with a line feed",
         {turn(QString(1500, u'a')), turn(QString(1299, u'b'), 5000)},
         {2800},
         {0}},
        {"end before start", {turn(x2800 + u'y', 7000, 10)}, {2800, 1}, {7000, 7000}},
        {"start clamped below", {turn("a", -5)}, {1}, {0}},
        {"start clamped above", {turn("a", 18'000'000, 18'000'100)}, {1}, {14'400'000}},
        {"characters, not UTF-16 units",
         {turn(QString(2800, u'e').replace(QStringLiteral("e"), QStringLiteral("e\u0301")))},
         {5600},
         {0}},
    };
    for (const Case& c : cases) {
        const std::vector<HostedSummaryPart> parts = NoteSummarizer::parts(c.turns);
        EXPECT_EQ(lengths(parts), c.lengths) << c.name;
        std::vector<qint64> starts, ids;
        for (const HostedSummaryPart& p : parts) {
            starts.push_back(p.startMs);
            // The size is read before the push, so ids must run 0, 1, 2 without gaps and begin
            // again at 0 on each call.
            EXPECT_EQ(p.id, qint64(ids.size())) << c.name;
            ids.push_back(p.id);
        }
        EXPECT_EQ(starts, c.starts) << c.name;
    }
    const auto joined = NoteSummarizer::parts({turn("  a  "), turn("b\n")});
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].text, "a\nb");
    // The size counts characters over all parts: 2800 + 2. The turns do not fit together (2800 + 1
    // + 2), so no line feed is added to the sum.
    EXPECT_EQ(
        NoteSummarizer::size(NoteSummarizer::parts(
            {turn(QString(2800, u'e').replace(QStringLiteral("e"), QStringLiteral("e\u0301"))),
             turn("ab")})),
        2802);
    EXPECT_EQ(NoteSummarizer::size({}), 0);
}

TEST(NoteSummarizerTest, EncodedSizeIsTheCompactJsonWithEscapedSlashes)
{
    // The size is in bytes of UTF-8: é takes two, € three, and a control character without a short
    // escape takes six.
    const std::vector<std::pair<HostedSummaryPart, QByteArray>> cases = {
        {{7, QStringLiteral("a/b\"c\\d\n\t\r\b\f\x01é€"), 1200},
         R"({"id":7,"text":"a\/b\"c\\d\n\t\r\b\f\u0001é€","startMs":1200})"},
        {{-3, {}, -45}, R"({"id":-3,"text":"","startMs":-45})"},
    };
    for (const auto& [part, json] : cases)
        EXPECT_EQ(NoteSummarizer::encodedSize(part), json.size()) << json.constData();
}

TEST(NoteSummarizerTest, Batches)
{
    EXPECT_TRUE(NoteSummarizer::batches({}).empty());
    std::vector<HostedSummaryPart> small;
    for (qint64 i = 0; i < 501; ++i)
        small.push_back({i, "hi", 0});
    // These parts are far too small to reach the byte limit, so only the limit of 500 parts splits
    // them.
    EXPECT_EQ(batchSizes(NoteSummarizer::batches(small)), (std::vector<size_t>{500, 1}));

    // Parts of 900 bytes with their comma, texts of slashes and control characters: 99 of them
    // and the brackets make 89,102; a last part that brings the estimate to exactly 90,000
    // still fits, one more byte opens a new batch.
    const qint64 frame = QByteArray(R"({"id":0,"text":"","startMs":0})").size();
    // Builds a part of an exact encoded size from six-byte control characters, two-byte slashes
    // and at most one plain letter. For 900 the text must fill 900 - 1 - 30 = 869 bytes: 144 * 6 +
    // 2 * 2 + 1.
    auto part = [&](qint64 bytesWithComma) {
        const qint64 text = bytesWithComma - 1 - frame;
        QString t = QString(text / 6, QChar(0x01)) + QString(text % 6 / 2, u'/');
        if (text % 2)
            t.append(u'x');
        return HostedSummaryPart{0, t, 0};
    };
    std::vector<HostedSummaryPart> parts(99, part(900));
    // The encoded size leaves out the comma that the batch estimate adds for each part.
    ASSERT_EQ(NoteSummarizer::encodedSize(parts[0]), 899);
    parts.push_back(part(898));
    EXPECT_EQ(batchSizes(NoteSummarizer::batches(parts)), (std::vector<size_t>{100}));
    parts.back() = part(899);
    EXPECT_EQ(batchSizes(NoteSummarizer::batches(parts)), (std::vector<size_t>{99, 1}));
    // The first part of a batch is taken whatever its size.
    const std::vector<HostedSummaryPart> huge = {{0, QString(100'000, u'x'), 0}, {1, "a", 0}};
    EXPECT_EQ(batchSizes(NoteSummarizer::batches(huge)), (std::vector<size_t>{1, 1}));
}

TEST(NoteSummarizerTest, CacheKey)
{
    // The keys are written out in full, so any change in how a key is built fails here, even one
    // that stays consistent with itself.
    EXPECT_EQ(NoteSummarizer::cacheKey({}),
              "brief-v3-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const HostedSummaryPart a{3, "hi", 1200};
    const HostedSummaryPart b{7, QStringLiteral("é/"), -5};
    EXPECT_EQ(NoteSummarizer::cacheKey({a, b}),
              "brief-v3-3af1535103ee298bcafa7f7a6cb5bc1707fbce93d56f0f649fa6c6c469cbea26");
    EXPECT_NE(NoteSummarizer::cacheKey({b, a}), NoteSummarizer::cacheKey({a, b}));
}

TEST(NoteSummarizerTest, Excerpts)
{
    const std::vector<HostedSummaryPart> source = {
        {0, "We ship on Friday. Anna owns the launch.", 1000},
        {1, QStringLiteral("Le caf\u00e9 ouvre \u00e0 huit heures."), 60'000},
    };
    HostedSummary first;
    first.decisions = {{"d", "  Anna owns the launch. ", 0, 999}};
    // Key points come before decisions, so part 0 takes the time 1234 and not 999. The empty quote
    // yields nothing. Part 9 is not in the source, so its quote stands in for the text, and its
    // time of -40 is raised to 0.
    first.keyPoints = {{"k", "We ship on Friday.", 0, 1234},
                       {"k", "", 5, 0},
                       {"k", "a quote nobody said", 9, -40}};
    first.overview = HostedSummaryOverview{"o", {{QStringLiteral("cafe\u0301"), 1, 61'000}}};
    HostedSummary second;
    // The quote is not found in part 0, so it is added to that excerpt on a line of its own.
    second.topics = {{"t", "t", {{"not in the part", 0, 5}}}};
    // Joins the excerpt already begun for part 9, whose first time stays; the late time here has
    // no effect.
    second.actions = {{"a", "another quote", 9, 20'000'000}};

    const std::vector<HostedSummaryPart> expected = {
        // Key points first: the part whole, once, at the entry's own time.
        {0, "We ship on Friday. Anna owns the launch.\nnot in the part", 1234},
        {9, "a quote nobody said\nanother quote", 0},
        // Canonically equivalent text matches.
        {1, QStringLiteral("Le caf\u00e9 ouvre \u00e0 huit heures."), 61'000},
    };
    EXPECT_EQ(NoteSummarizer::excerpts({first, second}, source), expected);
    EXPECT_TRUE(NoteSummarizer::excerpts({}, source).empty());

    HostedSummary longQuotes;
    longQuotes.keyPoints = {{"k", QString(5000, u'a'), 4, 0}, {"k", QString(5000, u'b'), 4, 0}};
    const auto cut = NoteSummarizer::excerpts({longQuotes}, {});
    ASSERT_EQ(cut.size(), 1u);
    // An excerpt is cut at 6000 characters, the line feed included: 5000 + 1 + 999.
    EXPECT_EQ(cut[0].text, QString(5000, u'a') + u'\n' + QString(999, u'b'));
}

TEST(NoteSummarizerTest, UsableTitle)
{
    // Runs of white space become one space and the ends are trimmed before the length is checked,
    // so " a b " passes with three characters. Titles under 3 or over 70 are dropped, not
    // shortened.
    const std::vector<std::pair<std::optional<QString>, std::optional<QString>>> cases = {
        {std::nullopt, std::nullopt},
        {"  Weekly\n sync  ", "Weekly sync"},
        {"Plan  for\tQ3", "Plan for Q3"},
        {"ab", std::nullopt},
        {" a b ", "a b"},
        {QString(70, u'x'), QString(70, u'x')},
        {QString(71, u'x'), std::nullopt},
    };
    for (const auto& [title, expected] : cases)
        EXPECT_EQ(NoteSummarizer::usableTitle(title), expected)
            << title.value_or("none").toStdString();
}
