/*
 * Drives the transcription service against a fake dictation engine and checks which parts of a
 * recording are sent, how their texts are joined and what is kept for a retry. Finished sections
 * live in the service's memory and in a JSON file beside the recording; a new service starts with
 * only the file. Simple tests run a call to its end. Others set the fake to manual, start the call
 * in a Running, and finish or fail requests by number while waitUntil turns the event loop. The
 * last tests check the section key and combine without a service object.
 */
#include "FakeDictation.h"

#include "audio/AudioChunks.h"
#include "audio/TranscriptionService.h"
#include "platform/JsonCoding.h"
#include "platform/OperationCancelled.h"
#include "platform/PrivateFiles.h"
#include "records/TranscriptionServiceError.h"
#include "service/HostedFailure.h"
#include "support/AudioFixtures.h"
#include "support/FileChecks.h"
#include "support/TaskRunner.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>

using AudioFixtures::writeWave;

namespace {

constexpr qint64 minute = 1'920'000; // data bytes of 60 s

using Request = TranscriptionService::Request;

// Runs a transcription as a task that the test steps through while the fake holds requests.
struct Running
{
    // The task starts at once and runs to its first wait inside this constructor. The Task
    // returned by run is dropped, which does not stop the coroutine: it goes on to write to
    // result, error and done, so this object must live until done is true.
    explicit Running(QCoro::Task<TranscriptionResult> task) { run(std::move(task)); }
    QCoro::Task<void> run(QCoro::Task<TranscriptionResult> task)
    {
        // Nobody awaits this coroutine, so an exception leaving it would reach no test. It is
        // stored instead, and done is set on both ways out.
        try {
            result = co_await task;
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    }
    // Throws the stored exception again so that the catch clauses can test its type, and returns a
    // copy if it is an E. No error and an error of another type both give an empty optional.
    template <class E> std::optional<E> failure() const
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const E& e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }

    bool done = false;
    std::optional<TranscriptionResult> result;
    std::exception_ptr error;
};

// Each test has its own folder, with recordings and their section files at the top and the
// service's temporary part folders in runtime below it. The service from SetUp talks to fake,
// which lists the requests and, when manual, holds them until the test answers.
class TranscriptionServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        parts = dir.filePath(QStringLiteral("runtime"));
        PrivateFiles::ensureFolder(parts);
        service = makeService();
    }

    // Calling this again in a test stands for a restart: the new service has no sections in
    // memory, while fake and its list of calls carry on. A test that counts requests for the new
    // service alone has to clear fake.calls.
    std::unique_ptr<TranscriptionService> makeService(int concurrent = 3)
    {
        TranscriptionService::Options options;
        options.hosted = &fake;
        options.partsFolder = parts;
        options.concurrentSections = concurrent;
        return std::make_unique<TranscriptionService>(options);
    }

    QString recording(qint64 dataBytes, const QString& name = QStringLiteral("rec.wav"))
    {
        const QString path = dir.filePath(name);
        writeWave(path, dataBytes);
        return path;
    }

    Request request(const QString& file, DictationStyle style = DictationStyle::clean)
    {
        Request r;
        r.fileURL = file;
        r.style = style;
        return r;
    }

    // Returns only when the call has ended, and passes on what it threw. With fake.manual set
    // nobody would answer in the meantime, so those tests use Running.
    TranscriptionResult run(const Request& r, TranscriptionService* on = nullptr)
    {
        return TaskRunner::run((on ? on : service.get())->transcribe(r, progressHandler()));
    }

    TranscriptionService::ProgressHandler progressHandler()
    {
        return [this](const TranscriptionResult& r) { progress.push_back(r.transcript); };
    }

    // Runs the event loop until `condition` holds, without the polling pauses of qWaitFor.
    bool waitUntil(const std::function<bool()>& condition)
    {
        QTimer wake; // bounds each wait for events
        wake.start(50);
        const QDeadlineTimer deadline(10000);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            // Blocks until an event arrives. If a call were stuck and the 50 ms timer missing,
            // there might be none, and the deadline would not be looked at again.
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

    QStringList partFolders() const
    {
        // The prefix leaves out other folders, so an empty list means that the temporary parts are
        // gone.
        return QDir(parts).entryList({AudioChunks::folderPrefix + QLatin1Char('*')},
                                     QDir::Dirs | QDir::NoDotAndDotDot);
    }

    TranscriptionService::SectionCache cacheFile(const QString& file) const
    {
        return TranscriptionService::SectionCache::fromJson(
            Json::parse(FileChecks::contents(TranscriptionService::sectionCachePath(file))));
    }

    // Members are destroyed from the bottom up. The service, which holds a pointer to fake,
    // therefore goes before fake, and the folder with the files goes last.
    QTemporaryDir dir;
    QString parts;
    FakeDictation fake;
    std::unique_ptr<TranscriptionService> service;
    QStringList progress;
};

