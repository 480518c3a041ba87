/*
 * Pins the user-facing text built from hosted-service errors, and the date and duration formatting
 * that goes with it. An error is turned into a sentence by `message`, which takes the context the
 * user was working in; `HostedFailure` binds one error to one context and carries that sentence as
 * an exception. The renewal sentences in the allowance rows have the same form as those
 * `AccountFormat::renewsSentence` returns, so a change in the date format is likely to show in
 * both places. All expected texts are literals, so any rewording has to be made here too.
 */
#include "service/AccountFormat.h"
#include "service/HostedFailure.h"

#include <gtest/gtest.h>

namespace {

// Starts with a space because it is appended directly to a finished sentence.
const QString kept = " Your recording is kept in History.";

} // namespace

// The whole sentence table, one row per error and one column per context, written out.
TEST(HostedError, MessagesByContext)
{
    // One error with its three expected texts. They are plain literals instead of being assembled
    // from parts, so a mistake in how sentences are joined cannot hide in the expectation.
    struct Row
    {
        HostedError error;
        // Usually ends by saying the recording is kept in History. The sign-in outcomes (accounts
        // unavailable, cancelled, expired) leave that out and read the same in all three columns.
        const char* dictation;
        // Usually the dictation sentence with "on this computer" in place of History. The
        // allowance rows differ more: the flag `true` changes "AI Notes time" to "AI summaries"
        // and adds the transcript to what is kept, while the other two columns ignore it.
        const char* notes;
        // Carries no sentence about a recording. Invalid requests and a required sign-in also get
        // their own wording here.
        const char* account;
    };
    // Details passed to an error are treated differently. Text given to `unavailable` replaces the
    // standard sentence, while text given to `offline` follows "Ondrel’s web service didn’t start:
    // ". A full stop is added only when the detail lacks one: the folder message already ends in
    // one and is not doubled, the port message gets one. The code "invalid_note" does not reach
    // the user, and an allowance without a date falls back to "Renews on the 1st."
    const std::vector<Row> table = {
        {HostedError::allowanceUsed({"2026-03-01T00:00:00Z", false, {}}),
         "You’ve reached this month’s fair-use dictation limit. Renews Mar 1. Your recording is "
         "kept in History.",
         "This month’s AI Notes time is used. Renews Mar 1. Your recording is kept on this "
         "computer.",
         "This month’s allowance is used. Renews Mar 1."},
        {HostedError::allowanceUsed({"2026-03-01T00:00:00Z", true, {}}),
         "You’ve reached this month’s fair-use dictation limit. Renews Mar 1. Your recording is "
         "kept in History.",
         "This month’s AI summaries are used. Renews Mar 1. Your transcript and recording are "
         "kept on this computer.",
         "This month’s allowance is used. Renews Mar 1."},
        {HostedError::allowanceUsed({}),
         "You’ve reached this month’s fair-use dictation limit. Renews on the 1st. Your "
         "recording is kept in History.",
         "This month’s AI Notes time is used. Renews on the 1st. Your recording is kept on this "
         "computer.",
         "This month’s allowance is used. Renews on the 1st."},
        {HostedError::rateLimited(5),
         "Too many requests at once. Try again in a moment. Your recording is kept in History.",
         "Too many requests at once. Try again in a moment. Your recording is kept on this "
         "computer.",
         "Too many requests at once. Try again in a moment."},
        {HostedError::invalidRequest("invalid_note"),
         "Ondrel couldn’t read that recording. Your recording is kept in History.",
         "Ondrel couldn’t read that recording. Your recording is kept on this computer.",
         "Ondrel couldn’t use that request. Try again."},
        {HostedError::signInRequired(),
         "Sign in to Ondrel to finish this. Your recording is kept in History.",
         "Sign in to Ondrel to finish this. Your recording is kept on this computer.",
         "Sign in to Ondrel first."},
        {HostedError::sessionExpired(),
         "Your sign-in expired. Sign in again. Your recording is kept in History.",
         "Your sign-in expired. Sign in again. Your recording is kept on this computer.",
         "Your sign-in expired. Sign in again."},
        {HostedError::accessCodeInvalid(),
         "That access code has expired or isn’t valid. Enter a current code or sign in. Your "
         "recording is kept in History.",
         "That access code has expired or isn’t valid. Enter a current code or sign in. Your "
         "recording is kept on this computer.",
         "That access code has expired or isn’t valid. Enter a current code or sign in."},
        {HostedError::keychainLocked(),
         "Your keyring hasn’t let Ondrel read your saved sign-in. Open Settings, then Account, "
         "to allow it. Your recording is kept in History.",
         "Your keyring hasn’t let Ondrel read your saved sign-in. Open Settings, then Account, "
         "to allow it. Your recording is kept on this computer.",
         "Your keyring hasn’t let Ondrel read your saved sign-in. Open Settings, then Account, "
         "to allow it."},
        {HostedError::busy(),
         "Ondrel is busy right now. Try again in a moment. Your recording is kept in History.",
         "Ondrel is busy right now. Try again in a moment. Your recording is kept on this "
         "computer.",
         "Ondrel is busy right now. Try again in a moment."},
        {HostedError::unavailable(),
         "Ondrel is temporarily unavailable. Try again shortly. Your recording is kept in "
         "History.",
         "Ondrel is temporarily unavailable. Try again shortly. Your recording is kept on this "
         "computer.",
         "Ondrel is temporarily unavailable. Try again shortly."},
        {HostedError::unavailable("Choose a speech engine in Settings, then retry."),
         "Choose a speech engine in Settings, then retry. Your recording is kept in History.",
         "Choose a speech engine in Settings, then retry. Your recording is kept on this "
         "computer.",
         "Choose a speech engine in Settings, then retry."},
        {HostedError::accountsUnavailable(), "Sign-in isn’t available yet.",
         "Sign-in isn’t available yet.", "Sign-in isn’t available yet."},
        {HostedError::signInCancelled(), "Sign-in was cancelled.", "Sign-in was cancelled.",
         "Sign-in was cancelled."},
        {HostedError::signInExpired(), "That sign-in took too long. Try again.",
         "That sign-in took too long. Try again.", "That sign-in took too long. Try again."},
        {HostedError::offline(),
         "Couldn’t reach Ondrel. Check your internet connection and try again. Your recording "
         "is kept in History.",
         "Couldn’t reach Ondrel. Check your internet connection and try again. Your recording "
         "is kept on this computer.",
         "Couldn’t reach Ondrel. Check your internet connection and try again."},
        {HostedError::offline("Could not use the folder “/x/service”: Not a directory."),
         "Ondrel’s web service didn’t start: Could not use the folder “/x/service”: Not a "
         "directory. Your recording is kept in History.",
         "Ondrel’s web service didn’t start: Could not use the folder “/x/service”: Not a "
         "directory. Your recording is kept on this computer.",
         "Ondrel’s web service didn’t start: Could not use the folder “/x/service”: Not a "
         "directory."},
        {HostedError::offline("no free port on the loopback address"),
         "Ondrel’s web service didn’t start: no free port on the loopback address. Your "
         "recording is kept in History.",
         "Ondrel’s web service didn’t start: no free port on the loopback address. Your "
         "recording is kept on this computer.",
         "Ondrel’s web service didn’t start: no free port on the loopback address."},
        {HostedError::invalidResponse(),
         "Ondrel returned something unreadable. Try again. Your recording is kept in History.",
         "Ondrel returned something unreadable. Try again. Your recording is kept on this "
         "computer.",
         "Ondrel returned something unreadable. Try again."},
    };
    // The texts contain curly quotes, so the comparison is made on UTF-8: `toStdString` encodes
    // the `QString` that way. `what()` names the failing row, since the loop itself gives no
    // position.
    for (const Row& row : table) {
        EXPECT_EQ(row.error.message(HostedContext::dictation).toStdString(), row.dictation)
            << row.error.what();
        EXPECT_EQ(row.error.message(HostedContext::notes).toStdString(), row.notes)
            << row.error.what();
        EXPECT_EQ(row.error.message(HostedContext::account).toStdString(), row.account)
            << row.error.what();
    }

    // The retry delay belongs to the error's identity but not to its text: 5 seconds and no delay
    // are unequal, yet both say "Try again in a moment."
    EXPECT_NE(HostedError::rateLimited(5), HostedError::rateLimited(std::nullopt));
    EXPECT_EQ(HostedError::rateLimited(5).message(HostedContext::dictation),
              HostedError::rateLimited(std::nullopt).message(HostedContext::dictation));
}

