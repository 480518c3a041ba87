/*
 * Checks how AccountView is decoded from JSON, kept in a cache and turned into display texts. The
 * decoding tests pass hand-written JSON through one small helper and look at the resulting fields,
 * or at the error thrown when a required part is absent or of the wrong type. The later tests
 * build on that: a decoded view must survive both the cache and its own JSON form, and the texts
 * are computed from fields set directly. The tests share no state, so each can run alone.
 */
#include "service/AccountView.h"
#include "platform/Defaults.h"
#include "platform/JsonCoding.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

namespace {

AccountView read(const char* json)
{
    return AccountView::fromJson(Json::parse(QByteArray(json)));
}

} // namespace

TEST(AccountView, MissingOptionalValuesTakeTheirDefaults)
{
    // A null email and a numeric kind count as missing rather than as errors. The expected view
    // sets nothing but the account, so the comparison also holds the other compared fields to
    // their initial values.
    const AccountView v =
        read(R"({"account":{"id":"u1","email":null,"kind":7},"limits":{},"usage":{}})");
    AccountView expected;
    expected.account = {"u1", "", "google"};
    EXPECT_EQ(v, expected);
    EXPECT_FALSE(v.limits.notesEnabled);
    EXPECT_FALSE(v.reviewArchive);
}

TEST(AccountView, NumbersAreReadAsNonNegativeWholeNumbers)
{
    // Fractions round (600.6 gives 601) and negatives become 0. A number as large as 1e16 also
    // becomes 0 instead of being capped, and the string "12" is not converted. Remaining is then
    // limit minus rounded usage: 7200 - 601 = 6599 and 36000 - 0 = 36000.
    const AccountView v = read(R"({"account":{"id":"u"},
        "limits":{"dictationSeconds":7200,"notesSeconds":36000,"summaries":"12"},
        "usage":{"dictationSeconds":600.6,"notesSeconds":-3,"summaries":1e16}})");
    EXPECT_EQ(v.usage.dictationSeconds, 601);
    EXPECT_EQ(v.usage.notesSeconds, 0);
    EXPECT_EQ(v.usage.summaries, 0);
    EXPECT_EQ(v.limits.summaries, 0);
    EXPECT_TRUE(v.limits.notesEnabled);
    // No remaining member: computed from limits and usage.
    EXPECT_EQ(v.remaining, (AccountView::Remaining{6599, 36000}));

    // A half rounds up: 12.5 gives 13.
    EXPECT_EQ(
        read(
            R"({"account":{"id":"u"},"limits":{"dictationSeconds":12.5},"usage":{"dictationSeconds":-2.5}})")
            .limits.dictationSeconds,
        13);
}

TEST(AccountView, RemainingIsTakenAsSentWhenPresent)
{
    // Both documents below share this fragment, so they differ in the remaining member alone.
    const char* limits =
        R"("limits":{"dictationSeconds":100,"notesSeconds":600,"notesEnabled":false},"usage":{})";
    // Once remaining is an object it replaces the computed values entirely: -5 becomes 0, and the
    // absent notesSeconds is 0, not the limit of 600.
    const AccountView sent = read((std::string(R"({"account":{"id":"u"},)") + limits +
                                   R"(,"remaining":{"dictationSeconds":-5}})")
                                      .c_str());
    EXPECT_EQ(sent.remaining, (AccountView::Remaining{0, 0}));
    EXPECT_FALSE(sent.limits.notesEnabled);
    // A remaining member that isn't an object counts as absent, so the values are computed: 100 -
    // 0 and 600 - 0. Switched-off notes don't reduce the 600.
    const AccountView computed = read(
        (std::string(R"({"account":{"id":"u"},)") + limits + R"(,"remaining":"lots"})").c_str());
    EXPECT_EQ(computed.remaining, (AccountView::Remaining{100, 600}));
}

TEST(AccountView, IdentityAndAllowancesAreRequired)
{
    // Each entry breaks one requirement. Limits and usage may be empty objects, but not absent or
    // another type.
    for (const char* bad : {
             R"([])",
             R"({"account":{"id":5},"limits":{},"usage":{}})",
             R"({"account":{},"limits":{},"usage":{}})",
             R"({"account":{"id":"u"},"limits":[],"usage":{}})",
             R"({"account":{"id":"u"},"limits":{}})",
         }) {
        EXPECT_THROW(read(bad), Json::DecodeError) << bad;
    }
}