TEST_F(TranscriptionServiceTest, SendsEachMinuteAndJoinsTheParts)
{
    const QString file = recording(150 * 32'000); // 2.5 minutes: three parts
    HostedRemaining left;
    left.dictationSeconds = 1200;
    // The answers report 1,200, 1,140 and 1,080 seconds left, so the result tells which one was
    // taken. The spaces and line break around each text must vanish in the join, and the
    // formatting fallback of part 1 alone must mark the whole result.
    fake.answer = [&](const HostedDictationRequest& r) {
        HostedDictationResult answer = FakeDictation::textResult(FakeDictation::partLabel(r.audio));
        answer.transcript = QStringLiteral("  ") + answer.transcript + QStringLiteral("\n");
        answer.formattingFallback = FakeDictation::partIndex(r.audio) == 1;
        answer.billedSeconds = 60;
        answer.remaining = left;
        left.dictationSeconds = *left.dictationSeconds - 60;
        return answer;
    };

    const TranscriptionResult result = run(request(file));

    EXPECT_EQ(fake.sentParts(), (std::vector<int>{0, 1, 2}));
    for (const auto& call : fake.calls) {
        EXPECT_EQ(call->request.mediaType, QStringLiteral("audio/wav"));
        EXPECT_FALSE(call->stopPossible) << "a sent part is never cancelled";
    }
    EXPECT_EQ(result.transcript, QStringLiteral("part 0 done part 1 done part 2 done"));
    EXPECT_EQ(result.rawTranscript,
              QStringLiteral("raw part 0 done raw part 1 done raw part 2 done"));
    EXPECT_EQ(result.triggerTranscript, result.rawTranscript);
    EXPECT_EQ(result.model, DictationModel::hosted);
    EXPECT_TRUE(result.formattingFallback);
    EXPECT_FALSE(result.fallbackUsed);
    ASSERT_TRUE(result.remaining);
    EXPECT_EQ(result.remaining->dictationSeconds, 1080); // the last part's word
    EXPECT_TRUE(result.segments.empty());

    EXPECT_EQ(cacheFile(file).sections.size(), 3u);
    EXPECT_EQ(FileChecks::modeOf(TranscriptionService::sectionCachePath(file)), 0600);
    EXPECT_TRUE(partFolders().isEmpty()) << "the part folder is removed";
    EXPECT_EQ(progress.last(), result.transcript);
}

TEST_F(TranscriptionServiceTest, ReusesFinishedPartsFromMemoryAndFromTheFileBesideTheRecording)
{
    const QString file = recording(3 * minute);
    const TranscriptionResult first = run(request(file));
    ASSERT_EQ(fake.calls.size(), 3u);

    // Another language or dictionary is the same section; nothing is sent or written again.
    const QByteArray fileBefore =
        FileChecks::contents(TranscriptionService::sectionCachePath(file));
    // Language and context are not in the section key, so the stored sections answer this request
    // although it would be worded differently to the engine.
    Request again = request(file);
    again.language = DictationLanguage::german;
    again.contextBefore = QStringLiteral("Hello");
    progress.clear();
    EXPECT_EQ(run(again), first);
    EXPECT_EQ(fake.calls.size(), 3u);
    EXPECT_TRUE(progress.isEmpty()) << "nothing new finished";

    // After a restart the file beside the recording answers.
    service = makeService();
    EXPECT_EQ(run(request(file)), first);
    EXPECT_EQ(fake.calls.size(), 3u);
    EXPECT_EQ(FileChecks::contents(TranscriptionService::sectionCachePath(file)), fileBefore);

    // Another style is another section: all sent again, and the file keeps only that style.
    run(request(file, DictationStyle::polished));
    EXPECT_EQ(fake.calls.size(), 6u);
    // The file uses the same keys as the memory, so a key read from it must find a finished
    // section in the service too.
    for (const auto& [key, result] : cacheFile(file).sections) {
        EXPECT_NE(first, result);
        EXPECT_FALSE(service->finishedSection(key) == std::nullopt);
    }
    EXPECT_EQ(cacheFile(file).sections.size(), 3u);
}

TEST_F(TranscriptionServiceTest, DamagedCacheFilesAreIgnoredWhole)
{
    const QString file = recording(2 * minute);
    run(request(file));
    const QString cachePath = TranscriptionService::sectionCachePath(file);
    QJsonObject good = QJsonDocument::fromJson(FileChecks::contents(cachePath)).object();

    QJsonObject oldVersion = good;
    oldVersion.insert(QStringLiteral("version"), 1);
    QJsonObject unknownModel = good;
    QJsonObject sections = unknownModel.value(QStringLiteral("sections")).toObject();
    QJsonObject bad = sections.begin().value().toObject();
    bad.insert(QStringLiteral("model"), QStringLiteral("whisper-tiny"));
    // The damaged entry is a copy of a good one under a key that no part of this recording asks
    // for. That it still costs both requests shows that a file is taken whole or not at all.
    sections.insert(QStringLiteral("unrelated"), bad);
    unknownModel.insert(QStringLiteral("sections"), sections);
    QJsonObject noVersion = good;
    noVersion.remove(QStringLiteral("version"));

    struct Case
    {
        const char* what;
        QByteArray bytes;
        size_t sent; // requests a fresh service makes
        uid_t owner = ::geteuid();
    };
    const Case cases[] = {
        {"version 1 is read like any other", QJsonDocument(oldVersion).toJson(), 0},
        {"one undecodable member spoils the file", QJsonDocument(unknownModel).toJson(), 2},
        {"version is required", QJsonDocument(noVersion).toJson(), 2},
        {"not JSON", "{\"version\":2,", 2},
        {"another account's file is not read", QJsonDocument(good).toJson(), 2, 65534},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, because a run that had to send its parts stores them in this
        // file again.
        ASSERT_TRUE(FileChecks::writeFile(cachePath, c.bytes));
        // Keeping a file under one's own account needs no special rights; giving it away does. The
        // case that needs them stands last, as the skip ends the test and the others have run by
        // then.
        if (::chown(QFile::encodeName(cachePath).constData(), c.owner, gid_t(-1)) != 0)
            GTEST_SKIP() << "cannot give a file to another user here";
        service = makeService();
        fake.calls.clear();
        run(request(file));
        EXPECT_EQ(fake.calls.size(), c.sent);
    }
}

TEST_F(TranscriptionServiceTest, AtMostThreePartsAtOnceAndProgressInPartOrder)
{
    const QString file = recording(6 * minute);
    fake.manual = true;
    Running call(service->transcribe(request(file), progressHandler()));
    ASSERT_TRUE(waitUntil([&] { return fake.calls.size() == 3; }));
    // Gives a fourth request time to show up; checking the count straight after the third would
    // prove little.
    QTest::qWait(20);
    EXPECT_EQ(fake.calls.size(), 3u) << "no fourth part before one finishes";

    // Two finished parts free two places, so parts 3 and 4 start, but progress covers only an
    // unbroken run from part 0. Once part 0 is done, the texts of 0, 1 and 2 come in a single
    // report.
    fake.finish(2);
    fake.finish(1);
    EXPECT_TRUE(progress.isEmpty()) << "part 0 still runs";
    ASSERT_TRUE(waitUntil([&] { return fake.calls.size() == 5; }));
    fake.finish(0);
    ASSERT_TRUE(waitUntil([&] { return progress.size() == 1; }));
    EXPECT_EQ(progress.last(), QStringLiteral("part 0 done part 1 done part 2 done"));

    ASSERT_TRUE(waitUntil([&] { return fake.calls.size() == 6; }));
    for (size_t i = 3; i < 6; ++i) {
        fake.finish(i);
        // From here each part adds one report to the first: two after part 3, three after part 4,
        // four after part 5.
        ASSERT_TRUE(waitUntil([&] { return progress.size() == qsizetype(i) - 1; }));
    }
    ASSERT_TRUE(waitUntil([&] { return call.done; }));
    EXPECT_EQ(fake.maxInFlight, 3);
    EXPECT_EQ(fake.sentParts(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    ASSERT_TRUE(call.result);
    EXPECT_EQ(call.result->transcript, progress.last());
    EXPECT_EQ(progress.size(), 4);
}

TEST_F(TranscriptionServiceTest, AFailureStopsNewPartsAndARetrySendsOnlyWhatFailed)
{
    const QString file = recording(6 * minute);
    fake.manual = true;
    Running call(service->transcribe(request(file), progressHandler()));
    ASSERT_TRUE(waitUntil([&] { return fake.calls.size() == 3; }));

    // Part 1 fails first in time though not in order, and its error is the one the call throws.
    // Part 2, already sent, is still stored when it finishes, so the retry does not have to send
    // it again.
    fake.fail(1, HostedError::busy());
    fake.fail(0, HostedError::offline()); // later: dropped
    fake.finish(2);
    ASSERT_TRUE(waitUntil([&] { return call.done; }));
    EXPECT_EQ(fake.calls.size(), 3u) << "no part starts after a failure";
    const auto failure = call.failure<HostedFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error, HostedError::busy());
    EXPECT_EQ(failure->context, HostedContext::dictation);
    EXPECT_EQ(cacheFile(file).sections.size(), 1u) << "the finished part is kept";
    EXPECT_TRUE(partFolders().isEmpty());

    // After a restart the retry sends the failed and the unsent parts only.
    service = makeService();
    // run waits for the end of the call, so from here on the fake must answer by itself.
    fake.manual = false;
    fake.calls.clear();
    run(request(file));
    EXPECT_EQ(fake.sentParts(), (std::vector<int>{0, 1, 3, 4, 5}));
    EXPECT_EQ(cacheFile(file).sections.size(), 6u);
}

TEST_F(TranscriptionServiceTest, OverlappingCallsShareRunningParts)
{
    const QString file = recording(3 * minute);
    fake.manual = true;
    Request early = request(file);
    // The recording is exactly three whole minutes, so this early pass, limited to completed
    // minutes, wants the same three parts as the final pass below.
    early.completedOnly = true;
    Running background(service->transcribe(early));
    ASSERT_TRUE(waitUntil([&] { return fake.calls.size() == 3; }));
    Running final(service->transcribe(request(file)));
    QTest::qWait(50);
    EXPECT_EQ(fake.calls.size(), 3u) << "the final pass waits for the running parts";

    for (size_t i = 0; i < 3; ++i)
        fake.finish(i);
    ASSERT_TRUE(waitUntil([&] { return background.done && final.done; }));
    ASSERT_TRUE(background.result && final.result);
    EXPECT_EQ(*background.result, *final.result);
    EXPECT_EQ(fake.calls.size(), 3u);
}

TEST_F(TranscriptionServiceTest, AWaitingCallRetriesAPartThatFailedForAnother)
{
    const QString file = recording(1000);
    fake.manual = true;
    Running first(service->transcribe(request(file)));
    ASSERT_TRUE(waitUntil([&] { return fake.calls.size() == 1; }));
    Running second(service->transcribe(request(file)));
    QTest::qWait(20);
    // The failure ends the first call only. The second was waiting for the same part and must now
    // send it itself, as request 1, instead of failing along with the first.
    fake.fail(0, TranscriptionServiceError::invalidResponse());

    ASSERT_TRUE(waitUntil([&] { return first.done && fake.calls.size() == 2; }));
    EXPECT_TRUE(first.failure<TranscriptionServiceError>());
    fake.finish(1);
    ASSERT_TRUE(waitUntil([&] { return second.done; }));
    EXPECT_TRUE(second.result);
}

TEST_F(TranscriptionServiceTest, IdenticalPartsAreSentOnce)
{
    // Silence: minutes 1 and 2 are the same bytes (each with its lead-in).
    const QString file = dir.filePath(QStringLiteral("silence.wav"));
    // Part 0 is 60 s, while parts 1 and 2 are 62 s each with the 2 s before them. In silence those
    // two have equal bytes and so one key, which leaves two requests and two stored sections for
    // three parts.
    ASSERT_TRUE(
        FileChecks::writeFile(file, AudioFixtures::waveBytes(QByteArray(3 * minute, '\0'))));
    const TranscriptionResult result = run(request(file));
    EXPECT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(cacheFile(file).sections.size(), 2u);
    EXPECT_EQ(result.transcript, QStringLiteral("part 0 done"))
        << "all three parts are the same text, joined at their seams";
}

TEST_F(TranscriptionServiceTest, CancellingLetsSentPartsFinishThenThrows)
{
    const QString file = recording(4 * minute);
    fake.manual = true;
    std::stop_source stop;
    Running call(service->transcribe(request(file), progressHandler(), stop.get_token()));
    ASSERT_TRUE(waitUntil([&] { return fake.calls.size() == 3; }));
    stop.request_stop();
    // Three of the four parts are out when the stop comes, yet the loop waits for the fourth to be
    // sent as well. Unlike a failure, a stop does not hold back the remaining parts; the call ends
    // as cancelled after they have been stored.
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(waitUntil([&] { return fake.calls.size() > i; }));
        fake.finish(i);
    }
    ASSERT_TRUE(waitUntil([&] { return call.done; }));
    EXPECT_TRUE(call.failure<OperationCancelled>());
    EXPECT_EQ(cacheFile(file).sections.size(), 4u) << "what was paid for is kept";
    EXPECT_TRUE(partFolders().isEmpty()) << "no temporary files remain";

    // Cancelled before the cut of a compressed recording: nothing is made.
    const QString meeting = dir.filePath(QStringLiteral("meeting.m4a"));
    AudioFixtures::writeM4a(meeting, 400);
    std::stop_source early;
    early.request_stop();
    Running cut(service->transcribe(request(meeting), {}, early.get_token()));
    ASSERT_TRUE(waitUntil([&] { return cut.done; }));
    EXPECT_TRUE(cut.failure<OperationCancelled>());
    EXPECT_TRUE(partFolders().isEmpty());
}

TEST_F(TranscriptionServiceTest, CompressedRecordingsGoInFiveMinuteMp4Parts)
{
    const QString meeting = dir.filePath(QStringLiteral("meeting.m4a"));
    // 301 s is one second more than a five-minute part holds, so there must be two. completedOnly
    // does not leave out the short second one, as it would the unfinished minute of a WAV.
    AudioFixtures::writeM4a(meeting, 301);
    Request r = request(meeting);
    r.completedOnly = true; // only WAVs still being written have unfinished minutes
    run(r);
    ASSERT_EQ(fake.calls.size(), 2u);
    for (const auto& call : fake.calls)
        EXPECT_EQ(call->request.mediaType, QStringLiteral("audio/mp4"));
    EXPECT_EQ(cacheFile(meeting).sections.size(), 2u);
    EXPECT_TRUE(partFolders().isEmpty());
}

TEST_F(TranscriptionServiceTest, CompletedOnlyWithoutAWholeMinuteDoesNothing)
{
    // One byte short of a minute is the closest miss. The call still succeeds, with a result equal
    // to a default one, and leaves no request, progress report, section file or part folder
    // behind.
    const QString file = recording(minute - 1);
    Request r = request(file);
    r.completedOnly = true;
    r.model = DictationModel::hosted;
    const TranscriptionResult result = run(r);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(progress.isEmpty());
    EXPECT_FALSE(QFile::exists(TranscriptionService::sectionCachePath(file)));
    EXPECT_EQ(result, TranscriptionResult{});
    EXPECT_TRUE(partFolders().isEmpty());
}

TEST_F(TranscriptionServiceTest, BuildsTheWebServiceRequestFromTheDictation)
{
    // Each thumb is two code points and four UTF-16 units. The limit counts whole characters: the
    // 420 that are kept are 1,680 units, and a cut by units would leave only 105 thumbs.
    const QString thumbs = QString::fromUtf8("👍🏽").repeated(500); // one character each
    const QString latin = QStringLiteral("abcdefghij").repeated(150);
    struct Case
    {
        DictationStyle style;
        QString app;
        QString cleanupMode;
        QString surface;
        // Whether the surrounding texts and reply assist go out with the request; the exact style
        // sends neither.
        bool contexts;
    };
    const Case cases[] = {
        {DictationStyle::exact, QStringLiteral("org.mozilla.thunderbird"), QStringLiteral("exact"),
         QStringLiteral("email"), false},
        {DictationStyle::clean, QString(), QStringLiteral("light"), QStringLiteral("generic"),
         true},
        {DictationStyle::prompt, QStringLiteral("slack"), QStringLiteral("prompt"),
         QStringLiteral("slack"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cleanupMode.toStdString());
        fake.calls.clear();
        // The style is part of the section key, so each case is sent even if its recording has the
        // same bytes as the one before.
        const QString file = recording(1000, QStringLiteral("%1.wav").arg(c.cleanupMode));
        Request r = request(file, c.style);
        r.appBundleID = c.app;
        r.language = DictationLanguage::french;
        r.contextBefore = thumbs;
        r.contextAfter = latin;
        r.conversationContext = latin;
        r.replyAssist = true;
        r.dictionary = {PersonalDictionaryEntry{
            QUuid::createUuid(), QStringLiteral("Ondrel"), {QStringLiteral("on drel")}}};
        run(r);
        ASSERT_EQ(fake.calls.size(), 1u);
        const HostedDictationRequest& sent = fake.calls[0]->request;
        EXPECT_EQ(sent.audio, FileChecks::contents(file))
            << "a short WAV is still cut: one whole part";
        EXPECT_EQ(sent.language, QStringLiteral("fr"));
        EXPECT_EQ(sent.cleanupMode, c.cleanupMode);
        EXPECT_EQ(sent.writingSurface, c.surface);
        EXPECT_EQ(sent.dictionary, r.dictionary);
        EXPECT_EQ(sent.replyAssist, c.contexts);
        // The texts given are 500 and 1,500 characters long, past the limits of 420 before, 220
        // after and 1,200 for the conversation, so each of the three has to be shortened.
        if (c.contexts) {
            EXPECT_EQ(sent.contextBefore, QString::fromUtf8("👍🏽").repeated(420));
            EXPECT_EQ(sent.contextAfter, latin.left(220));
            EXPECT_EQ(sent.conversationContext, latin.left(1200));
        } else {
            EXPECT_TRUE(sent.contextBefore.isEmpty() && sent.contextAfter.isEmpty() &&
                        sent.conversationContext.isEmpty());
        }
    }
}

TEST_F(TranscriptionServiceTest, WebServicePartLimitsAndFailures)
{
    // Files of 1,024 bytes or less that are not WAVs are sent as they are.
    const QString tiny = dir.filePath(QStringLiteral("tiny.m4a"));
    // 255 bytes is the largest size still refused; the same content with 256 is sent below.
    ASSERT_TRUE(FileChecks::writeFile(tiny, QByteArray(255, 'x')));
    EXPECT_THROW(
        {
            try {
                // EXPECT_THROW looks only at the type, so the kind is checked here and the
                // exception thrown on for the macro to see.
                run(request(tiny));
            } catch (const TranscriptionServiceError& e) {
                EXPECT_EQ(e.kind(), TranscriptionServiceError::Kind::unsupportedRecording);
                throw;
            }
        },
        TranscriptionServiceError);
    ASSERT_TRUE(FileChecks::writeFile(tiny, QByteArray(256, 'x')));
    run(request(tiny));
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0]->request.mediaType, QStringLiteral("audio/mp4"));

    // Errors that are not the web service's pass as they are.
    fake.answer = [](const HostedDictationRequest&) -> HostedDictationResult {
        throw TranscriptionServiceError::invalidResponse();
    };
    EXPECT_THROW(run(request(recording(1000))), TranscriptionServiceError);

    // Without a client every part needs a sign-in.
    TranscriptionService::Options options;
    options.partsFolder = parts;
    // These options leave hosted unset. Each transcription must then end in a sign-in failure
    // marked as coming from dictation, the same type of error a web service refusal gives.
    TranscriptionService signedOut(options);
    try {
        run(request(recording(1000, QStringLiteral("other.wav"))), &signedOut);
        FAIL() << "no client";
    } catch (const HostedFailure& failure) {
        EXPECT_EQ(failure.error, HostedError::signInRequired());
        EXPECT_EQ(failure.context, HostedContext::dictation);
    }
    EXPECT_TRUE(partFolders().isEmpty());
}

