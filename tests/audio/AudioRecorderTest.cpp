#include "audio/AudioRecorder.h"
#include "audio/AudioRecorderError.h"
#include "audio/NoteCaptureError.h"
#include "platform/OperationCancelled.h"
#include "platform/PrivateFiles.h"
#include "support/EventLoopStalls.h"
#include "support/TaskRunner.h"
#include "support/Wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>

using namespace std::chrono_literals;

namespace {

// A microphone the test plays into. Like a real one, it hands over the rest of a partial block
// when it stops, and may hand over audio the moment it starts; `live` counts the fakes started
// and not stopped.
class FakeSource : public NoteAudioSource
{
public:
    FakeSource(bool failsToStart, std::function<void()> whileStarting, size_t restAtStop,
               std::vector<float> atStart, std::atomic<int>& live)
        : m_failsToStart(failsToStart)
        , m_whileStarting(std::move(whileStarting))
        , m_restAtStop(restAtStop)
        , m_atStart(std::move(atStart))
        , m_live(live)
    {}
    QString displayName() const override { return QStringLiteral("Fake"); }
    void start() override
    {
        if (m_whileStarting) {
            m_whileStarting();
        }
        if (m_failsToStart) {
            throw NoteCaptureError(NoteCaptureError::Kind::microphoneUnavailable);
        }
        running = true;
        if (!m_atStart.empty()) {
            onSamples(m_atStart);
        }
        ++m_live;
    }
    void stop() override
    {
        if (running && m_restAtStop > 0) {
            onSamples(std::vector<float>(m_restAtStop, 0.1f));
        }
        if (running) {
            --m_live;
        }
        running = false;
    }
    void push(size_t count, float value)
    {
        if (running) {
            onSamples(std::vector<float>(count, value));
        }
    }
    std::atomic<bool> running = false;

private:
    bool m_failsToStart;
    std::function<void()> m_whileStarting;
    size_t m_restAtStop;
    std::vector<float> m_atStart;
    std::atomic<int>& m_live;
};

// A start the test lets run while it looks at the recorder.
struct PendingStart
{
    explicit PendingStart(QCoro::Task<void> task) { watch(std::move(task)); }
    QCoro::Task<void> watch(QCoro::Task<void> task)
    {
        try {
            co_await task;
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    }
    bool done = false;
    std::exception_ptr error;
};

quint32 announcedBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly)
               ? qFromLittleEndian<quint32>(file.read(44).constData() + 40)
               : 0;
}

class AudioRecorderTest : public ::testing::Test
{
protected:
    AudioRecorderTest()
    {
        AudioRecorder::Environment environment;
        environment.makeMicrophone = [this]() -> std::unique_ptr<NoteAudioSource> {
            auto source = std::make_unique<FakeSource>(sourceFailsToStart, whileStarting,
                                                       restAtStop, atStart, liveSources);
            this->source = source.get();
            return source;
        };
        environment.microphoneAuthorized = [this] { return authorized; };
        environment.uptime = [this] {
            return realClock ? double(clock.elapsed()) / 1000.0 : uptime;
        };
        environment.beginActivity = [this](const QString& reason) -> std::shared_ptr<void> {
            activityReason = reason;
            return activity;
        };
        environment.temporaryFolder = [this] {
            if (whileNaming) {
                whileNaming();
            }
            return temporary.path();
        };
        environment.capacity = [this](const QString& path) { return capacity(path); };
        environment.sync = [this](int descriptor) { return sync(descriptor); };
        recorder = std::make_unique<AudioRecorder>(environment);
        recorder->onUnexpectedStop = [this] { ++unexpectedStops; };
        recorder->onLastWriteFailed = [this](const QString& file) {
            lastWriteFailures.append(file);
        };
        clock.start();
    }

    void start(std::optional<QString> url = std::nullopt)
    {
        TaskRunner::run(recorder->start(std::move(url)));
    }

    // Lets the watchdog tick and queued reports arrive.
    void tick() { QTest::qWait(AudioRecorder::watchdogIntervalMs * 2); }

    QTemporaryDir temporary;
    QTemporaryDir files;
    FakeSource* source = nullptr;
    bool sourceFailsToStart = false;
    std::function<void()> whileStarting; // on the thread that starts the microphone
    std::function<void()> whileNaming;   // as a file of the temporary folder is named

