#include "notes/store/NoteRecorder.h"
#include "audio/NoteAudioSource.h"
#include "audio/NoteCaptureError.h"
#include "platform/PrivateFiles.h"
#include "support/FileChecks.h"
#include "support/FileSizeLimit.h"
#include "support/Wait.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using Event = NoteRecorder::Event;

// A capture source driven by the test, which plays its capture thread.
class FakeSource : public NoteAudioSource
{
public:
    bool failStart = false;
    // As the microphone's watchdog that finds it silent just as the stop begins.
    bool failAsItStops = false;
    int starts = 0;
    int stops = 0;
    // Set as the recorder stops this source, which it does once its stop has begun.
    std::atomic<bool> stopping = false;

    QString displayName() const override { return QStringLiteral("Fake"); }
    void start() override
    {
        ++starts;
        if (failStart) {
            throw NoteCaptureError(NoteCaptureError::Kind::systemAudioUnavailable);
        }
    }
    void stop() override
    {
        stopping = true;
        ++stops;
        if (failAsItStops) {
            fail(QStringLiteral("The microphone delivered nothing."));
        }
    }

    void push(std::vector<float> samples)
    {
        if (onSamples) {
            onSamples(std::move(samples));
        }
    }
    void fail(const QString& message)
    {
        if (onFailure) {
            onFailure(message);
        }
    }
};

class NoteRecorderTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    std::shared_ptr<FakeSource> microphone = std::make_shared<FakeSource>();
    std::shared_ptr<FakeSource> system = std::make_shared<FakeSource>();
    std::mutex mutex;
    std::vector<Event> events;
    std::vector<Event> reportedWhileStopping;

    std::unique_ptr<NoteRecorder> make(bool call, qint64 limitMs = 7'200'000,
                                       SectionWriterConfiguration configuration = {})
    {
        auto recorder = std::make_unique<NoteRecorder>(
            dir.path(), microphone, call ? system : nullptr, limitMs, configuration);
        recorder->onEvent = [this, source = microphone.get()](const Event& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
            if (source->stopping) {
                reportedWhileStopping.push_back(event);
            }
        };
        return recorder;
    }

    std::vector<Event> seen()
    {
        std::lock_guard lock(mutex);
        return events;
    }
    size_t count(Event::Kind kind)
    {
        const auto all = seen();
        return size_t(std::count_if(all.begin(), all.end(),
                                    [kind](const Event& e) { return e.kind == kind; }));
    }
};