TEST_F(TranscriptionServiceTest, MemoryKeepsTheLatest240SectionsByFirstStoring)
{
    std::vector<QString> files;
    // Each recording is 2 bytes longer than the one before, so no two share a key and each takes
    // its own place in memory.
    for (int i = 0; i < 241; ++i)
        files.push_back(recording(1000 + 2 * i, QStringLiteral("r%1.wav").arg(i)));
    // Without its file a recording can be answered only from memory, so a new request proves that
    // its section was dropped there.
    const auto forgetFile = [](const QString& f) {
        QFile::remove(TranscriptionService::sectionCachePath(f));
    };
    for (int i = 0; i < 240; ++i) {
        run(request(files[size_t(i)]));
        forgetFile(files[size_t(i)]);
    }
    ASSERT_EQ(fake.calls.size(), 240u);
    run(request(files[0])); // reading does not save it
    EXPECT_EQ(fake.calls.size(), 240u);

    // Storing section 240 drops 0. Asking for 0 again is request 242 and drops 1, asking for 1 is
    // request 243 and drops 2, and asking for 2 is request 244 and drops 3. Section 239 is still
    // held, so the count stays at 244.
    run(request(files[240]));
    forgetFile(files[240]);
    EXPECT_EQ(service->finishedCount(), 240);
    run(request(files[0]));
    EXPECT_EQ(fake.calls.size(), 242u) << "the first stored section was dropped";
    run(request(files[1]));
    EXPECT_EQ(fake.calls.size(), 243u) << "the first one's return pushed out the next oldest";
    run(request(files[2]));
    EXPECT_EQ(fake.calls.size(), 244u);
    run(request(files[239]));
    EXPECT_EQ(fake.calls.size(), 244u);
}

