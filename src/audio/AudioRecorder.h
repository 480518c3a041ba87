#pragma once

#include "audio/DictationPCMWriter.h"
#include "audio/NoteAudioSource.h"

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class IdleInhibitor;
class PulseAudio;

// What a finished dictation recording hands back.
struct RecordingCapture
{
    QString fileURL;
    double duration = 0; // seconds of written audio
    bool hasSpeech = false;

    friend bool operator==(const RecordingCapture&, const RecordingCapture&) = default;
};

// Records one dictation at a time from the microphone into a WAV file that survives a crash,
// keeps the session from idling into sleep meanwhile, and tells its owner once per recording when
// capture stops without being asked: the source failed, writing failed, the microphone went away,
// or no audio was written for three seconds. Lives on the main thread.
class AudioRecorder : public QObject
{
    Q_OBJECT
public:
    // What the recorder uses of the system; tests pass their own.
    struct Environment
    {
        std::function<std::unique_ptr<NoteAudioSource>()> makeMicrophone;
        // On Linux access is granted when a capture source exists.
        std::function<bool()> microphoneAuthorized;
        // Seconds of a monotonic clock.
        std::function<double()> uptime;
        // Held while recording.
        std::function<std::shared_ptr<void>(const QString& reason)> beginActivity;
        // The private folder for recordings made without a given file (throws FileError).
        std::function<QString()> temporaryFolder;
        DictationPCMWriter::CapacityQuery capacity = DictationPCMWriter::volumeCapacity;
        DictationPCMWriter::StorageSync sync = DictationPCMWriter::dataSync;
    };

    static constexpr double stallSeconds = 3.0;
    static constexpr int watchdogIntervalMs = 200;
    // How long the microphone may take to start, all its waits for the sound server together.
    static constexpr std::chrono::milliseconds startTimeout{3000};

    // The microphone of `pulse`, logind's idle inhibitor, and the program's private runtime
    // folder (not the shared temporary directory). Access counts as revoked only while the
    // server is up and shows no capture source: a restarting server is the source's to survive.
    static Environment systemEnvironment(std::shared_ptr<PulseAudio> pulse);

    explicit AudioRecorder(Environment environment, QObject* parent = nullptr);
    // A running recording is stopped; its file stays. A start still in progress is waited for
    // (it ends within startTimeout) and its recording dropped.
    ~AudioRecorder() override;

    // Records into `url`, or into a new file of the private folder when none. The microphone
    // starts off the main thread, and the file is made meanwhile. Throws AudioRecorderError (also
    // when already recording or starting), the file's FileError (the microphone then released),
    // or OperationCancelled when stop() came first.
    QCoro::Task<void> start(std::optional<QString> url = std::nullopt);
    // Ends the recording; nothing when none was running. The file stays, and stays ours until
    // clearFile() or releaseFile(). During a start it only cancels that start.
    std::optional<RecordingCapture> stop();
    // Deletes the file and its section cache beside it, and forgets it.
    void clearFile();
    // Forgets the file without deleting it: its new owner (a history entry) keeps it.
    std::optional<QString> releaseFile();

    // Whether the microphone may be used: true once the sound server shows a capture source.
    // Waits (without blocking) up to two seconds for a server that is still connecting.
    static QCoro::Task<bool> requestPermission(std::shared_ptr<PulseAudio> pulse);

    const std::optional<QString>& fileURL() const { return m_fileURL; }
    DictationPCMWriter* writer() const { return m_writer.get(); }
    bool isRecording() const { return m_source != nullptr && !m_starting; }

    // Called on the main thread at most once per recording.
    std::function<void()> onUnexpectedStop;
    // Called on the main thread, after stop(), when a stopped recording's file did not reach
    // storage whole (its last sync failed); once per recording, and never when writing had
    // failed while recording (that was an unexpected stop).
    std::function<void(const QString& fileURL)> onLastWriteFailed;

private:
    class EarlyBlocks;

    struct CaptureHealth
    {
        double lastElapsed = 0;
        double lastProgress = 0;
        bool reported = false;
    };

    void dropRecording();
    void reportUnexpectedStop();
    void scheduleUnexpectedStop();
    void checkWatchdog();

    Environment m_environment;
    std::unique_ptr<NoteAudioSource> m_source;
    std::unique_ptr<DictationPCMWriter> m_writer;
    std::optional<QString> m_fileURL;
    QTimer m_timer;
    std::shared_ptr<void> m_recordingActivity;
    std::optional<CaptureHealth> m_captureHealth;
    bool m_interruptionReported = false;
    bool m_starting = false;
    bool m_startCancelled = false;
    QThreadPool m_pool; // where the microphone starts
};
