#include "notes/processing/NoteProcessor.h"
#include "notes/processing/NoteSummarizer.h"
#include "notes/store/AACNoteExporter.h"
#include "notes/store/NoteAudioExporting.h"
#include "notes/store/NotesStore.h"
#include "platform/JsonCoding.h"
#include "platform/OperationCancelled.h"
#include "service/HostedError.h"
#include "support/AudioFixtures.h"
#include "support/FileSizeLimit.h"
#include "support/TaskRunner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The notes calls of the web service, answered in-process from scripts.
class ScriptedNotesService : public HostedNotesService
{
public:
    // Answers in order; when they run out, `transcribe` answers.
    std::deque<std::function<HostedNoteTranscript()>> transcriptions;
    // The blanks and the line break around the text show that the stored turn is trimmed. The
    // remaining allowance in the answer is what the processor hands to its callback, once per
    // transcribed section.
    std::function<HostedNoteTranscript(const QByteArray& wav)> transcribe = [](const QByteArray&) {
        return HostedNoteTranscript{" Hello there, this is the weekly planning call.\n",
                                    {},
                                    3,
                                    HostedRemaining{std::nullopt, 3600}};
    };
    // The title carries extra spaces inside and around it, which the processor tidies to "Launch
    // plan" before the note takes it over.
    std::function<HostedSummary(const std::vector<HostedSummaryPart>&)> summarizer =
        [](const std::vector<HostedSummaryPart>&) {
            HostedSummary s;
            s.title = QStringLiteral("  Launch   plan ");
            s.keyPoints = {{"We ship", "ship", 0, 0}};
            return s;
        };
    std::vector<QString> languages;
    // One entry per upload, including uploads that end in an error, so its size counts the
    // attempts.
    std::vector<qsizetype> uploadedBytes;
    std::vector<std::vector<HostedSummaryPart>> summaryRequests;

    // The arguments are taken by value because a coroutine copies them into its frame; a reference
    // could dangle once the caller goes on.
    QCoro::Task<HostedNoteTranscript> transcribeNote(QByteArray wav, QString language,
                                                     std::stop_token) override
    {
        languages.push_back(language);
        uploadedBytes.push_back(wav.size());
        if (!transcriptions.empty()) {
            // Taken off the queue before it runs, because the script may throw. Otherwise a retry
            // would get the same answer again.
            auto next = std::move(transcriptions.front());
            transcriptions.pop_front();
            co_return next();
        }
        co_return transcribe(wav);
    }
    QCoro::Task<HostedSummary> summarize(std::vector<HostedSummaryPart> parts,
                                         std::stop_token) override
    {
        summaryRequests.push_back(parts);
        co_return summarizer(parts);
    }
    QCoro::Task<HostedAnswer> ask(QString, std::vector<HostedSummaryPart>, std::stop_token) override
    {
        throw HostedError::unavailable();
        // Not reached, but the keyword makes this function a coroutine, so the error comes out
        // when the task is awaited and not at the call.
        co_return {};
    }
};

// Records what it was asked to join and writes a small target file.
class RecordingExporter : public NoteAudioExporting
{
public:
    std::vector<std::vector<NoteAudioPiece>> exports;
    // Runs before the audio lands in place of the target.
    std::function<void()> beforeWrite;
    bool fail = false;
    // Does the joining when set, in place of writing a stand-in.
    NoteAudioExporting* real = nullptr;

    void exportAudio(const std::vector<NoteAudioPiece>& pieces, const QString& target) override
    {
        // Recorded first, so a call that fails afterwards is counted too.
        exports.push_back(pieces);
        if (beforeWrite)
            beforeWrite();
        // A real exporter takes over the whole job, so `fail` has no effect while one is set.
        if (real)
            return real->exportAudio(pieces, target);
        if (fail)
            throw std::runtime_error("encoder failed");
        QFile file(target);
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write");
        // The content is no real audio; the tests look at whether the file exists and what it is
        // called.
        file.write("audio");
        file.close();
    }
};

// The declared return type lets a lambda that does nothing but throw fit the script type, which
// has to return a transcript.
HostedNoteTranscript throwing(HostedError error)
{
    throw error;
}

// Wires the processor to the store and the scripts, and collects what its callbacks report. The
// callbacks and the clock capture the fixture itself, so the processor must not outlive it.
class NoteProcessorTest : public ::testing::Test
{
protected:
    NoteProcessorTest()
        : store(folder.path())
        , processor(
              store, service, exporter, clock(), [this](const Note& n) { changes.push_back(n); },
              [this](const HostedRemaining& r) { remaining.push_back(r); },
              [this](const HostedError& e) { accountErrors.push_back(e); })
    {}