TEST_F(TranscriptionServiceTest, CacheFileIsPrivateFromItsFirstByteWhateverTheUmask)
{
    const QString file = recording(1000); // ours: no one else may write to it
    // With a umask of 0 a new file gets exactly the mode its creator asks for, so the 0600 below
    // must come from the service. The recording is made before this line, as it could otherwise be
    // open to everyone and be refused. The old value returns before the checks, whatever their
    // outcome.
    const mode_t old = ::umask(0);
    run(request(file));
    ::umask(old);
    EXPECT_EQ(FileChecks::modeOf(TranscriptionService::sectionCachePath(file)), 0600);
    EXPECT_TRUE(QDir(dir.path()).entryList({QStringLiteral("*.tmp*")}).isEmpty());
}

// A recording someone else could have put in place or changed is neither cut nor sent, and is
// left as it is; the refusal says why, as the history shows it.
TEST_F(TranscriptionServiceTest, ARecordingSomeoneElseCouldHaveChangedIsNotSent)
{
    const uid_t nobody = 65534;
    const QString theirs = recording(2 * minute, QStringLiteral("theirs.wav"));
    if (::chown(QFile::encodeName(theirs).constData(), nobody, nobody) != 0)
        GTEST_SKIP() << "cannot give a file to another user here";
    // Everyone may read this file, so the refusal cannot come from a failed read; it has to come
    // from looking at the owner.
    ASSERT_EQ(::chmod(QFile::encodeName(theirs).constData(), 0644), 0);
    const QByteArray theirBytes = FileChecks::contents(theirs);

    struct Case
    {
        const char* what;
        std::function<QString()> plant; // the recording's path
        QString says;
    };
    const QString link = dir.filePath(QStringLiteral("link.wav"));
    const QString open = dir.filePath(QStringLiteral("open.wav"));
    const Case cases[] = {
        {"a link to another account's recording",
         [&] {
             // The target belongs to another account as well, but the expected message speaks only
             // of the link: the path itself is judged before what it points to.
             EXPECT_TRUE(QFile::link(theirs, link));
             return link;
         },
         QStringLiteral("Could not use “%1”: it is a link.").arg(link)},
        {"another account's recording", [&] { return theirs; },
         QStringLiteral("Could not use “%1”: another user could change “%1”: it belongs to nobody. "
                        "Rename it out of the way (mv -T %1 %1.nobody); as it belongs to nobody, "
                        "the administrator may have to remove it.")
             .arg(theirs)},
        {"a recording everyone may write to",
         [&] {
             writeWave(open, 2 * minute);
             EXPECT_EQ(::chmod(QFile::encodeName(open).constData(), 0666), 0);
             return open;
         },
         QStringLiteral("Could not use “%1”: another user could change “%1”: everyone may write "
                        "to it (mode 0666). Take their write access away (chmod go-w %1).")
             .arg(open)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file of a case is made only now, so the earlier cases run without it. The service
        // stays the same throughout, and fake.calls has to remain empty across the whole loop.
        const QString file = c.plant();
        const QFileInfo before(file);
        Running running(service->transcribe(request(file), progressHandler()));
        ASSERT_TRUE(waitUntil([&] { return running.done; }));
        const std::optional<FileError> refused = running.failure<FileError>();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->message(), c.says);
        EXPECT_TRUE(fake.calls.empty());
        EXPECT_TRUE(partFolders().isEmpty());
        EXPECT_TRUE(QFileInfo::exists(file));
        EXPECT_EQ(QFileInfo(file).permissions(), before.permissions());
        EXPECT_FALSE(QFileInfo::exists(TranscriptionService::sectionCachePath(file)));
    }
    EXPECT_EQ(FileChecks::contents(theirs), theirBytes);
    EXPECT_EQ(QFileInfo(theirs).ownerId(), nobody);
}

