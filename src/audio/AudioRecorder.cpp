/*
 * Runs one dictation from microphone to WAV file. start() opens the microphone on a worker thread
 * while the main thread makes the file, and EarlyBlocks holds the samples that arrive before the
 * writer exists. A timer then watches that written audio keeps growing. Failures from other
 * threads are queued to the main thread, where one flag limits them to a single report. stop()
 * ends the source before the writer and returns the totals. m_source marks the recorder as busy,
 * m_starting marks the span in which the worker may still be using it, and m_fileURL outlives the
 * recording until it is cleared or released.
 */
#include "audio/AudioRecorder.h"

#include "audio/AudioRecorderError.h"
#include "audio/EngineMicrophoneSource.h"
#include "platform/AppFolders.h"
#include "platform/IdleInhibitor.h"
#include "platform/OperationCancelled.h"
#include "platform/PathBytes.h"
#include "platform/PulseAudio.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QPointer>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <mutex>

Q_LOGGING_CATEGORY(lcRecorder, "ondrel.recorder")

namespace {
const QString activityReason = QStringLiteral("Recording an explicitly started dictation");
}

// The blocks the microphone hands over before the file is made, kept for it in their order.
class AudioRecorder::EarlyBlocks
{
public:
    // From the microphone's thread.
    void append(std::vector<float> samples)
    {
        // The lock also covers the writer's append, so a block cannot slip in between the choice
        // of destination and the hand-over in attach().
        std::lock_guard lock(m_mutex);
        if (m_writer) {
            m_writer->append(std::move(samples));
        } else {
            m_waiting.push_back(std::move(samples));
        }
    }
    void attach(DictationPCMWriter* writer)
    {
        // Held until the writer is set: if blocks 1 and 2 are waiting and block 3 arrives now,
        // block 3 waits for the lock and reaches the writer last.
        std::lock_guard lock(m_mutex);
        for (std::vector<float>& samples : m_waiting) {
            writer->append(std::move(samples));
        }
        m_waiting.clear();
        m_writer = writer;
    }

private:
    std::mutex m_mutex;
    // Not owned, and null until attach(). AudioRecorder::stop() stops the source before it
    // destroys the writer this points to.
    DictationPCMWriter* m_writer = nullptr;
    std::vector<std::vector<float>> m_waiting;
};

AudioRecorder::Environment AudioRecorder::systemEnvironment(std::shared_ptr<PulseAudio> pulse)
{
    Environment environment;
    environment.makeMicrophone = [pulse]() -> std::unique_ptr<NoteAudioSource> {
        // Short blocks: a crash loses only the block being filled.
        return std::make_unique<EngineMicrophoneSource>(pulse, false, startTimeout,
                                                        EngineMicrophoneSource::shortBlockFrames);
    };
    environment.microphoneAuthorized = [pulse] { return !pulse->lacksCaptureSource(); };
    environment.uptime = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    environment.beginActivity = [](const QString& reason) -> std::shared_ptr<void> {
        return std::make_shared<IdleInhibitor>(QStringLiteral("Ondrel"), reason);
    };
    environment.temporaryFolder = [] { return AppFolders::standard().runtimeFolder(); };
    return environment;
}

AudioRecorder::AudioRecorder(Environment environment, QObject* parent)
    : QObject(parent)
    , m_environment(std::move(environment))
{
    // The pool belongs to this recorder and runs nothing but the microphone start, so waiting for
    // it in the destructor waits for that alone.
    m_pool.setMaxThreadCount(1);
    m_timer.setInterval(watchdogIntervalMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &AudioRecorder::checkWatchdog);
}

AudioRecorder::~AudioRecorder()
{
    // The worker holds a bare pointer to the source, so it must finish before any member is
    // destroyed.
    m_pool.waitForDone();
    if (m_starting) {
        dropRecording();
    } else {
        stop();
    }
}

