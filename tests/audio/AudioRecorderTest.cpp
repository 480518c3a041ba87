#include "audio/AudioRecorder.h"
#include "audio/AudioRecorderError.h"
#include "audio/NoteCaptureError.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// A microphone the test plays into.
class FakeSource : public NoteAudioSource
{
public:
    explicit FakeSource(bool failsToStart)
        : m_failsToStart(failsToStart)
    {}
    QString displayName() const override { return QStringLiteral("Fake"); }
    void start() override
    {
        if (m_failsToStart) {
            throw NoteCaptureError(NoteCaptureError::Kind::microphoneUnavailable);
        }
        running = true;
    }
    void stop() override { running = false; }
    void push(size_t count, float value)
    {
        if (running) {
            onSamples(std::vector<float>(count, value));
        }
    }
    bool running = false;

private:
    bool m_failsToStart;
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
            auto source = std::make_unique<FakeSource>(sourceFailsToStart);
            this->source = source.get();
            return source;
        };
        environment.microphoneAuthorized = [this] { return authorized; };
        environment.uptime = [this] { return uptime; };
        environment.beginActivity = [this](const QString& reason) -> std::shared_ptr<void> {
            activityReason = reason;
            return activity;
        };
        environment.temporaryFolder = [this] { return temporary.path(); };
        environment.capacity = [](const QString&) { return std::optional<qint64>(1'000'000'000); };
        recorder = std::make_unique<AudioRecorder>(environment);
        recorder->onUnexpectedStop = [this] { ++unexpectedStops; };
    }

    // Lets the watchdog tick and queued reports arrive.
    void tick() { QTest::qWait(AudioRecorder::watchdogIntervalMs * 2); }

    QTemporaryDir temporary;
    QTemporaryDir files;
    FakeSource* source = nullptr;
    bool sourceFailsToStart = false;
    bool authorized = true;
    double uptime = 100;
    QString activityReason;
    std::shared_ptr<int> activity = std::make_shared<int>(0);
    int unexpectedStops = 0;
    std::unique_ptr<AudioRecorder> recorder;
};

} // namespace

TEST_F(AudioRecorderTest, RecordsIntoATemporaryFileAndHandsItBack)
{
    recorder->start();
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
    EXPECT_EQ(*capture, (RecordingCapture{file, 1.5, true}));
    EXPECT_EQ(announcedBytes(file), 48000u);
    EXPECT_EQ(activity.use_count(), 1);
    EXPECT_EQ(recorder->writer(), nullptr);
    EXPECT_EQ(recorder->fileURL(), file); // still ours until cleared or released
    EXPECT_EQ(recorder->stop(), std::nullopt);
}

TEST_F(AudioRecorderTest, OneVoicedBlockIsNotSpeech)
{
    recorder->start(files.filePath("given.wav"));
    source->push(1600, 0.0f);
    source->push(1600, 0.1f);
    source->push(1600, 0.0f);
    const auto capture = recorder->stop();
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->fileURL, files.filePath("given.wav"));
    EXPECT_FALSE(capture->hasSpeech);
}

TEST_F(AudioRecorderTest, ClearFileRemovesTheRecordingAndItsSectionCache)
{
    recorder->clearFile(); // nothing to clear
    recorder->start(files.filePath("take.wav"));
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
    recorder->start(files.filePath("kept.wav"));
    recorder->stop();
    EXPECT_EQ(recorder->releaseFile(), files.filePath("kept.wav"));
    recorder->clearFile();
    EXPECT_TRUE(QFile::exists(files.filePath("kept.wav")));
}

TEST_F(AudioRecorderTest, StartFailures)
{
    authorized = false;
    try {
        recorder->start(files.filePath("denied.wav"));
        FAIL();
    } catch (const AudioRecorderError& error) {
        EXPECT_EQ(error.errorDescription(), "Microphone access is required to dictate.");
    }
    EXPECT_FALSE(QFile::exists(files.filePath("denied.wav")));

    authorized = true;
    EXPECT_THROW(recorder->start(files.filePath("no/such/folder.wav")), FileError);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->fileURL(), std::nullopt);

    sourceFailsToStart = true;
    try {
        recorder->start(files.filePath("silent.wav"));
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
    recorder->start(files.filePath("first.wav"));
    EXPECT_THROW(recorder->start(files.filePath("second.wav")), AudioRecorderError);
    EXPECT_EQ(recorder->fileURL(), files.filePath("first.wav"));
    source->push(3200, 0.1f);
    EXPECT_DOUBLE_EQ(recorder->stop()->duration, 0.2);
}

TEST_F(AudioRecorderTest, WatchdogReportsThreeSecondsWithoutAudioOnce)
{
    recorder->start();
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
    recorder->start();
    source->onFailure("The microphone stopped. The audio captured so far is saved.");
    source->onFailure("again");
    tick();
    EXPECT_EQ(unexpectedStops, 1);
    recorder->stop();
    source = nullptr;

    recorder->start();
    authorized = false;
    tick();
    EXPECT_EQ(unexpectedStops, 2);
    recorder->stop();
    tick();
    EXPECT_EQ(unexpectedStops, 2);
}

TEST_F(AudioRecorderTest, NoReportAfterStop)
{
    recorder->start();
    auto* running = source;
    running->onFailure("late"); // queued before the stop, delivered after it
    recorder->stop();
    tick();
    EXPECT_EQ(unexpectedStops, 0);
}