    // Holds the microphone's start until `release` is set; `starting` once it has begun.
    struct HeldStart
    {
        std::promise<void> release;
        std::atomic<bool> starting{false};
    };
    std::shared_ptr<HeldStart> holdStart()
    {
        auto held = std::make_shared<HeldStart>();
        std::shared_future<void> released = held->release.get_future().share();
        whileStarting = [held, released] {
            held->starting = true;
            released.wait_for(5s);
        };
        return held;
    }
    size_t restAtStop = 0;
    std::vector<float> atStart;
    std::atomic<int> liveSources = 0;
    bool authorized = true;
    double uptime = 100;
    bool realClock = false;
    QElapsedTimer clock;
    std::function<std::optional<qint64>(const QString&)> capacity = [](const QString&) {
        return std::optional<qint64>(1'000'000'000);
    };
    QString activityReason;
    std::shared_ptr<int> activity = std::make_shared<int>(0);
    int unexpectedStops = 0;
    // Called from the writer's sync thread.
    std::function<int(int)> sync = DictationPCMWriter::dataSync;
    QStringList lastWriteFailures;
    std::unique_ptr<AudioRecorder> recorder;
};

} // namespace

TEST_F(AudioRecorderTest, RecordsIntoATemporaryFileAndHandsItBack)
{
    restAtStop = 800;
    start();
    ASSERT_TRUE(recorder->fileURL());
    const QString file = *recorder->fileURL();
    EXPECT_EQ(QFileInfo(file).absolutePath(), QDir(temporary.path()).absolutePath());
    EXPECT_TRUE(QRegularExpression("^kelvane-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                   "[0-9A-F]{12}\\.wav$")
                    .match(QFileInfo(file).fileName())
                    .hasMatch())
        << file.toStdString();
    EXPECT_EQ(QFileInfo(file).size(), 44);
    EXPECT_EQ(activityReason, "Recording an explicitly started dictation");
    EXPECT_EQ(activity.use_count(), 2); // held while recording

    source->push(16000, 0.1f);
    source->push(8000, 0.1f);
    const auto capture = recorder->stop();
    ASSERT_TRUE(capture);
    // The microphone's last partial block is in the file.
    EXPECT_EQ(*capture, (RecordingCapture{file, 1.55, true}));
    EXPECT_EQ(announcedBytes(file), 49600u);
    EXPECT_EQ(activity.use_count(), 1);
    EXPECT_EQ(recorder->writer(), nullptr);
    EXPECT_EQ(recorder->fileURL(), file); // still ours until cleared or released
    EXPECT_EQ(recorder->stop(), std::nullopt);
}

// The microphone starts while the file is made: what it hands over first is not lost, and comes
// first in the file.
TEST_F(AudioRecorderTest, AudioOfTheMicrophonesFirstMomentIsWrittenFirst)
{
    atStart.assign(1600, 0.25f);
    // The microphone has handed over its first audio before the file is named.
    whileNaming = [this] { EXPECT_TRUE(waitUntil([this] { return liveSources == 1; })); };
    start();
    ASSERT_TRUE(recorder->fileURL());
    const QString file = *recorder->fileURL();
    source->push(1600, 0.5f);
    EXPECT_DOUBLE_EQ(recorder->stop()->duration, 0.2);
    QFile wave(file);
    ASSERT_TRUE(wave.open(QIODevice::ReadOnly));
    const QByteArray data = wave.readAll().mid(44);
    ASSERT_EQ(data.size(), 2 * 3200);
    for (const int at : {0, 1599, 1600, 3199})
        EXPECT_EQ(qFromLittleEndian<qint16>(data.constData() + 2 * at),
                  at < 1600 ? qint16(8191) : qint16(16383))
            << "sample " << at;
}

TEST_F(AudioRecorderTest, OneVoicedBlockIsNotSpeech)
{
    start(files.filePath("given.wav"));
    // Spans of 85 ms are metered, whatever size the blocks come in.
    constexpr int span = DictationPCMWriter::meterSamples;
    source->push(span, 0.0f);
    source->push(span, 0.1f);
    source->push(span, 0.0f);
    const auto capture = recorder->stop();
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->fileURL, files.filePath("given.wav"));
    EXPECT_FALSE(capture->hasSpeech);
}

TEST_F(AudioRecorderTest, ClearFileRemovesTheRecordingAndItsSectionCache)
{
    recorder->clearFile(); // nothing to clear
    start(files.filePath("take.wav"));
    recorder->stop();
    QFile cache(files.filePath("take.wav.progress.json"));
    ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
    cache.close();
    recorder->clearFile();
    EXPECT_FALSE(QFile::exists(files.filePath("take.wav")));
    EXPECT_FALSE(QFile::exists(files.filePath("take.wav.progress.json")));
    EXPECT_EQ(recorder->fileURL(), std::nullopt);
}