TEST(HostedError, FailureDescribesItselfWithTheSentence)
{
    // Uses `offline()` without a detail, so the generic connection sentence is expected and not
    // the one about the web service failing to start.
    const HostedFailure failure(HostedError::offline(), HostedContext::dictation);
    const QString expected =
        "Couldn’t reach Ondrel. Check your internet connection and try again." + kept;
    EXPECT_EQ(failure.errorDescription(), expected);
    // `what()` returns bytes, so it is decoded as UTF-8 before comparing; the apostrophe in
    // "Couldn’t" would not survive a Latin-1 reading.
    EXPECT_EQ(QString::fromUtf8(failure.what()), expected);
    try {
        failure.raise();
    } catch (const HostedFailure& caught) {
        // Both the failure as a whole and its public `error` must come through the throw, so a
        // handler can still branch on the kind of error and not just show its text.
        EXPECT_EQ(caught, failure);
        EXPECT_EQ(caught.error, HostedError::offline());
    }
}

TEST(AccountFormat, RenewalDay)
{
    // The day is taken after conversion to the given zone: 00:30 at +02:00 is 22:30 UTC on the day
    // before, and 2026 has no Feb 29.
    EXPECT_EQ(AccountFormat::day("2026-03-01T00:30:00+02:00", QTimeZone::utc()), "Feb 28");
    // Fractional seconds are accepted, and half a second before midnight is not rounded into the
    // next day.
    EXPECT_EQ(AccountFormat::day("2026-01-31T23:59:59.500Z", QTimeZone::utc()), "Jan 31");
    EXPECT_EQ(AccountFormat::day("2026-12-01T00:00:00Z", QTimeZone::utc()), "Dec 1");
    // A date alone, or a time without a zone, is refused because it does not name a definite
    // instant; the result is empty rather than a guess.
    for (const char* bad : {"", "soon", "2026-03-01", "2026-03-01T00:00:00"})
        EXPECT_EQ(AccountFormat::day(bad, QTimeZone::utc()), std::nullopt) << bad;
    // No zone is passed here, and the expected day is the UTC one. Read in a zone behind UTC, this
    // midnight would be Jan 31.
    EXPECT_EQ(AccountFormat::renewsSentence("2026-02-01T00:00:00Z"), "Renews Feb 1.");
    // Unreadable input still gives a complete sentence, so callers need not handle a missing date.
    EXPECT_EQ(AccountFormat::renewsSentence("not a date"), "Renews on the 1st.");
}