QCoro::Task<void> AudioRecorder::start(std::optional<QString> url)
{
    // m_source is set before the first suspension, so a second call during a start is refused here
    // too.
    if (m_source) {
        // The running recording is left alone: nothing of it is lost.
        throw AudioRecorderError(AudioRecorderError::Kind::unavailable);
    }
    if (!m_environment.microphoneAuthorized()) {
        throw AudioRecorderError(AudioRecorderError::Kind::permissionDenied);
    }
    m_source = m_environment.makeMicrophone();
    m_interruptionReported = false;
    // Shared with the sample callback, which goes on using it after this coroutine has ended.
    auto early = std::make_shared<EarlyBlocks>();
    m_source->onSamples = [early](std::vector<float> samples) {
        early->append(std::move(samples));
    };
    m_source->onFailure = [this](const QString&) { scheduleUnexpectedStop(); };

    // The sound server may take its time or hang: the window goes on meanwhile.
    m_starting = true;
    m_startCancelled = false;
    NoteAudioSource* rawSource = m_source.get();
    using Failure = std::optional<QString>;
    // The worker turns an exception into its text: an empty result means the microphone started.
    QFuture<Failure> starting = QtConcurrent::run(&m_pool, [rawSource]() -> Failure {
        try {
            rawSource->start();
            return std::nullopt;
        } catch (const std::exception& error) {
            return QString::fromUtf8(error.what());
        }
    });

    // The file is made while the microphone starts, so that the press reaches the sound server
    // without waiting for the disk; blocks that come first wait for it.
    std::exception_ptr fileFailure;
    try {
        const QString file =
            url ? *url
                : m_environment.temporaryFolder() + QStringLiteral("/kelvane-") +
                      QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                      QStringLiteral(".wav");
        m_writer =
            std::make_unique<DictationPCMWriter>(file, m_environment.capacity, m_environment.sync);
        m_writer->onFailure = [this] { scheduleUnexpectedStop(); };
        // From the writer's sync thread, after the stop: the recorder may be gone by then.
        m_writer->onLastWriteFailed = [self = QPointer<AudioRecorder>(this), file] {
            // Posted to the application object rather than to the recorder, so the weak pointer is
            // tested on the main thread, where the recorder lives, and cannot go stale between
            // test and call.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, file] {
                    if (self && self->onLastWriteFailed) {
                        self->onLastWriteFailed(file);
                    }
                },
                Qt::QueuedConnection);
        };
        early->attach(m_writer.get());
        // Assigned after the steps that can throw, so a failure leaves m_fileURL as it was.
        m_fileURL = file;
    } catch (...) {
        // Kept instead of thrown at once: the worker may still be inside the source's start(), and
        // the source must not be released until that has ended.
        fileFailure = std::current_exception();
    }

    // The recorder can be destroyed while this coroutine is suspended, so no member may be touched
    // after the wait before this pointer is checked.
    const QPointer<AudioRecorder> self(this);
    const Failure failure = co_await starting;
    if (!self) {
        // Gone meanwhile: its destructor waited for the microphone and dropped the recording.
        throw AudioRecorderError(AudioRecorderError::Kind::unavailable);
    }
    m_starting = false;
    // A file failure comes first, whatever the microphone did and even if stop() was called
    // meanwhile.
    if (fileFailure) {
        m_source->stop();
        m_source.reset();
        std::rethrow_exception(fileFailure);
    }
    if (failure || m_startCancelled) {
        dropRecording();
        // If the microphone failed and stop() was also called, the caller gets the microphone's
        // failure, not the cancellation.
        if (!failure) {
            throw OperationCancelled();
        }
        qCWarning(lcRecorder) << "microphone did not start:" << *failure;
        throw AudioRecorderError(AudioRecorderError::Kind::unavailable);
    }

    // The stall clock starts here, not at the press, so the time the microphone took to start does
    // not count towards the three seconds.
    m_captureHealth = CaptureHealth{0, m_environment.uptime(), false};
    if (m_environment.beginActivity) {
        m_recordingActivity = m_environment.beginActivity(activityReason);
    }
    m_timer.start();
}