TEST_F(TranscriptionServiceTest, SweepsPartFoldersLeftByACrash)
{
    const QString left = QDir(parts).filePath(
        AudioChunks::folderPrefix + QStringLiteral("2C1B7D3E-0000-4000-8000-000000000000"));
    ASSERT_TRUE(QDir().mkpath(left));
    ASSERT_TRUE(FileChecks::writeFile(left + QStringLiteral("/0.wav"), "x"));
    // The sweep happens when a service is made. The one from SetUp was there before this folder,
    // so it takes a second to find it, and the folder must go together with the file inside.
    service = makeService();
    EXPECT_TRUE(partFolders().isEmpty());
}

TEST_F(TranscriptionServiceTest, PartsGoToOurCacheFolderOnDiskByDefault)
{
    // Sets a variable for the test's life and puts back what was there.
    struct Variable
    {
        // qgetenv returns an empty value both for an unset variable and for one set to nothing, so
        // wasSet is kept apart. The initialisers read the old state before the body overwrites it.
        Variable(const char* name, const QString& value)
            : name(name)
            , wasSet(qEnvironmentVariableIsSet(name))
            , saved(qgetenv(name))
        {
            qputenv(name, QFile::encodeName(value));
        }
        ~Variable()
        {
            if (wasSet)
                qputenv(name, saved);
            else
                qunsetenv(name);
        }
        const char* name;
        bool wasSet;
        QByteArray saved;
    };
    QTemporaryDir cache;
    QTemporaryDir runtime;
    // Set before the service is made, because its constructor already sweeps the default folder.
    // Being declared after the temporary folders, the variables are put back before those folders
    // are removed.
    const Variable cacheHome("XDG_CACHE_HOME", cache.path());
    const Variable runtimeDir("XDG_RUNTIME_DIR", runtime.path());
    const QString ours = QDir(cache.path()).filePath(QStringLiteral("Kelvane"));
    const QString left = QDir(ours).filePath(AudioChunks::folderPrefix + QStringLiteral("old"));
    ASSERT_TRUE(QDir().mkpath(left));

    TranscriptionService::Options options;
    options.hosted = &fake;
    TranscriptionService byDefault(options);
    EXPECT_FALSE(QFileInfo::exists(left)) << "swept at start";
    fake.manual = true;
    Running call(byDefault.transcribe(request(recording(2 * minute))));
    // With both parts held by the fake, the part folder is still in use while the lines below look
    // at it.
    ASSERT_TRUE(waitUntil([&] { return fake.calls.size() == 2; }));
    const QStringList inUse = QDir(ours).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(inUse.size(), 1);
    EXPECT_TRUE(inUse[0].startsWith(AudioChunks::folderPrefix));
    // The folder was there already, made by mkpath above, so this checks the mode of one the
    // service found and did not create.
    EXPECT_EQ(FileChecks::modeOf(ours), 0700);
    EXPECT_TRUE(QDir(runtime.path()).isEmpty()) << "the runtime folder is a small RAM disk";
    fake.finish(0);
    fake.finish(1);
    ASSERT_TRUE(waitUntil([&] { return call.done; }));
    EXPECT_TRUE(QDir(ours).isEmpty());
}