    SignInClock clock()
    {
        // The current time is fixed, so nothing in a pass depends on when the test runs.
        return {[] { return QDateTime::fromSecsSinceEpoch(0); },
                [this](double seconds, std::stop_token stop) -> QCoro::Task<void> {
                    // Notes the requested wait and returns at once, so pauses of 2, 6 or 15
                    // seconds cost no time. The hook runs before the stop is checked, which lets a
                    // test request a stop in the middle of a pause.
                    sleeps.push_back(seconds);
                    if (onSleep)
                        onSleep();
                    // A pause that ran out just as the stop came ends normally.
                    if (stop.stop_requested() && !sleepEndsAnyway)
                        throw OperationCancelled();
                    co_return;
                }};
    }

    // A note with `count` closed 30 s sections starting every 28 s, each file `bytes` long.
    Note makeNote(NoteState state, int count, qint64 bytes = 32'044)
    {
        Note note;
        note.id = QUuid::createUuid();
        note.state = state;
        note.language = QStringLiteral("de");
        // Left from an imagined earlier attempt: a test can see whether a pass cleared, replaced
        // or kept it.
        note.message = QStringLiteral("earlier message");
        // Each section overlaps the one before by 2 s: the first ends at 30,000 ms and the second
        // starts at 28,000.
        for (int i = 0; i < count; ++i)
            note.sections.push_back({i, i * 28'000, i * 28'000 + 30'000, true, false, {}, {}});
        store.create(note);
        // A WAVE header takes 44 bytes, so the sample data gets the rest and the whole file has
        // the size asked for. A size under 44 would make the data length negative.
        for (int i = 0; i < count; ++i)
            AudioFixtures::writeWave(store.sectionAudioURL(note.id, i), bytes - 44);
        return note;
    }

    // `count` final turns of 2800 characters, a minute apart, each one part of its own.
    void addLongTurns(const QUuid& id, int count)
    {
        store.update(id, [count](Note& n) {
            // Final turns need no transcription or joining, so a pass on this note goes straight
            // to the summary.
            n.turnsFinal = true;
            // The label is padded to two digits, so it has 7 characters for up to 100 turns, and 7
            // + 2,793 make 2,800. The numbers also keep the texts distinct.
            for (int i = 0; i < count; ++i)
                n.turns.push_back(
                    {"room", i * 60'000, i * 60'000 + 59'000,
                     QStringLiteral("part%1 ").arg(i, 2, 10, QChar(u'0')) + QString(2793, u'x')});
        });
    }

    NoteProcessOutcome process(const QUuid& id, std::stop_token stop = {})
    {
        // Runs the coroutine to its end before returning, so the checks after it see the finished
        // pass. The default token can't request a stop.
        return TaskRunner::run(processor.process(id, stop));
    }

    // Reads the note back from the store, so checks see what was saved and not a copy held in
    // memory. A note that is missing makes value() throw.
    Note stored(const QUuid& id) { return store.load(id).value(); }

    // Declared first, so it is destroyed last and the folder is still there while the store and
    // processor go away.
    QTemporaryDir folder;
    NotesStore store;
    ScriptedNotesService service;
    RecordingExporter exporter;
    std::vector<double> sleeps;
    std::function<void()> onSleep;
    bool sleepEndsAnyway = false;
    std::vector<Note> changes;
    std::vector<HostedRemaining> remaining;
    std::vector<HostedError> accountErrors;
    // Declared after the store, the service, the exporter and the lists its callbacks fill,
    // because it is built with references to them.
    NoteProcessor processor;
};

} // namespace

TEST(NoteProcessorTexts, Messages)
{
    EXPECT_EQ(NoteProcessor::summaryFailedMessage,
              "The summary needs another attempt. Your transcript and recording are kept on this "
              "computer.");
    EXPECT_EQ(NoteProcessor::audioUnreadableMessage,
              "The saved audio could not be read. Your transcript is kept on this computer.");
    EXPECT_EQ(NoteProcessor::unfinishedMessage,
              "This note could not be finished. Your recording is kept on this computer.");
}

TEST_F(NoteProcessorTest, TranscribesEverySectionThenFinishesTheNote)
{
    const Note note = makeNote(NoteState::finishing, 3);
    ASSERT_EQ(process(note.id), NoteProcessOutcome::finished);

    EXPECT_EQ(service.languages, std::vector<QString>(3, "de"));
    // The allowance is reported after each of the three uploads.
    EXPECT_EQ(remaining.size(), 3u);
    const Note done = stored(note.id);
    EXPECT_EQ(done.state, NoteState::ready);
    EXPECT_TRUE(done.message.isEmpty());
    EXPECT_TRUE(done.processingStage.isEmpty());
    EXPECT_TRUE(done.turnsFinal);
    const QString sentence = QStringLiteral("Hello there, this is the weekly planning call.");
    ASSERT_EQ(done.turns.size(), 1u);
    // The three trimmed answers join with single spaces into one turn.
    EXPECT_EQ(done.turns[0].text, QStringList(3, sentence).join(u' '));
    EXPECT_EQ(done.audioFile, "audio.m4a");
    // Pieces skip what the section before already holds.
    ASSERT_EQ(exporter.exports.size(), 1u);
    // The second and third sections skip their first 2,000 ms, the part in which they overlap the
    // section before. The first skips nothing.
    std::vector<qint64> skips;
    for (const NoteAudioPiece& p : exporter.exports[0])
        skips.push_back(p.skipMs);
    EXPECT_EQ(skips, (std::vector<qint64>{0, 2000, 2000}));
    // Only the joined audio and the note file are left.
    EXPECT_EQ(QDir(folder.filePath(note.id.toString(QUuid::WithoutBraces).toUpper()))
                  .entryList(QDir::Files),
              QStringList({"audio.m4a", "note.json"}));
    // The summary: one request, cached under its key, its title tidied and adopted.
    ASSERT_EQ(service.summaryRequests.size(), 1u);
    EXPECT_EQ(done.title, "Launch plan");
    ASSERT_TRUE(done.summary);
    // The cache key follows from the request's parts, so the same transcript finds its summary
    // again.
    EXPECT_EQ(done.summaryCache.count(NoteSummarizer::cacheKey(service.summaryRequests[0])), 1u);
    // The last change reported is the same note as the stored one, so a listener does not have to
    // read it again.
    EXPECT_EQ(changes.back(), done);

    // Finishing again, with a refresh asked for and the cache kept, asks nothing; neither does
    // a note that is finished.
    store.update(note.id, [](Note& n) { n.summaryRefreshRequested = true; });
    // The first call finds the cached summary and clears the refresh flag; the second has nothing
    // left to do.
    EXPECT_EQ(process(note.id), NoteProcessOutcome::finished);
    EXPECT_EQ(process(note.id), NoteProcessOutcome::finished);
    EXPECT_EQ(service.summaryRequests.size(), 1u);
    EXPECT_EQ(service.uploadedBytes.size(), 3u);
    EXPECT_EQ(exporter.exports.size(), 1u);
    EXPECT_FALSE(stored(note.id).summaryRefreshRequested);
}

TEST_F(NoteProcessorTest, WaitingCases)
{
    struct Case
    {
        const char* name;
        NoteState state;
        int sections;
        // Reopens the last section, as if it were still being recorded.
        bool lastOpen;
        NoteProcessOutcome expected;
        size_t uploads;
    };
    // Closed sections are transcribed while recording goes on, but the note cannot finish before
    // recording has ended and no section is open. Three sections with the last one open therefore
    // give two uploads and a waiting note.
    const std::vector<Case> cases = {
        {"recording, no sections", NoteState::recording, 0, false, NoteProcessOutcome::waiting, 0},
        {"recording, closed sections transcribed", NoteState::recording, 2, false,
         NoteProcessOutcome::waiting, 2},
        {"finishing with an open section", NoteState::finishing, 3, true,
         NoteProcessOutcome::waiting, 2},
        {"finishing, no sections", NoteState::finishing, 0, false, NoteProcessOutcome::finished, 0},
    };
    for (const Case& c : cases) {
        // The service is shared by the cases, so the uploads of the case before have to go first.
        service.uploadedBytes.clear();
        Note note = makeNote(c.state, c.sections);
        if (c.lastOpen)
            store.update(note.id, [](Note& n) { n.sections.back().closed = false; });
        EXPECT_EQ(process(note.id), c.expected) << c.name;
        EXPECT_EQ(service.uploadedBytes.size(), c.uploads) << c.name;
        const Note after = stored(note.id);
        EXPECT_EQ(after.state,
                  c.expected == NoteProcessOutcome::finished ? NoteState::ready : c.state)
            << c.name;
        // A pass that uploaded but has to wait leaves the stage at transcription, drops the old
        // message and already shows the turns it has.
        if (c.uploads > 0) {
            EXPECT_EQ(after.processingStage, "transcription") << c.name;
            EXPECT_TRUE(after.message.isEmpty()) << c.name;
            EXPECT_FALSE(after.turns.empty()) << c.name;
        }
    }
    EXPECT_TRUE(service.summaryRequests.empty()); // no transcript, no summary request
}

TEST_F(NoteProcessorTest, SectionsWithoutSpeechAreNotSent)
{
    const Note note = makeNote(NoteState::recording, 3, 200);
    // The three sections now have 200 bytes, 256 bytes and no file, which puts the second exactly
    // at the size from which a section is sent.
    AudioFixtures::writeWave(store.sectionAudioURL(note.id, 1), 256 - 44);
    QFile::remove(store.sectionAudioURL(note.id, 2));
    EXPECT_EQ(process(note.id), NoteProcessOutcome::waiting);
    // 200 bytes and a missing file count as silence; 256 bytes are sent.
    EXPECT_EQ(service.uploadedBytes, std::vector<qsizetype>{256});
    // Silent sections are marked done like the sent one; left open, they would be picked again and
    // keep the note from finishing.
    for (const NoteSection& s : stored(note.id).sections)
        EXPECT_TRUE(s.done) << s.index;
}

// A section that cannot be read, or that another account could have changed, is never sent.
TEST_F(NoteProcessorTest, AnUnreadableSectionFailsThePassAndStaysToDo)
{
    // Each function damages one section file. An ASSERT inside returns from the lambda alone,
    // which is why the lambdas return nothing.
    const std::pair<const char*, std::function<void(const QString&)>> cases[] = {
        {"a folder in its place",
         [](const QString& section) {
             QFile::remove(section);
             ASSERT_TRUE(QDir().mkpath(section));
         }},
        {"another account's",
         [](const QString& section) {
             ASSERT_EQ(::chown(QFile::encodeName(section).constData(), 65534, 65534), 0);
         }},
    };
    for (const auto& [name, plant] : cases) {
        SCOPED_TRACE(name);
        if (::geteuid() != 0 && name == std::string("another account's"))
            continue; // needs root to act as another account
        service.uploadedBytes.clear();
        const Note note = makeNote(NoteState::finishing, 2);
        // The second section is damaged and the first left whole, which shows that work done
        // before the failure is kept: one upload, and the first section stays done.
        plant(store.sectionAudioURL(note.id, 1));
        EXPECT_EQ(process(note.id), NoteProcessOutcome::failed);
        const Note after = stored(note.id);
        EXPECT_TRUE(after.sections[0].done);
        EXPECT_FALSE(after.sections[1].done);
        EXPECT_EQ(after.message, NoteProcessor::unfinishedMessage);
        // The retry state and the section still to do let a later pass take up the work there.
        EXPECT_EQ(after.state, NoteState::retry);
        EXPECT_EQ(service.uploadedBytes.size(), 1u);
    }
}

// A damaged note file with two sections of one index: the pass ends instead of choosing the
// section that is never marked again and again (the timer only stops a pass that loops).
TEST_F(NoteProcessorTest, TwoSectionsOfOneIndexEndThePass)
{
    for (const bool withFile : {false, true}) {
        service.uploadedBytes.clear();
        const Note note = makeNote(NoteState::finishing, 1);
        // The copy has the same index, so marking a section done by its index leaves one of the
        // two unmarked.
        store.update(note.id, [](Note& n) { n.sections.push_back(n.sections[0]); });
        if (!withFile)
            QFile::remove(store.sectionAudioURL(note.id, 0));
        std::stop_source looping;
        // The timer belongs to this object and goes away with it at the end of the round, so it
        // cannot fire later and touch a stop source that no longer exists.
        QObject timerScope;
        QTimer::singleShot(5000, &timerScope, [&] { looping.request_stop(); });
        EXPECT_EQ(process(note.id, looping.get_token()), NoteProcessOutcome::failed) << withFile;
        // With the file present one upload at most is allowed; without it the section counts as
        // silence and nothing is sent.
        EXPECT_LE(service.uploadedBytes.size(), withFile ? 1u : 0u) << withFile;
        EXPECT_EQ(stored(note.id).state, NoteState::retry) << withFile;
    }
}

TEST_F(NoteProcessorTest, AResultTheStoreCannotSaveEndsThePass)
{
    // The larger file is uploaded, while the one of 255 bytes is just under the size that is sent.
    // Both ways end in saving the done mark, and both have to notice that it failed.
    for (const qint64 bytes : {qint64(32'044), qint64(255)}) {
        service.uploadedBytes.clear();
        const Note note = makeNote(NoteState::finishing, 1, bytes);
        // Declared outside the block because the limit must be lifted again before the next round
        // creates its note.
        NoteProcessOutcome outcome;
        {
            // Every write of the note file now fails; reading still works.
            const FileSizeLimit limit(10);
            outcome = process(note.id);
        }
        EXPECT_EQ(outcome, NoteProcessOutcome::failed) << bytes;
        // One upload means the pass did not send the same section again after its result could not
        // be saved.
        EXPECT_EQ(service.uploadedBytes.size(), bytes > 255 ? 1u : 0u) << bytes;
        EXPECT_FALSE(stored(note.id).sections[0].done) << bytes;
    }
}

TEST_F(NoteProcessorTest, ANoteRemovedDuringAnUploadIsCancelled)
{
    const Note note = makeNote(NoteState::finishing, 2);
    // The note disappears while its first section is being transcribed. The answer then has no
    // note to go to, and the second section must not be sent.
    service.transcriptions.push_back([&] {
        store.deleteNote(note.id);
        return HostedNoteTranscript{"hi", {}, {}, {}};
    });
    EXPECT_EQ(process(note.id), NoteProcessOutcome::cancelled);
    EXPECT_EQ(service.uploadedBytes.size(), 1u);
    // An id the store has never held ends the same way as a note deleted during the pass.
    EXPECT_EQ(process(QUuid::createUuid()), NoteProcessOutcome::cancelled);
}

TEST_F(NoteProcessorTest, TransientErrorsAreRetriedAfterWaits)
{
    struct Case
    {
        const char* name;
        std::vector<HostedError> errors;
        std::vector<double> waits;
        NoteProcessOutcome expected;
    };
    const HostedError busy = HostedError::busy();
    // The pauses are 2, 6 and 15 s, and a fourth error ends the pass. A rate limit can lengthen a
    // pause but not shorten it, up to 60 s: 40 stays 40, 90 becomes 60, and 1 s at the second
    // pause still waits 6. An unavailable service that brings its own message is not retried.
    const std::vector<Case> cases = {
        {"three times busy, then an answer",
         {busy, busy, busy},
         {2, 6, 15},
         NoteProcessOutcome::waiting},
        {"four times busy", {busy, busy, busy, busy}, {2, 6, 15}, NoteProcessOutcome::failed},
        {"offline and unavailable",
         {HostedError::offline(), HostedError::unavailable()},
         {2, 6},
         NoteProcessOutcome::waiting},
        {"a rate limit of 40 s", {HostedError::rateLimited(40)}, {40}, NoteProcessOutcome::waiting},
        {"a rate limit of 90 s", {HostedError::rateLimited(90)}, {60}, NoteProcessOutcome::waiting},
        {"a rate limit of 1 s",
         {busy, HostedError::rateLimited(1)},
         {2, 6},
         NoteProcessOutcome::waiting},
        {"a rate limit without a delay",
         {HostedError::rateLimited(std::nullopt)},
         {2},
         NoteProcessOutcome::waiting},
        {"a refusal that says what to do",
         {HostedError::unavailable(QStringLiteral("Connect your Groq account in Settings, then "
                                                  "retry."))},
         {},
         NoteProcessOutcome::failed},
    };
    for (const Case& c : cases) {
        sleeps.clear();
        accountErrors.clear();
        service.uploadedBytes.clear();
        service.transcriptions.clear();
        for (const HostedError& e : c.errors)
            service.transcriptions.push_back([e] { return throwing(e); });
        // In the recording state a successful pass ends as waiting, so the outcome depends on the
        // upload alone and no audio is joined.
        const Note note = makeNote(NoteState::recording, 1);
        EXPECT_EQ(process(note.id), c.expected) << c.name;
        EXPECT_EQ(sleeps, c.waits) << c.name;
        // Each wait is followed by one more upload.
        EXPECT_EQ(service.uploadedBytes.size(), c.waits.size() + 1) << c.name;
        if (c.expected == NoteProcessOutcome::failed) {
            const HostedError& last = c.errors.back();
            EXPECT_EQ(stored(note.id).message, last.message(HostedContext::notes)) << c.name;
            // Errors overcome by a retry are not reported; the one that ended the pass is, and its
            // text becomes the note's message.
            EXPECT_EQ(accountErrors, std::vector<HostedError>{last}) << c.name;
        }
    }
}

TEST_F(NoteProcessorTest, OutcomePerError)
{
    struct Case
    {
        HostedError error;
        NoteProcessOutcome expected;
    };
    // None of these is retried. Errors about the allowance, the sign-in, the access code or the
    // keychain block the account, while the others fail just this note.
    const std::vector<Case> cases = {
        {HostedError::allowanceUsed({}), NoteProcessOutcome::accountBlocked},
        {HostedError::signInRequired(), NoteProcessOutcome::accountBlocked},
        {HostedError::sessionExpired(), NoteProcessOutcome::accountBlocked},
        {HostedError::accessCodeInvalid(), NoteProcessOutcome::accountBlocked},
        {HostedError::keychainLocked(), NoteProcessOutcome::accountBlocked},
        {HostedError::invalidRequest("invalid_note"), NoteProcessOutcome::failed},
        {HostedError::invalidResponse(), NoteProcessOutcome::failed},
        {HostedError::accountsUnavailable(), NoteProcessOutcome::failed},
    };
    for (const Case& c : cases) {
        // The outcome is the same in both states, but the state stored afterwards is not.
        for (const NoteState state : {NoteState::recording, NoteState::finishing}) {
            accountErrors.clear();
            sleeps.clear();
            service.transcriptions.clear();
            service.transcriptions.push_back([e = c.error] { return throwing(e); });
            const Note note = makeNote(state, 1);
            const QString name = HostedError::kindName(c.error.kind());
            EXPECT_EQ(process(note.id), c.expected) << name.toStdString();
            EXPECT_TRUE(sleeps.empty()) << name.toStdString();
            EXPECT_EQ(accountErrors, std::vector<HostedError>{c.error}) << name.toStdString();
            const Note after = stored(note.id);
            EXPECT_EQ(after.message, c.error.message(HostedContext::notes)) << name.toStdString();
            // A running recording stays recording; otherwise the note waits for a retry.
            EXPECT_EQ(after.state, state == NoteState::recording ? state : NoteState::retry)
                << name.toStdString();
        }
    }
    // With final turns the note is ready (its summary failed, not its transcript).
    service.summarizer = [](const std::vector<HostedSummaryPart>&) -> HostedSummary {
        throw HostedError::sessionExpired();
    };
    // The scripted transcription errors are used up, so all five sections succeed and the pass
    // gets as far as the summary request, which fails.
    const Note note = makeNote(NoteState::finishing, 5);
    EXPECT_EQ(process(note.id), NoteProcessOutcome::accountBlocked);
    EXPECT_EQ(stored(note.id).state, NoteState::ready);
    // The audio is joined before the summary is requested, so a blocked account does not cost the
    // note its recording.
    EXPECT_EQ(stored(note.id).audioFile, "audio.m4a");
}

TEST_F(NoteProcessorTest, CancellingDuringARetryPauseWritesNothing)
{
    // A stop can end the pause with an exception or come just as the pause runs out normally. The
    // second way needs its own check after the pause, or the pass would upload again.
    for (const bool endsAnyway : {false, true}) {
        sleepEndsAnyway = endsAnyway;
        const Note note = makeNote(NoteState::finishing, 1);
        std::stop_source stop;
        service.transcriptions.push_back([] { return throwing(HostedError::busy()); });
        qint64 revisionAtPause = -1;
        // Reads the revision in the middle of the pause and then asks for the stop. An equal
        // revision at the end proves that nothing was written after it. The hook refers to
        // variables of this round, so each round sets it anew.
        onSleep = [&] {
            revisionAtPause = stored(note.id).revision;
            stop.request_stop();
        };
        EXPECT_EQ(process(note.id, stop.get_token()), NoteProcessOutcome::cancelled) << endsAnyway;
        const Note after = stored(note.id);
        EXPECT_EQ(after.revision, revisionAtPause) << endsAnyway;
        EXPECT_EQ(after.message, "earlier message") << endsAnyway;
        EXPECT_FALSE(after.sections[0].done) << endsAnyway;
        // A stop is not an error of the account, so even the busy answer before it goes
        // unreported.
        EXPECT_TRUE(accountErrors.empty()) << endsAnyway;
    }
}

TEST_F(NoteProcessorTest, AudioRemovedWhileItWasJoinedStaysRemoved)
{
    const Note note = makeNote(NoteState::finishing, 2);
    // The audio is removed first and the scripted exporter then writes its file all the same. The
    // pass has to notice the removal and delete that late file instead of attaching it to the
    // note.
    exporter.beforeWrite = [&] { store.removeAudio(note.id); };
    EXPECT_EQ(process(note.id), NoteProcessOutcome::finished);
    const Note after = stored(note.id);
    EXPECT_TRUE(after.audioRemoved);
    EXPECT_EQ(after.audioFile, std::nullopt);
    // Removing the audio does not touch the transcript, which still becomes final.
    EXPECT_TRUE(after.turnsFinal);
    EXPECT_FALSE(
        QFile::exists(QFileInfo(store.sectionAudioURL(note.id, 0)).dir().filePath("audio.m4a")));
}

// The real exporter finds the sections gone and throws: the note still finishes, without audio.
TEST_F(NoteProcessorTest, AudioRemovedUnderTheRealExporterFinishesWithoutAudio)
{
    AACNoteExporter aac;
    exporter.real = &aac;
    const Note note = makeNote(NoteState::finishing, 2);
    exporter.beforeWrite = [&] { store.removeAudio(note.id); };
    EXPECT_EQ(process(note.id), NoteProcessOutcome::finished);
    const Note after = stored(note.id);
    EXPECT_EQ(after.state, NoteState::ready);
    // The export error is a result of the removal, so it must leave no message on the note.
    EXPECT_TRUE(after.message.isEmpty());
    EXPECT_TRUE(after.audioRemoved);
    EXPECT_EQ(after.audioFile, std::nullopt);
    EXPECT_TRUE(after.turnsFinal);
    EXPECT_TRUE(QDir(QFileInfo(store.sectionAudioURL(note.id, 0)).absolutePath())
                    .entryList({QStringLiteral("*.m4a"), QStringLiteral("*.wav")}, QDir::Files)
                    .isEmpty());
}

TEST_F(NoteProcessorTest, FinishingWithoutAudio)
{
    // No section file: no export, no audio file, turns still final. A failed export: the
    // audio message, the section files kept for the next attempt.
    const Note silent = makeNote(NoteState::finishing, 2, 100);
    for (int i = 0; i < 2; ++i)
        QFile::remove(store.sectionAudioURL(silent.id, i));
    // Claims a joined file from before. With no section file to join, the pass has to clear the
    // name, or the note would point at audio that is not there.
    store.update(silent.id, [](Note& n) { n.audioFile = QStringLiteral("audio.m4a"); });
    EXPECT_EQ(process(silent.id), NoteProcessOutcome::finished);
    EXPECT_TRUE(exporter.exports.empty());
    EXPECT_EQ(stored(silent.id).audioFile, std::nullopt);
    EXPECT_TRUE(stored(silent.id).turnsFinal);
    // A short transcript is not summarised and keeps its title.
    EXPECT_TRUE(service.summaryRequests.empty());
    // The short note gets an empty summary instead of none.
    EXPECT_EQ(stored(silent.id).summary, HostedSummary::empty());
    EXPECT_EQ(stored(silent.id).title, "New recording");

    exporter.fail = true;
    // This note has a section file, so the exporter is called and its failure counts.
    const Note failing = makeNote(NoteState::finishing, 1);
    EXPECT_EQ(process(failing.id), NoteProcessOutcome::failed);
    EXPECT_EQ(stored(failing.id).message, NoteProcessor::audioUnreadableMessage);
    EXPECT_EQ(stored(failing.id).state, NoteState::retry);
    // The turns become final after the audio is joined, so a failed export leaves them open and
    // the next pass tries the join again.
    EXPECT_FALSE(stored(failing.id).turnsFinal);
    EXPECT_TRUE(QFile::exists(store.sectionAudioURL(failing.id, 0)));
}

TEST_F(NoteProcessorTest, LongTranscriptsAreSummarisedInLevels)
{
    // 40 turns of 2800 characters: two batches; each batch summary cites one short quote, and
    // the excerpts are summarised in one more request.
    const Note note = makeNote(NoteState::ready, 0);
    addLongTurns(note.id, 40);
    QStringList stages;
    service.summarizer = [&](const std::vector<HostedSummaryPart>& parts) {
        // Reads the stage from the store during the request, which shows that it was saved before
        // the service was called.
        stages.append(stored(note.id).processingStage);
        HostedSummary s;
        // The id and the quote match none of the parts that were sent, yet the point still goes
        // into the next level as an excerpt.
        s.keyPoints = {{"point", "quoted words", parts.front().id + 1000, 5}};
        s.title = QStringLiteral("Level of %1 parts").arg(parts.size());
        return s;
    };
    EXPECT_EQ(process(note.id), NoteProcessOutcome::finished);
    ASSERT_EQ(service.summaryRequests.size(), 3u);
    EXPECT_EQ(stages, QStringList(3, "summary"));
    EXPECT_EQ(service.summaryRequests[0].size() + service.summaryRequests[1].size(), 40u);
    // One short excerpt from each of the two batches fits into a single request, and its answer
    // becomes the note's summary and title.
    EXPECT_EQ(service.summaryRequests[2].size(), 2u);
    const Note done = stored(note.id);
    EXPECT_EQ(done.title, "Level of 2 parts");
    EXPECT_EQ(done.summaryCache.size(), 3u);

    // A refresh with the cache kept asks nothing; with excerpts as long as the parts the
    // reduction fails.
    store.update(note.id, [](Note& n) { n.summaryRefreshRequested = true; });
    EXPECT_EQ(process(note.id), NoteProcessOutcome::finished);
    EXPECT_EQ(service.summaryRequests.size(), 3u);

    // The flag alone would be answered from the cache, so the cache has to go as well for new
    // requests to be made.
    store.update(note.id, [](Note& n) {
        n.summaryRefreshRequested = true;
        n.summaryCache.clear();
    });
    service.summarizer = [](const std::vector<HostedSummaryPart>& parts) {
        HostedSummary s;
        // Citing each part brings its whole text back into the next level, so nothing gets shorter
        // and the reduction cannot end.
        for (const HostedSummaryPart& p : parts)
            s.keyPoints.push_back({"point", p.text.left(10), p.id, p.startMs});
        return s;
    };
    EXPECT_EQ(process(note.id), NoteProcessOutcome::failed);
    EXPECT_EQ(stored(note.id).message, NoteProcessor::summaryFailedMessage);
    // The transcript is final, so the note stays usable and carries the message about its summary.
    EXPECT_EQ(stored(note.id).state, NoteState::ready);
}

// Each batch summary cites all of its parts but the first, so every level drops two of 48 parts
// of 2800 characters: eight levels of two requests still leave two batches, and the reduction
// gives up there.
TEST_F(NoteProcessorTest, AReductionThatShrinksTooSlowlyStopsAfterEightLevels)
{
    const Note note = makeNote(NoteState::ready, 0);
    addLongTurns(note.id, 48);
    service.summarizer = [](const std::vector<HostedSummaryPart>& parts) {
        HostedSummary s;
        // Starts at 1 to leave the first part uncited. With two batches a level, 48 parts become
        // 46, then 44, and the eighth level works on 34.
        for (size_t i = 1; i < parts.size(); ++i)
            s.keyPoints.push_back({"point", parts[i].text.left(10), parts[i].id, parts[i].startMs});
        return s;
    };
    EXPECT_EQ(process(note.id), NoteProcessOutcome::failed);
    // Eight levels of two requests each. The 32 parts left would still need two batches, as one
    // holds 31.
    EXPECT_EQ(service.summaryRequests.size(), 16u);
    EXPECT_EQ(service.summaryRequests.back().size(), 3u); // the eighth level: 31 and 3 parts
    EXPECT_EQ(stored(note.id).message, NoteProcessor::summaryFailedMessage);
}

TEST_F(NoteProcessorTest, ShortTranscriptsAreNotSummarised)
{
    // The two lengths lie on either side of the limit of 40 characters, in which the line feed
    // between the turns counts: 19 + 1 + 19 are 39 and 19 + 1 + 20 are 40.
    for (const qsizetype length : {39, 40}) {
        service.summaryRequests.clear();
        const Note note = makeNote(NoteState::ready, 0);
        store.update(note.id, [&](Note& n) {
            n.turnsFinal = true;
            // Two turns joined by a line feed: 19 + 1 + the rest.
            n.turns = {{"you", 0, 900, QString(19, u'a')},
                       {"them", 1000, 2000, QString(length - 20, u'b')}};
        });
        EXPECT_EQ(process(note.id), NoteProcessOutcome::finished) << length;
        EXPECT_EQ(service.summaryRequests.size(), length < 40 ? 0u : 1u) << length;
        EXPECT_EQ(stored(note.id).title, length < 40 ? "New recording" : "Launch plan") << length;
        // Both lengths end with a summary; the shorter one gets it without a request.
        EXPECT_TRUE(stored(note.id).summary.has_value()) << length;
    }
}

TEST_F(NoteProcessorTest, ASectionTimePastAnyRecordingIsNotLaidOut)
{
    // Laid out as read, these would ask for an envelope frame for every 50 ms up to that time.
    struct Case
    {
        const char* name;
        const char* sections;
    };
    // 3,600,000,000 ms are 1,000 hours, or 72 million frames of 50 ms. The other two cases end at
    // the largest 64-bit value, where adding anything to the time would overflow. The last one
    // also has a normal section, which is uploaded and laid out in the same pass.
    const std::vector<Case> cases = {
        {"transcribed at 1,000 hours",
         R"([{"index":0,"startMs":3600000000,"endMs":3600030000,"closed":true,"done":true,
              "transcript":"a b"}])"},
        {"transcribed at the limit",
         R"([{"index":0,"startMs":9223372036854775797,"endMs":9223372036854775807,"closed":true,
              "done":true,"transcript":"a b"}])"},
        {"another section sent",
         R"([{"index":0,"startMs":9223372036854775797,"endMs":9223372036854775807,"closed":true,
              "done":true,"transcript":"a b"},
             {"index":1,"startMs":0,"endMs":30000,"closed":true}])"},
    };
    service.transcribe = [](const QByteArray&) {
        return HostedNoteTranscript{"a b", {}, 1, std::nullopt};
    };
    for (const Case& c : cases) {
        const QUuid id = QUuid::createUuid();
        const QString noteFolder = folder.filePath(Json::uuidText(id));
        ASSERT_TRUE(QDir().mkpath(noteFolder));
        QFile file(noteFolder + "/note.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Written by hand so that the times reach the processor the way the store reads them from
        // a damaged note file.
        file.write(
            QStringLiteral(R"({"id":"%1","state":"finishing","source":"call","sections":%2})")
                .arg(Json::uuidText(id), QString::fromUtf8(c.sections))
                .toUtf8());
        file.close();
        // Both files are written in all cases; where the note lists one section, the second pair
        // is not used.
        for (const qint64 index : {0, 1}) {
            AudioFixtures::writeWave(store.sectionAudioURL(id, index), 32'000);
            QFile envelope(store.sectionEnvelopeURL(id, index));
            ASSERT_TRUE(envelope.open(QIODevice::WriteOnly));
            // 30 s in frames of 50 ms are 600 frames, at 4 bytes each.
            envelope.write(QByteArray(600 * 4, '\x40')); // 30 s of both sides speaking
        }

        EXPECT_EQ(process(id), NoteProcessOutcome::finished) << c.name;
        const Note done = stored(id);
        EXPECT_EQ(done.state, NoteState::ready) << c.name;
        // back() on an empty vector is undefined, so this records the failure and goes on with the
        // next case instead of ending the test.
        if (done.turns.empty()) {
            ADD_FAILURE() << c.name << ": no turns";
            continue;
        }
        EXPECT_TRUE(done.transcriptText().startsWith("a b")) << c.name;
        // The turn has to end within the 30 s of a real section, not at the time read from the
        // file.
        EXPECT_LE(done.turns.back().endMs, 30'000) << c.name;
    }
}