std::optional<RecordingCapture> AudioRecorder::stop()
{
    // The worker may still be using the source, so this leaves only a mark; start() drops the
    // recording once its wait is over.
    if (m_starting) {
        m_startCancelled = true;
        return std::nullopt;
    }
    if (!m_source || !m_writer) {
        return std::nullopt;
    }
    // Set before anything is shut down, so a report already queued by another thread is ignored
    // when it arrives.
    m_interruptionReported = true;
    m_timer.stop();
    // The source goes first so that its last blocks still find a writer; the totals are read once
    // the writer has stopped.
    m_source->stop();
    m_writer->stop();
    const DictationPCMWriter::Snapshot snapshot = m_writer->snapshot();
    m_source.reset();
    m_writer.reset();
    m_recordingActivity.reset();
    // The file may already be forgotten (cleared during the start): the microphone is released
    // all the same.
    if (!m_fileURL) {
        return std::nullopt;
    }
    return RecordingCapture{*m_fileURL, snapshot.seconds, snapshot.speech};
}

void AudioRecorder::dropRecording()
{
    // Must be cleared before stop(), which would otherwise only mark the start as cancelled and
    // release nothing.
    m_starting = false;
    stop();
    clearFile();
}

void AudioRecorder::clearFile()
{
    if (!m_fileURL) {
        return;
    }
    PathBytes::remove(*m_fileURL);
    PathBytes::remove(*m_fileURL + QStringLiteral(".progress.json"));
    m_fileURL.reset();
}

std::optional<QString> AudioRecorder::releaseFile()
{
    // Leaves m_fileURL empty, so a later clearFile() cannot delete the new owner's file.
    return std::exchange(m_fileURL, std::nullopt);
}

// Takes the pointer by value, which keeps the connection object alive while the coroutine sleeps.
// At most 40 sleeps of 50 ms are made, and the answer is then whatever the server shows, ready or
// not.
QCoro::Task<bool> AudioRecorder::requestPermission(std::shared_ptr<PulseAudio> pulse)
{
    using namespace std::chrono_literals;
    for (int waited = 0; !pulse->isReady() && waited < 2000; waited += 50) {
        co_await QCoro::sleepFor(50ms);
    }
    co_return pulse->hasCaptureSource();
}

void AudioRecorder::scheduleUnexpectedStop()
{
    // From the source's or the writer's thread; dropped if the recorder is gone by then.
    QMetaObject::invokeMethod(this, &AudioRecorder::reportUnexpectedStop, Qt::QueuedConnection);
}

void AudioRecorder::reportUnexpectedStop()
{
    // Ends reports that arrive after stop() or during a start, and second causes within one
    // recording.
    if (!m_source || m_starting || m_interruptionReported) {
        return;
    }
    m_interruptionReported = true;
    if (onUnexpectedStop) {
        onUnexpectedStop();
    }
}

void AudioRecorder::checkWatchdog()
{
    if (!m_source) {
        return;
    }
    if (!m_environment.microphoneAuthorized()) {
        reportUnexpectedStop();
        return;
    }
    if (!m_captureHealth || m_captureHealth->reported) {
        return;
    }
    const double elapsed = m_writer ? m_writer->snapshot().seconds : 0;
    const double now = m_environment.uptime();
    // Growth must exceed 0.01 s to count as progress. If the written length reaches 5.2 s at
    // uptime 100 and stays there, the first check at or after 103 reports the stall; with checks
    // every 200 ms that is about 3.0 to 3.2 s later.
    if (m_captureHealth->lastElapsed + 0.01 < elapsed) {
        m_captureHealth->lastElapsed = elapsed;
        m_captureHealth->lastProgress = now;
    } else if (now - m_captureHealth->lastProgress >= stallSeconds) {
        m_captureHealth->reported = true;
        reportUnexpectedStop();
    }
}