TEST_F(AudioRecorderTest, ReleasedFileIsKept)
{
    start(files.filePath("kept.wav"));
    recorder->stop();
    EXPECT_EQ(recorder->releaseFile(), files.filePath("kept.wav"));
    recorder->clearFile();
    EXPECT_TRUE(QFile::exists(files.filePath("kept.wav")));
}

TEST_F(AudioRecorderTest, StartFailures)
{
    authorized = false;
    try {
        start(files.filePath("denied.wav"));
        FAIL();
    } catch (const AudioRecorderError& error) {
        EXPECT_EQ(error.errorDescription(), "Microphone access is required to dictate.");
    }
    EXPECT_FALSE(QFile::exists(files.filePath("denied.wav")));

    authorized = true;
    EXPECT_THROW(start(files.filePath("no/such/folder.wav")), FileError);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->fileURL(), std::nullopt);
    EXPECT_EQ(liveSources, 0); // the microphone, started with the file, is released

    sourceFailsToStart = true;
    try {
        start(files.filePath("silent.wav"));
        FAIL();
    } catch (const AudioRecorderError& error) {
        EXPECT_EQ(error.errorDescription(), "The microphone could not start. Try again.");
    }
    EXPECT_FALSE(QFile::exists(files.filePath("silent.wav")));
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->fileURL(), std::nullopt);
    EXPECT_EQ(activity.use_count(), 1);
}

TEST_F(AudioRecorderTest, StartWhileRecordingLeavesTheRecordingAlone)
{
    start(files.filePath("first.wav"));
    EXPECT_THROW(start(files.filePath("second.wav")), AudioRecorderError);
    EXPECT_EQ(recorder->fileURL(), files.filePath("first.wav"));
    source->push(3200, 0.1f);
    EXPECT_DOUBLE_EQ(recorder->stop()->duration, 0.2);
}

TEST_F(AudioRecorderTest, WatchdogReportsThreeSecondsWithoutAudioOnce)
{
    start();
    source->push(3200, 0.1f);
    tick();
    uptime += 2.9;
    tick();
    EXPECT_EQ(unexpectedStops, 0);
    source->push(3200, 0.1f); // progress resets the clock
    tick();
    uptime += 2.9;
    tick();
    EXPECT_EQ(unexpectedStops, 0);
    uptime += 0.1;
    tick();
    EXPECT_EQ(unexpectedStops, 1);
    // Audio that resumes, or a second detector, reports nothing more for this recording.
    source->push(3200, 0.1f);
    source->onFailure("The microphone stopped. The audio captured so far is saved.");
    uptime += 10;
    tick();
    EXPECT_EQ(unexpectedStops, 1);
    EXPECT_TRUE(recorder->isRecording()); // the owner decides when to stop
}

TEST_F(AudioRecorderTest, SourceFailureAndRevokedAccessReportOncePerRecording)
{
    start();
    source->onFailure("The microphone stopped. The audio captured so far is saved.");
    source->onFailure("again");
    tick();
    EXPECT_EQ(unexpectedStops, 1);
    recorder->stop();
    source = nullptr;

    start();
    authorized = false;
    tick();
    EXPECT_EQ(unexpectedStops, 2);
    recorder->stop();
    tick();
    EXPECT_EQ(unexpectedStops, 2);
}

TEST_F(AudioRecorderTest, NoReportAfterStop)
{
    start();
    auto* running = source;
    running->onFailure("late"); // queued before the stop, delivered after it
    recorder->stop();
    tick();
    EXPECT_EQ(unexpectedStops, 0);
}

// The stop does not wait for the last sync; when it fails, the owner hears of the file on its
// own thread afterwards, and the capture was handed back all the same.
TEST_F(AudioRecorderTest, AFailedLastWriteIsToldAfterTheStop)
{
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "the last sync fails" : "the last sync succeeds");
        lastWriteFailures.clear();
        std::atomic<bool> synced = false;
        sync = [failing, &synced](int descriptor) {
            const int result = failing ? (errno = EIO, -1) : ::fdatasync(descriptor);
            synced = true;
            return result;
        };
        start();
        const QString file = *recorder->fileURL();
        source->push(8000, 0.1f); // half a second: no checkpoint, the stop's sync is the only one
        const auto capture = recorder->stop();
        ASSERT_TRUE(capture);
        EXPECT_EQ(capture->fileURL, file);
        ASSERT_TRUE(waitUntil([&] { return synced.load(); }));
        if (failing) {
            ASSERT_TRUE(waitUntil([&] { return !lastWriteFailures.isEmpty(); }));
        } else {
            tick();
        }
        EXPECT_EQ(lastWriteFailures, failing ? QStringList{file} : QStringList{});
        EXPECT_EQ(unexpectedStops, 0);
        recorder->clearFile();
    }
}