TEST_F(TranscriptionServiceTest, AServiceDestroyedDuringACallIsNeverResumedInto)
{
    // Destroyed while its recording is cut, and while its parts are with an engine that
    // answers later: the call ends as cancelled, touching nothing of the service.
    fake.manual = true;
    const QString file = recording(2 * minute);
    // fake.calls is not cleared between the rounds. The cutting round comes first and sends
    // nothing, so the two requests counted in the second are its own.
    for (const bool partsSent : {false, true}) {
        SCOPED_TRACE(partsSent ? "parts sent" : "cutting");
        service = makeService();
        Running call(service->transcribe(request(file), progressHandler()));
        if (partsSent) {
            ASSERT_TRUE(waitUntil([&] { return fake.pending() == 2; }));
        }
        // The call is still under way when the service goes. In the second round the answers
        // arrive only after this line, and the call they wake must end as cancelled without
        // reporting progress.
        service.reset();
        for (size_t i = 0; i < fake.calls.size(); ++i)
            if (!fake.calls[i]->done)
                fake.finish(i);
        ASSERT_TRUE(waitUntil([&] { return call.done; }));
        EXPECT_TRUE(call.failure<OperationCancelled>());
        EXPECT_EQ(fake.calls.size(), partsSent ? 2u : 0u);
        EXPECT_TRUE(progress.empty());
        EXPECT_TRUE(partFolders().isEmpty());
    }
}