TEST(AccountFormat, Durations)
{
    // The short form uses a single unit and rounds down. Minutes run up to just under two hours
    // (7199 / 60 = 119), then whole hours take over (10799 / 3600 = 2). Negative input counts as
    // zero, and 1 to 59 seconds must not look like nothing left.
    const std::vector<std::pair<qint64, QString>> compact = {
        {-10, "0 min"},   {0, "0 min"},      {59, "under 1 min"}, {60, "1 min"},
        {3600, "60 min"}, {7199, "119 min"}, {7200, "2 h"},       {10799, "2 h"}};
    for (const auto& [seconds, text] : compact)
        EXPECT_EQ(AccountFormat::compact(seconds), text) << seconds;
    // The long form switches to hours at 3600 already and keeps the minutes: 5400 is 1 h and 1800
    // s, so "1 h 30 min". Leftover seconds are dropped, so 3659 is still "1 h", and a zero minute
    // part is left out. Hours do not roll over into days.
    const std::vector<std::pair<qint64, QString>> duration = {
        {0, "0 min"},  {59, "under 1 min"}, {3599, "59 min"},     {3600, "1 h"},
        {3659, "1 h"}, {3660, "1 h 1 min"}, {5400, "1 h 30 min"}, {86400, "24 h"}};
    for (const auto& [seconds, text] : duration)
        EXPECT_EQ(AccountFormat::duration(seconds), text) << seconds;
}
