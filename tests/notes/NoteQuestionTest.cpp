/*
 * Checks how a question about a recorded note is prepared, allowed, answered and refused. Question
 * text is cleaned, the note is tested for being ready and long enough, a hosted answer is turned
 * into sentences tied to times in the recording, and an error is turned into a message for the
 * user. Most tests walk a table of named cases, and the name or error text is printed when a row
 * fails. The tests share no state: each builds its own input, with one helper making the notes
 * where they are needed.
 */
#include "notes/processing/NoteQuestion.h"

#include "service/HostedError.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

using State = NoteQuestion::State;
using Sentence = NoteQuestion::Sentence;

// The id is random, so no expectation may depend on it. The turns are taken as given, without
// checking them against the duration.
Note noteWith(const std::vector<NoteTurn>& turns, qint64 durationMs, NoteState state)
{
    Note note;
    note.id = QUuid::createUuid();
    note.state = state;
    note.durationMs = durationMs;
    note.turns = turns;
    return note;
}

// Cleaning collapses every run of whitespace, including tabs, line breaks and the wide space
// U+2003, to one plain space, and trims both ends. The limit is 500 characters, and a cut that
// lands just after a space must not leave that space at the end.
TEST(NoteQuestion, Cleaning)
{
    // A letter plus a combining accent: two UTF-16 units but one visible character. 600 of them
    // are 1200 units and must be cut to 1000, so a limit counted in units would keep only 250
    // characters.
    const QString decomposed = "e\u0301";
    struct Case
    {
        const char* name;
        QString text;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"blanks, runs and line breaks", "  what  did \t we\n\ndecide\u2003? ",
         "what did we decide ?"},
        {"cut to 500", QString(600, u'a'), QString(500, u'a')},
        {"a cut on a space is trimmed", QString(499, u'a') + "   bcd", QString(499, u'a')},
        {"characters, not units", decomposed.repeated(600), decomposed.repeated(500)},
        {"one letter stays one letter", " a ", "a"},
        {"nothing", " \n ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoteQuestion::clean(c.text), c.expected) << c.name;
    }
}

TEST(NoteQuestion, WhichNotesCanBeAsked)
{
    // Blanks around a turn do not count; the line between two turns' texts does.
    const QString nineteen(19, u'x');
    struct Case
    {
        const char* name;
        std::vector<NoteTurn> turns;
        NoteState state;
        bool expected;
    };
    // The threshold is 40 characters. The two turns reach it exactly as 19 + 1 for the line break
    // + 20. The last two rows have 400 characters, so only their state can be what refuses them.
    const std::vector<Case> cases = {
        {"40 characters", {{"you", 0, 1, "  " + QString(40, u'x') + "  "}}, NoteState::ready, true},
        {"39 characters",
         {{"you", 0, 1, "  " + QString(39, u'x') + "  "}},
         NoteState::ready,
         false},
        {"two turns of 19 and 20",
         {{"you", 0, 1, nineteen}, {"them", 1, 2, nineteen + "y"}},
         NoteState::ready,
         true},
        {"finishing", {{"you", 0, 1, QString(400, u'x')}}, NoteState::finishing, false},
        {"retry", {{"you", 0, 1, QString(400, u'x')}}, NoteState::retry, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoteQuestion::canAsk(noteWith(c.turns, 0, c.state)), c.expected) << c.name;
    }
}