TEST(TranscriptionServiceKeyTest, KeyCoversStyleModelAndTheBytesOnly)
{
    // The key is the SHA-256, in lower-case hex, of a layout name, the style and the model,
    // separated by bars, and the audio bytes, here none. Changing this text would make the
    // sections already stored beside recordings impossible to find.
    const QByteArray emptyKey =
        QCryptographicHash::hash("sections-v2|clean|qwen3-asr-1.7b", QCryptographicHash::Sha256)
            .toHex();
    EXPECT_EQ(TranscriptionService::sectionKey(DictationStyle::clean, DictationModel::qwen, {}),
              QString::fromLatin1(emptyKey));
    // Equal bytes under another style or model need another key, or a text made for one would be
    // handed out for the other.
    const QByteArray bytes("abc");
    const QString key =
        TranscriptionService::sectionKey(DictationStyle::clean, DictationModel::hosted, bytes);
    EXPECT_EQ(key.size(), 64);
    EXPECT_EQ(key, key.toLower());
    EXPECT_NE(key, TranscriptionService::sectionKey(DictationStyle::polished,
                                                    DictationModel::hosted, bytes));
    EXPECT_NE(
        key, TranscriptionService::sectionKey(DictationStyle::clean, DictationModel::turbo, bytes));
    EXPECT_EQ(TranscriptionService::sectionCachePath(QStringLiteral("/p/x.wav")),
              QStringLiteral("/p/x.wav.progress.json"));
}

