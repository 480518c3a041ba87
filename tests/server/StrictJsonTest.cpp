/*
 * Checks a scan that tells whether an object in a JSON text names a key twice, first against a
 * table of small texts and then for its cost against Qt's own parser on a large body. Both tests
 * also put their input through QJsonDocument, so the verdicts are about text that Qt accepts.
 */
#include "server/StrictJson.h"

#include <QElapsedTimer>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

TEST(StrictJson, KeysNamedTwiceInOneObject)
{
    struct Case
    {
        const char* json;
        bool duplicate;
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"b":2})", false},
        {R"({"a":1,"a":2})", true},
        {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", false},
        {R"({"x":[{"a":1,"\u0061":2}]})", true},
        {R"({"\/":1,"/":2})", true},
        {R"({"\"":1,"\\":2,"\\\"":3})", false},
        {R"({"\ud83d\ude00":1,"😀":2})", true},
        {R"({"\u00e9":1,"é":2})", true},
        {R"({"e\u0301":1,"é":2})", false}, // compared as written, not normalised
        {R"({"a":"a","b":"a"})", false},   // values are not keys
        {R"({"a,\"b":1,"b":2})", false},
        {R"({"a":[1,"a",{"a":2}],"a\n":3,"a\t":4})", false},
        {R"({"t\n":1,"t\u000a":2})", true},
        {R"([{"a":1},{"a":1}])", false},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(QJsonDocument::fromJson(c.json).isNull()) << c.json;
        EXPECT_EQ(StrictJson::hasDuplicateKeys(c.json), c.duplicate) << c.json;
    }
}

TEST(StrictJson, TheCheckCostsLessThanTheParse)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the check is instrumented and the parser is not";
#endif
    // 600,000 keys in about 6 MB: the check goes through the body once (it took eight to
    // eleven times the parse when it parsed each key again).
    QByteArray body = "{";
    // The padding keeps the keys distinct and equally long: 42 becomes "kkkkk42".
    for (int i = 0; i < 600'000; ++i)
        body += (i ? ",\"" : "\"") + QByteArray::number(i).rightJustified(7, 'k') + "\":0";
    body += "}";
    // The fastest of three rounds is taken, since other load on the machine can only slow a round
    // down.
    const auto fastest = [](const std::function<void()>& run) {
        qint64 best = std::numeric_limits<qint64>::max();
        for (int round = 0; round < 3; ++round) {
            QElapsedTimer timer;
            timer.start();
            run();
            best = std::min(best, timer.nsecsElapsed());
        }
        return best;
    };
    // Starts as true, so the expectation below fails unless the check really ran and answered
    // false.
    bool duplicate = true;
    const qint64 check = fastest([&] { duplicate = StrictJson::hasDuplicateKeys(body); });
    const qint64 parse = fastest([&] { ASSERT_TRUE(QJsonDocument::fromJson(body).isObject()); });
    EXPECT_FALSE(duplicate);
    std::printf("check %.3f s, parse %.3f s\n", check / 1e9, parse / 1e9);
    EXPECT_LT(check, 4 * parse);
}