TEST(AccountView, CacheRoundTripsThroughTheDefaults)
{
    AccountView v = read(R"({"account":{"id":"u","email":"a@b.c","kind":"invite"},
        "limits":{"dictationSeconds":10,"notesSeconds":20,"summaries":3},
        "usage":{"period":"2026-03","resetsAt":"2026-04-01T00:00:00Z"},
        "remaining":{"dictationSeconds":1,"notesSeconds":2},"reviewArchive":true})");
    auto defaults = Defaults::inMemory();
    EXPECT_FALSE(AccountView::cached(*defaults));
    ASSERT_TRUE(v.writeCache(*defaults));
    EXPECT_EQ(AccountView::cached(*defaults), v);
    EXPECT_EQ(AccountView::fromJson(v.toJson()), v);

    // An unreadable cache entry must read as no cache, without throwing.
    defaults->setData(AccountView::cacheKey, "{not json");
    EXPECT_FALSE(AccountView::cached(*defaults));
}

TEST(AccountView, DerivedTexts)
{
    // The initial is the uppercased first letter of the email; with no email it depends on the
    // kind. Uppercasing can lengthen it, as ß becomes SS, so it isn't always one character.
    AccountView v;
    v.account = {"u", "élise@example.com", "google"};
    EXPECT_EQ(v.avatarInitial(), "É");
    v.account = {"u", "", "invite"};
    EXPECT_EQ(v.avatarInitial(), "A");
    v.account = {"u", "", "google"};
    EXPECT_EQ(v.avatarInitial(), "O");
    v.account = {"u", "ßig@example.com", "google"};
    EXPECT_EQ(v.avatarInitial(), "SS");

    // A dictation limit of 0 means unlimited, so that caption tells the time used: 4500 s is 1 h
    // 15 min. Notes have 2520 s, or 42 min, left of 36000 s, or 10 h.
    v.limits = {0, 36000, true, 0};
    v.remaining = {0, 2520};
    v.usage.dictationSeconds = 4500;
    v.usage.resetsAt = "2026-01-01T00:00:00Z";
    EXPECT_EQ(v.sidebarSummary(), "42 min of Notes left");
    EXPECT_EQ(v.dictationCaption(), "1 h 15 min used · unlimited (fair use)");
    EXPECT_EQ(v.notesCaption(), "42 min of 10 h left · renews Jan 1");
    // A reset time that isn't a date drops the renewal part, and 30 s left shows as under a minute
    // instead of 0.
    v.usage.resetsAt = "next month";
    v.remaining.notesSeconds = 30;
    EXPECT_EQ(v.notesCaption(), "under 1 min of 10 h left");
    v.limits.notesEnabled = false;
    EXPECT_EQ(v.sidebarSummary(), "");
}

// The engine's readiness message becomes the connection check's line: one short line of plain
// text, or the outage sentence when the service sent no such line.
TEST(AccountView, TheEngineMessageIsOneShortLineOrTheOutageSentence)
{
    const QString outage = QStringLiteral("Ondrel is temporarily unavailable. Try again shortly.");
    const QString choose = QStringLiteral("Choose a speech engine in Settings, then retry.");
    struct Case
    {
        const char* name;
        QJsonValue engine;
        std::optional<QString> problem;
    };
    const QString longest = QString(300, QLatin1Char('x'));
    // Trimming comes before the checks, so a line break at the end is harmless while one inside
    // brings the outage sentence. A message over 300 characters is replaced whole, not cut.
    const std::vector<Case> cases = {
        {"absent", QJsonValue(QJsonValue::Undefined), std::nullopt},
        {"ready", QJsonObject{{"ready", true}, {"message", "ignored"}}, std::nullopt},
        {"trimmed", QJsonObject{{"ready", false}, {"message", "  " + choose + "\n"}}, choose},
        {"300 characters", QJsonObject{{"ready", false}, {"message", longest}}, longest},
        {"301 characters", QJsonObject{{"ready", false}, {"message", longest + "x"}}, outage},
        {"a page with line breaks",
         QJsonObject{{"ready", false},
                     {"message", QString(200, QLatin1Char('a')) + "\n" +
                                     QString(200, QLatin1Char('b')) + QChar(0x2028) +
                                     QString(16, QLatin1Char('c'))}},
         outage},
        {"a line separator", QJsonObject{{"ready", false}, {"message", "a\u2028b"}}, outage},
        {"a control character", QJsonObject{{"ready", false}, {"message", "a\tb"}}, outage},
        {"a format character", QJsonObject{{"ready", false}, {"message", "a\u202Eb"}}, outage},
        {"no message", QJsonObject{{"ready", false}}, outage},
    };
    for (const Case& c : cases) {
        QJsonObject top{{"account", QJsonObject{{"id", "u"}}},
                        {"limits", QJsonObject{}},
                        {"usage", QJsonObject{}}};
        if (!c.engine.isUndefined())
            top.insert("engine", c.engine);
        const AccountView view = AccountView::fromJson(top);
        EXPECT_EQ(view.engineProblem, c.problem) << c.name;
        // The cached copy reads back the same.
        EXPECT_EQ(AccountView::fromJson(view.toJson()).engineProblem, c.problem) << c.name;
    }
}