TEST(TranscriptionServiceCombineTest, JoinsTextsAndTakesTheLastPartsEngine)
{
    // Each part has a segment, so the empty list in the combined result means that segments are
    // dropped, not that there were none.
    auto part = [](const char* text, DictationModel model, bool fallback) {
        TranscriptionResult r;
        r.rawTranscript = r.transcript = r.triggerTranscript = QString::fromUtf8(text);
        r.model = model;
        r.fallbackUsed = fallback;
        r.segments = {TranscriptionSegment{0, 100, QStringLiteral("x"), std::nullopt}};
        return r;
    };
    const auto local = part("we met at the", DictationModel::qwen, false);
    const auto fallback = part("at the station today", DictationModel::largeV3, true);

    // "at the" ends the first text and begins the second, so it is kept once. The model is the
    // last part's, while fallbackUsed is set if either part had it; the reversed order below tells
    // the two rules apart.
    const TranscriptionResult forward =
        TranscriptionService::combine({local, fallback}, DictationModel::qwen);
    EXPECT_EQ(forward.model, DictationModel::largeV3);
    EXPECT_TRUE(forward.fallbackUsed);
    EXPECT_EQ(forward.transcript, QStringLiteral("we met at the station today"));
    EXPECT_EQ(forward.triggerTranscript, forward.transcript);
    EXPECT_TRUE(forward.segments.empty());

    const TranscriptionResult backward =
        TranscriptionService::combine({fallback, local}, DictationModel::qwen);
    EXPECT_EQ(backward.model, DictationModel::qwen);
    EXPECT_TRUE(backward.fallbackUsed);

    // Without parts there is no last one to name the model, so the one passed in is used.
    const TranscriptionResult none = TranscriptionService::combine({}, DictationModel::turbo);
    EXPECT_EQ(none.model, DictationModel::turbo);
    EXPECT_TRUE(none.transcript.isEmpty());
    EXPECT_FALSE(none.remaining);
}

} // namespace