TEST_F(NoteRecorderTest, RecordsTheMicrophoneIntoSections)
{
    auto recorder = make(false);
    recorder->start();
    EXPECT_EQ(microphone->starts, 1);
    microphone->push(std::vector<float>(16'000, 0.1f));
    ASSERT_TRUE(waitUntil([&] { return recorder->elapsed() == 1'000; }));
    EXPECT_EQ(recorder->stop(), 1'000);
    EXPECT_EQ(microphone->stops, 1);
    EXPECT_EQ(seen(),
              (std::vector<Event>{Event::sectionOpened(0, 0), Event::sectionClosed(0, 1'000)}));
    EXPECT_EQ(recorder->recorded(),
              (std::vector<NoteRecorder::RecordedSection>{{0, 0, 1'000, true}}));
    EXPECT_EQ(FileChecks::contents(dir.filePath("part-0.wav")).size(), 44 + 32'000);
    EXPECT_EQ(recorder->levels(), (NoteRecorder::Levels{0, 0}));
    EXPECT_FALSE(microphone->onSamples); // the source no longer reaches the recorder
}

TEST_F(NoteRecorderTest, LevelsPerBatch)
{
    auto recorder = make(false);
    recorder->start();
    const std::pair<float, double> cases[] = {
        {1.0f, 1.0},   {0.01f, 14.0 / 48.0}, // -40 dB
        {0.0f, 0.0},   {0.6f, 1.0},          // -6 dB and above is full
        {0.001f, 0.0},                       // -60 dB is below the floor
    };
    qint64 ms = 0;
    for (const auto& [value, level] : cases) {
        microphone->push(std::vector<float>(800, value));
        ms += 50;
        ASSERT_TRUE(waitUntil([&] { return recorder->elapsed() == ms; })) << value;
        EXPECT_NEAR(recorder->levels().microphone, level, 1e-6) << value;
    }
    // An empty batch writes nothing and still sets the level.
    microphone->push(std::vector<float>(800, 1.0f));
    ASSERT_TRUE(waitUntil([&] { return recorder->elapsed() == ms + 50; }));
    microphone->push({});
    ASSERT_TRUE(waitUntil([&] { return recorder->levels().microphone == 0.0; }));
    EXPECT_EQ(recorder->elapsed(), ms + 50);
    EXPECT_EQ(recorder->stop(), ms + 50);
}

TEST_F(NoteRecorderTest, LimitWarningAndLimitComeOnceEach)
{
    // A slow sample rate keeps an hour of audio small.
    const SectionWriterConfiguration slow{100, 4'000, 2, 50, 0.3, 1e6};
    auto recorder = make(false, 3'600'000, slow);
    recorder->start();
    microphone->push(std::vector<float>(353'999, 0.0f));
    microphone->push(std::vector<float>(1, 0.0f)); // 3,540,000 ms
    ASSERT_TRUE(waitUntil([&] { return recorder->elapsed() == 3'540'000; }));
    EXPECT_EQ(count(Event::Kind::limitWarning), 1u);
    EXPECT_EQ(count(Event::Kind::limitReached), 0u);
    microphone->push(std::vector<float>(5'999, 0.0f));
    microphone->push(std::vector<float>(1, 0.0f));
    microphone->push(std::vector<float>(100, 0.0f));
    EXPECT_EQ(recorder->stop(), 3'601'000);
    EXPECT_EQ(count(Event::Kind::limitWarning), 1u);
    EXPECT_EQ(count(Event::Kind::limitReached), 1u);

    events.clear();
    QTemporaryDir other;
    NoteRecorder minute(other.path(), microphone, nullptr, 60'000, slow);
    minute.onEvent = [this](const Event& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    };
    minute.start();
    microphone->push(std::vector<float>(7'000, 0.0f));
    minute.stop();
    EXPECT_EQ(count(Event::Kind::limitWarning), 0u);
    EXPECT_EQ(count(Event::Kind::limitReached), 1u);
}

TEST_F(NoteRecorderTest, AMicrophoneFailureEndsTheRecordingAndLaterBatchesAreIgnored)
{
    auto recorder = make(false);
    recorder->start();
    microphone->push(std::vector<float>(8'000, 0.1f));
    microphone->fail(QStringLiteral("The microphone stopped."));
    microphone->fail(QStringLiteral("Again."));
    microphone->push(std::vector<float>(8'000, 1.0f));
    ASSERT_TRUE(waitUntil([&] { return count(Event::Kind::failed) == 1; }));
    EXPECT_EQ(recorder->stop(), 500);
    const auto all = seen();
    EXPECT_EQ(all.back(), Event::failed(QStringLiteral("The microphone stopped.")));
    EXPECT_EQ(all[1], Event::sectionClosed(0, 500)); // closed by the failure, not again by stop
    EXPECT_EQ(count(Event::Kind::sectionClosed), 1u);
    EXPECT_EQ(recorder->levels().microphone, 0.0);
}

// The user's Stop wins over a failure the recorder has not reported yet: one found as the stop
// begins, and one still on its way through the queue.
TEST_F(NoteRecorderTest, TheStopWinsOverAFailureNotReportedYet)
{
    for (const bool asItStops : {true, false}) {
        SCOPED_TRACE(asItStops ? "failing as it stops" : "failed just before the stop");
        events.clear();
        reportedWhileStopping.clear();
        microphone = std::make_shared<FakeSource>();
        microphone->failAsItStops = asItStops;
        auto recorder = make(true);
        recorder->start();
        microphone->push(std::vector<float>(8'000, 0.1f));
        system->push(std::vector<float>(8'000, 0.1f));
        if (!asItStops) {
            microphone->fail(QStringLiteral("The microphone delivered nothing."));
            system->fail(QStringLiteral("The computer audio stopped."));
        }
        // The recorder's queue may take a failure posted just before the stop ahead of it, on a
        // loaded machine: that one is reported before the stop begins, and ends the recording.
        const qint64 ms = recorder->stop();
        std::vector<Event> late;
        {
            std::lock_guard lock(mutex);
            late = reportedWhileStopping;
        }
        for (const Event& e : late) {
            EXPECT_NE(e.kind, Event::Kind::failed) << "reported once the stop had begun";
            EXPECT_NE(e.kind, Event::Kind::systemAudioLost) << "reported once the stop had begun";
        }
        if (asItStops || count(Event::Kind::failed) == 0) {
            EXPECT_GE(ms, 500);
            EXPECT_EQ(count(Event::Kind::systemAudioLost), 0u);
            EXPECT_EQ(recorder->recorded(),
                      (std::vector<NoteRecorder::RecordedSection>{{0, 0, ms, true}}));
        }
    }
}

// A failure being reported as the owner stops: the stop begins once the report has ended, never
// during it. The report holds on until the stop begins, or half a second: a stop that does not
// wait for it begins within that.
TEST_F(NoteRecorderTest, TheStopWaitsForAFailureBeingReported)
{
    struct Case
    {
        bool fromSystem;
        Event::Kind reported;
    };
    for (const Case c :
         {Case{false, Event::Kind::failed}, Case{true, Event::Kind::systemAudioLost}}) {
        SCOPED_TRACE(c.fromSystem ? "the computer's audio" : "the microphone");
        microphone = std::make_shared<FakeSource>();
        system = std::make_shared<FakeSource>();
        auto recorder = make(true);
        std::atomic<bool> reporting = false;
        std::atomic<bool> stopBeganDuringTheReport = false;
        recorder->onEvent = [&, source = microphone.get()](const Event& event) {
            if (event.kind != c.reported) {
                return;
            }
            reporting = true;
            for (int ms = 0; ms < 500 && !source->stopping; ++ms) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            stopBeganDuringTheReport = source->stopping.load();
        };
        recorder->start();
        (c.fromSystem ? system : microphone)->fail(QStringLiteral("The source stopped."));
        ASSERT_TRUE(waitUntil([&] { return reporting.load(); }));
        recorder->stop();
        EXPECT_FALSE(stopBeganDuringTheReport);
    }
}

TEST_F(NoteRecorderTest, TheComputerAudioFailingToStartIsSilent)
{
    system->failStart = true;
    auto recorder = make(true);
    recorder->start();
    EXPECT_FALSE(recorder->systemActive());
    microphone->push(std::vector<float>(1'600, 0.1f));
    EXPECT_EQ(recorder->stop(), 100); // written alone, without waiting for the other side
    EXPECT_EQ(system->stops, 0);
    EXPECT_EQ(count(Event::Kind::systemAudioLost), 0u);
    EXPECT_EQ(count(Event::Kind::failed), 0u);
}

TEST_F(NoteRecorderTest, LosingTheComputerAudioIsReportedOnce)
{
    auto recorder = make(true);
    recorder->start();
    microphone->push(std::vector<float>(800, 0.1f));
    system->push(std::vector<float>(800, 0.5f));
    ASSERT_TRUE(waitUntil([&] { return recorder->levels().system > 0; }));
    system->fail(QStringLiteral("This computer\u2019s audio could not be captured."));
    system->fail(QStringLiteral("twice"));
    ASSERT_TRUE(waitUntil([&] { return !recorder->systemActive(); }));
    EXPECT_EQ(recorder->levels().system, 0.0);
    system->push(std::vector<float>(16'000, 0.5f)); // not written
    microphone->push(std::vector<float>(800, 0.1f));
    EXPECT_EQ(recorder->stop(), 100);
    EXPECT_EQ(count(Event::Kind::systemAudioLost), 1u);
    EXPECT_EQ(seen()[1], Event::systemAudioLost(
                             QStringLiteral("This computer\u2019s audio could not be captured.")));
    EXPECT_EQ(system->stops, 1);
}

TEST_F(NoteRecorderTest, StartFailures)
{
    // The folder is gone: nothing starts.
    {
        NoteRecorder recorder(dir.filePath("missing"), microphone, nullptr, 7'200'000);
        EXPECT_THROW(recorder.start(), FileError);
        EXPECT_EQ(microphone->starts, 0);
    }
    // The microphone cannot start: the first section is closed and the error goes on.
    microphone->failStart = true;
    auto recorder = make(true);
    EXPECT_THROW(recorder->start(), NoteCaptureError);
    EXPECT_EQ(system->starts, 0);
    EXPECT_EQ(seen(), (std::vector<Event>{Event::sectionOpened(0, 0), Event::sectionClosed(0, 0)}));
    EXPECT_EQ(FileChecks::contents(dir.filePath("part-0.wav")).size(), 44);
}

TEST_F(NoteRecorderTest, AWriteErrorFailsTheRecordingAndStopRepairsTheOpenSection)
{
    auto recorder = make(false);
    recorder->start();
    {
        // Room for 2.5 s of audio: two checkpoints, then the disk is "full".
        const FileSizeLimit limit(44 + 80'000);
        for (int i = 0; i < 4; ++i) {
            microphone->push(std::vector<float>(16'000, 0.1f));
        }
        ASSERT_TRUE(waitUntil([&] { return count(Event::Kind::failed) == 1; }));
        EXPECT_EQ(seen().back(), Event::failed(QStringLiteral(
                                     "The recording could not be written to disk. The audio "
                                     "captured so far is saved.")));
        recorder->stop();
    }
    const QByteArray wave = FileChecks::contents(dir.filePath("part-0.wav"));
    ASSERT_GT(wave.size(), 44 + 64'000);
    EXPECT_EQ(qint64(qFromLittleEndian<quint32>(wave.constData() + 40)), wave.size() - 44);
    EXPECT_EQ(wave.size() % 2, 0);
}

// The next section cannot be made (its envelope's name is taken): the recording fails at the
// boundary, a retry makes the same section again, and every section file left has a header that
// covers its data.
TEST_F(NoteRecorderTest, AFailedSectionBoundaryLeavesTheSectionWithDataWhole)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("part-1.env")));
    auto recorder = make(false, 7'200'000, {16000, 6, 2, 50, 0.3, 1.0});
    recorder->start();
    microphone->push(std::vector<float>(16'000 * 7, 0.1f));
    ASSERT_TRUE(waitUntil([&] { return count(Event::Kind::failed) == 1; }));
    recorder->stop();
    EXPECT_EQ(count(Event::Kind::sectionOpened), 1u);
    EXPECT_EQ(recorder->recorded(),
              (std::vector<NoteRecorder::RecordedSection>{{0, 0, 6'000, true}}));
    const QStringList waves = QDir(dir.path()).entryList({QStringLiteral("part-*.wav")});
    EXPECT_EQ(waves, QStringList{QStringLiteral("part-0.wav")});
    for (const QString& name : waves) {
        const QByteArray wave = FileChecks::contents(dir.filePath(name));
        ASSERT_GE(wave.size(), 44) << name.toStdString();
        EXPECT_EQ(qint64(qFromLittleEndian<quint32>(wave.constData() + 40)), wave.size() - 44)
            << name.toStdString();
    }
}

} // namespace
