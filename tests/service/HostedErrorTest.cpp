#include "service/AccountFormat.h"
#include "service/HostedFailure.h"

#include <gtest/gtest.h>

namespace {

const QString kept = " Your recording is kept in History.";
const QString keptHere = " Your recording is kept on this computer.";

} // namespace

TEST(HostedError, MessagesByContext)
{
    using C = HostedContext;
    struct Case
    {
        HostedError error;
        C context;
        QString expected;
    };
    const HostedError used = HostedError::allowanceUsed({"2026-03-01T00:00:00Z", false, {}});
    const HostedError summaries = HostedError::allowanceUsed({"2026-03-01T00:00:00Z", true, {}});
    const std::vector<Case> cases = {
        {used, C::notes, "This month’s AI Notes time is used. Renews Mar 1." + keptHere},
        {used, C::dictation,
         "You’ve reached this month’s fair-use dictation limit. Renews Mar 1." + kept},
        {summaries, C::dictation,
         "You’ve reached this month’s fair-use dictation limit. Renews Mar 1." + kept},
        {HostedError::allowanceUsed({}), C::account,
         "This month’s allowance is used. Renews on the 1st."},
        {summaries, C::notes,
         "This month’s AI summaries are used. Renews Mar 1. Your transcript and recording are "
         "kept on this computer."},
        {HostedError::signInRequired(), C::account, "Sign in to Ondrel first."},
        {HostedError::signInRequired(), C::dictation, "Sign in to Ondrel to finish this." + kept},
        {HostedError::invalidRequest("x"), C::account,
         "Ondrel couldn’t use that request. Try again."},
        {HostedError::invalidRequest("invalid_note"), C::notes,
         "Ondrel couldn’t read that recording." + keptHere},
        {HostedError::signInExpired(), C::dictation, "That sign-in took too long. Try again."},
        {HostedError::accountsUnavailable(), C::notes, "Sign-in isn’t available yet."},
        {HostedError::keychainLocked(), C::account,
         "Your keyring hasn’t let Ondrel read your saved sign-in. Open Settings, then Account, "
         "to allow it."},
        {HostedError::rateLimited(5), C::notes,
         "Too many requests at once. Try again in a moment." + keptHere},
        {HostedError::invalidResponse(), C::account,
         "Ondrel returned something unreadable. Try again."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.message(c.context), c.expected) << c.error.what();

    EXPECT_NE(HostedError::rateLimited(5), HostedError::rateLimited(std::nullopt));
    EXPECT_EQ(HostedError::rateLimited(5).message(C::dictation),
              HostedError::rateLimited(std::nullopt).message(C::dictation));
}

TEST(HostedError, FailureDescribesItselfWithTheSentence)
{
    const HostedFailure failure(HostedError::offline(), HostedContext::dictation);
    const QString expected =
        "Couldn’t reach Ondrel. Check your internet connection and try again." + kept;
    EXPECT_EQ(failure.errorDescription(), expected);
    EXPECT_EQ(QString::fromUtf8(failure.what()), expected);
    try {
        failure.raise();
    } catch (const HostedFailure& caught) {
        EXPECT_EQ(caught, failure);
        EXPECT_EQ(caught.error, HostedError::offline());
    }
}

TEST(AccountFormat, RenewalDay)
{
    EXPECT_EQ(AccountFormat::day("2026-03-01T00:30:00+02:00", QTimeZone::utc()), "Feb 28");
    EXPECT_EQ(AccountFormat::day("2026-01-31T23:59:59.500Z", QTimeZone::utc()), "Jan 31");
    EXPECT_EQ(AccountFormat::day("2026-12-01T00:00:00Z", QTimeZone::utc()), "Dec 1");
    for (const char* bad : {"", "soon", "2026-03-01", "2026-03-01T00:00:00"})
        EXPECT_EQ(AccountFormat::day(bad, QTimeZone::utc()), std::nullopt) << bad;
    EXPECT_EQ(AccountFormat::renewsSentence("2026-02-01T00:00:00Z"), "Renews Feb 1.");
    EXPECT_EQ(AccountFormat::renewsSentence("not a date"), "Renews on the 1st.");
}

TEST(AccountFormat, Durations)
{
    const std::vector<std::pair<qint64, QString>> compact = {
        {-10, "0 min"},   {0, "0 min"},      {59, "under 1 min"}, {60, "1 min"},
        {3600, "60 min"}, {7199, "119 min"}, {7200, "2 h"},       {10799, "2 h"}};
    for (const auto& [seconds, text] : compact)
        EXPECT_EQ(AccountFormat::compact(seconds), text) << seconds;
    const std::vector<std::pair<qint64, QString>> duration = {
        {0, "0 min"},  {59, "under 1 min"}, {3599, "59 min"},     {3600, "1 h"},
        {3659, "1 h"}, {3660, "1 h 1 min"}, {5400, "1 h 30 min"}, {86400, "24 h"}};
    for (const auto& [seconds, text] : duration)
        EXPECT_EQ(AccountFormat::duration(seconds), text) << seconds;
}