TEST_F(AudioRecorderTest, AWriterStuckOnItsQueueIsCaughtWhileTheWindowGoesOn)
{
    // The free-space check follows each checkpoint's fsync on the writer's queue: held there,
    // the writer is stuck as on a disk that hangs.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stuck{false};
    capacity = [&stuck, released](const QString&) {
        stuck = true;
        released.wait_for(6s);
        return std::optional<qint64>(1'000'000'000);
    };
    realClock = true;
    start();
    source->push(16000, 0.1f); // one second: a checkpoint, then the held check
    ASSERT_TRUE(waitUntil([&] { return stuck.load(); }));

    EventLoopStalls stalls;
    QElapsedTimer caught;
    caught.start();
    ASSERT_TRUE(waitUntil([&] { return unexpectedStops == 1; }, 5000));
    qInfo("stuck writer reported after %lld ms; longest stall %lld ms", caught.elapsed(),
          stalls.longestMs());
    EXPECT_GE(caught.elapsed(), 2700);
    EXPECT_LE(caught.elapsed(), 4000);
    EXPECT_LT(stalls.longestMs(), 1000); // a busy machine may add a little; a wait adds seconds
    EXPECT_DOUBLE_EQ(recorder->writer()->snapshot().seconds, 1.0);
    release.set_value();
    EXPECT_DOUBLE_EQ(recorder->stop()->duration, 1.0);
}

TEST_F(AudioRecorderTest, AStartInProgressLeavesTheWindowFreeAndEndsWhenStoppedOrDestroyed)
{
    const auto held = holdStart();

    const QString stopped = files.filePath("stopped.wav");
    PendingStart first(recorder->start(stopped));
    ASSERT_TRUE(waitUntil(
        [&] { return held->starting.load(); })); // the event loop turns while the microphone starts
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_THROW(start(files.filePath("second.wav")), AudioRecorderError);
    EXPECT_EQ(recorder->stop(), std::nullopt);
    held->release.set_value();
    ASSERT_TRUE(waitUntil([&] { return first.done; }));
    EXPECT_THROW(std::rethrow_exception(first.error), OperationCancelled);
    EXPECT_FALSE(QFile::exists(stopped));
    EXPECT_EQ(recorder->fileURL(), std::nullopt);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(activity.use_count(), 1);

    // The recorder goes while its start is still to come back: nothing touches it afterwards.
    // The microphone is held until the start waits for it; one that came up at once would let
    // the start finish before it returned.
    const auto heldAgain = holdStart();
    const QString dropped = files.filePath("dropped.wav");
    PendingStart second(recorder->start(dropped));
    ASSERT_TRUE(waitUntil([&] { return heldAgain->starting.load(); }));
    ASSERT_FALSE(second.done);
    heldAgain->release.set_value();
    recorder.reset();
    ASSERT_TRUE(waitUntil([&] { return second.done; }));
    ASSERT_TRUE(second.error);
    try {
        std::rethrow_exception(second.error);
    } catch (const AudioRecorderError& error) {
        EXPECT_EQ(error.kind(), AudioRecorderError::Kind::unavailable);
    }
    EXPECT_FALSE(QFile::exists(dropped));
}

// The owner stops a start and forgets its file at once (a cancelled words test): the start's
// clean-up must still release the microphone, or the next start finds it taken.
TEST_F(AudioRecorderTest, AStartStoppedAndClearedReleasesTheMicrophone)
{
    const auto held = holdStart();
    const QString cleared = files.filePath("cleared.wav");
    PendingStart first(recorder->start(cleared));
    ASSERT_TRUE(waitUntil([&] { return held->starting.load(); }));
    EXPECT_EQ(recorder->stop(), std::nullopt);
    recorder->clearFile();
    held->release.set_value();
    ASSERT_TRUE(waitUntil([&] { return first.done; }));
    EXPECT_THROW(std::rethrow_exception(first.error), OperationCancelled);
    EXPECT_FALSE(QFile::exists(cleared));
    EXPECT_EQ(activity.use_count(), 1);

    whileStarting = {};
    ASSERT_NO_THROW(start(files.filePath("next.wav")));
    source->push(16000, 0.1f);
    EXPECT_DOUBLE_EQ(recorder->stop()->duration, 1.0);
}