TEST(NoteQuestion, AnswersPlacedInTheRecording)
{
    // Each matching quote below opens its turn, so it is placed at 0 or 60'000 ms.
    const std::vector<NoteTurn> turns = {{"you", 0, 10'000, "We ship on Friday."},
                                         {"them", 60'000, 70'000, "Budget is fine."}};
    const auto sentence = [](const QString& text, std::vector<HostedSummaryEvidence> evidence) {
        return HostedAnswerSentence{text, std::move(evidence)};
    };
    struct Case
    {
        const char* name;
        HostedAnswer answer;
        qint64 durationMs;
        State expected;
    };
    // An evidence entry holds a quote, a part id and a start time. A quote found in the turns,
    // whatever its letter case, is placed by the turn and its own time is ignored: "We ship on"
    // claims 80'000 but lands at 0. That beats "Budget is" at 60'000, although it is listed
    // second. Sentences keep the answer's order and are not sorted by time. Blank text or missing
    // evidence drops a sentence, and if none remain the result is the same as for an answer marked
    // not found.
    const std::vector<Case> cases = {
        {"not found",
         {false, {sentence("We ship.", {{"We ship", 0, 0}})}},
         90'000,
         State::notFound()},
        {"no usable sentence",
         {true, {sentence(" \n ", {{"We ship", 0, 0}}), sentence("We ship.", {})}},
         90'000,
         State::notFound()},
        {"earliest evidence, trimmed text, answer order",
         {true,
          {sentence("  Budget is fine.\n", {{"budget IS", 1, 0}}),
           sentence("They ship Friday.", {{"Budget is", 1, 0}, {"We ship on", 0, 80'000}})}},
         90'000,
         State::answered(
             {{"Budget is fine.", 60'000, "budget IS"}, {"They ship Friday.", 0, "We ship on"}})},
        {"unknown quotes use their own times, clamped",
         {true,
          {sentence("Before.", {{"never said", 0, -500}}),
           sentence("After.", {{"never said", 0, 95'000}})}},
         90'000,
         State::answered({{"Before.", 0, "never said"}, {"After.", 90'000, "never said"}})},
        {"no duration, no upper clamp",
         {true, {sentence("After.", {{"never said", 0, 95'000}})}},
         0,
         State::answered({{"After.", 95'000, "never said"}})},
        {"the first of equal times keeps its quote",
         {true, {sentence("Tie.", {{"first", 0, 5'000}, {"second", 0, 5'000}})}},
         90'000,
         State::answered({{"Tie.", 5'000, "first"}})},
    };
    // With a duration of 90'000, times of -500 and 95'000 become 0 and 90'000. A duration of 0
    // means the length is unknown, so 95'000 stays.
    for (const auto& c : cases) {
        const Note note = noteWith(turns, c.durationMs, NoteState::ready);
        EXPECT_EQ(NoteQuestion::stateFor(c.answer, note), c.expected) << c.name;
    }
}

TEST(NoteQuestion, FailureMessages)
{
    // Messages are compared exactly, curly apostrophes included, so any change of wording has to
    // be made here as well.
    const QString allowance =
        "This month’s AI summaries and questions are used. They renew on the 1st.";
    const QString tooMany = "Too many requests at once. Try again in a moment.";
    const QString signIn = "Sign in to Ondrel again to ask about this recording.";
    const QString offline = "Couldn’t reach Ondrel. Check your connection and try again.";
    const QString other = "Couldn’t answer that right now. Try again.";
    const QString keyNeeded = "Summaries and questions need your Groq key. Connect your Groq "
                              "account in Settings, then try again.";
    // Details passed to an offline error are shown after a fixed prefix, and those of an
    // unavailable error replace the general message. Details of an invalid request are left out.
    const std::pair<HostedError, QString> cases[] = {
        {HostedError::allowanceUsed({}), allowance},
        {HostedError::rateLimited(30), tooMany},
        {HostedError::busy(), tooMany},
        {HostedError::signInRequired(), signIn},
        {HostedError::sessionExpired(), signIn},
        {HostedError::accessCodeInvalid(), signIn},
        {HostedError::keychainLocked(), signIn},
        {HostedError::offline(), offline},
        {HostedError::offline("Could not use the folder “/home/u/.local/share/Kelvane”: it is a "
                              "link."),
         "Ondrel’s web service didn’t start: Could not use the folder "
         "“/home/u/.local/share/Kelvane”: it is a link."},
        {HostedError::invalidRequest("bad"), other},
        {HostedError::unavailable(), other},
        {HostedError::unavailable(keyNeeded), keyNeeded},
        {HostedError::accountsUnavailable(), other},
        {HostedError::signInCancelled(), other},
        {HostedError::signInExpired(), other},
        {HostedError::invalidResponse(), other},
    };
    // Both overloads must agree, whether the error arrives as an object or inside an exception
    // pointer.
    for (const auto& [error, message] : cases) {
        EXPECT_EQ(NoteQuestion::failure(error), message) << error.what();
        EXPECT_EQ(NoteQuestion::failure(std::make_exception_ptr(error)), message) << error.what();
    }
    EXPECT_EQ(NoteQuestion::failure(std::runtime_error("disk")), other);
    // A thrown value need not derive from std::exception, and a null pointer must not be rethrown,
    // as that is undefined behaviour. Both fall back to the general message.
    EXPECT_EQ(NoteQuestion::failure(std::make_exception_ptr(42)), other);
    EXPECT_EQ(NoteQuestion::failure(std::exception_ptr()), other);
}

} // namespace

TEST(NoteQuestion, EvidenceAtTheTimeLimitsIsReadWithinTheRecording)
{
    // The start time is the lowest 64-bit integer, which parsing must already turn into 0, before
    // any placing is done.
    const HostedAnswer answer = HostedAnswer::fromJson(QJsonDocument::fromJson(R"({"found": true,
        "sentences": [{"text": "Friday", "evidence": [{"quote": "the", "partId": 0,
                                                       "startMs": -9223372036854775808}]}]})")
                                                           .object());
    // These two stop the test on a wrong size, so the indexing that follows cannot run past an
    // empty list.
    ASSERT_EQ(answer.sentences.size(), 1u);
    ASSERT_EQ(answer.sentences[0].evidence.size(), 1u);
    EXPECT_EQ(answer.sentences[0].evidence[0].startMs, 0);
    const Note note =
        noteWith({{"you", 0, 10'000, "the plan and the date"}}, 10'000, NoteState::ready);
    EXPECT_EQ(NoteQuestion::stateFor(answer, note), State::answered({{"Friday", 0, "the"}}));
}
