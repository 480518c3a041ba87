#pragma once

#include <QFuture>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class ChildProcess;

// The local speech engine: a long-lived worker process (resources/qwen-worker.py run by the
// interpreter of the Python environment in the support folder) that loads the speech model once
// and answers one JSON line per request line. Requests are served one at a time, in order, on a
// thread of this object's own; the worker is stopped after `idleStop` without a request and
// killed when one request takes longer than `watchdog`.
//
// The line protocol never desynchronises: an answer cut at the byte limit, a line that is not
// JSON, an answer for another request or output left over from an earlier answer all stop the
// worker, and the next request starts a fresh one.
class LocalQwen
{
public:
    struct Options
    {
        // $XDG_DATA_HOME/Kelvane: the environment, the model and the install marker.
        QString supportFolder;
        // The folder holding the worker script; empty: none.
        QString resourceFolder;
        // A private folder of ours for the converted request audio, made and checked by each
        // request; empty: "Local Worker" in the cache folder (AppFolders). Files a crash left
        // there are removed at creation, when the folder is one the program may use.
        QString requestFolder;
        std::chrono::milliseconds idleStop{std::chrono::seconds(120)};
        std::chrono::milliseconds watchdog{std::chrono::seconds(300)};
        // How long a worker has to end after SIGTERM before it is killed.
        std::chrono::milliseconds terminateGrace{std::chrono::seconds(1)};
    };

    static inline const QString workerScriptName = QStringLiteral("qwen-worker.py");
    static inline const QString interpreterPath = QStringLiteral("qwen-venv/bin/python");
    static inline const QString modelPath = QStringLiteral("models/Qwen3-ASR-1.7B-bf16");
    static inline const QString modelWeights = QStringLiteral("model.safetensors");
    static inline const QString incompleteMarker = QStringLiteral("qwen-install.incomplete");
    static inline const QString requestFolderName = QStringLiteral("Local Worker");
    static constexpr qsizetype maxRequestBytes = 38'400'000; // 1,200 s of converted audio
    static constexpr qsizetype maxAnswerBytes = 500'000;
    static constexpr qsizetype maxTranscriptCharacters = 60'000;

    static inline const QString installMessage =
        QStringLiteral("Install Qwen in Settings, then retry.");
    static inline const QString stoppedMessage =
        QStringLiteral("Qwen stopped before finishing. Retry your saved recording.");
    static inline const QString unfinishedMessage = QStringLiteral(
        "Qwen could not finish that recording. Check the selected language and retry.");

    explicit LocalQwen(Options options);
    // Stops the worker, at once when a request is waiting on it; requests still queued fail as
    // cancelled.
    ~LocalQwen();
    LocalQwen(const LocalQwen&) = delete;
    LocalQwen& operator=(const LocalQwen&) = delete;

    // The raw transcript of the recording at `file` in `language` ("auto" or a language code).
    // Callable from any thread; the future fails with TranscriptionServiceError,
    // Json::DecodeError (an answer that is not JSON), ChildProcess::Error or FileError.
    QFuture<QString> transcribe(const QString& file, const QString& language);

    // Whether the support folder holds a usable engine: an executable interpreter, the model's
    // weights, and no install marker.
    static bool installed(const QString& supportFolder);
    // Writes the first audio stream of `source` to `target` as a 16 kHz mono 16-bit WAV, mode
    // 0600. Throws TranscriptionServiceError (unsupportedRecording, recordingTooLarge beyond
    // `maxBytes` of samples) or FileError.
    static void convert(const QString& source, const QString& target,
                        qsizetype maxBytes = maxRequestBytes);

    // For tests: the running worker's process id, and how many workers were started.
    std::optional<qint64> workerProcessId() const;
    int launches() const;
    // For tests: the watchdog of the requests sent from now on.
    void setWatchdog(std::chrono::milliseconds watchdog);

private:
    struct Job;

    void loop();
    QString run(const QString& file, const QString& language);
    void startWorker();
    void stopWorker();
    bool workerRunning();

    Options m_options;
    std::unique_ptr<ChildProcess> m_process; // worker thread only

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_jobs;
    bool m_shutdown = false;
    bool m_busy = false; // a request is running
    std::optional<std::chrono::steady_clock::time_point> m_idleDeadline;
    std::optional<qint64> m_workerPid;
    int m_launches = 0;
    std::chrono::milliseconds m_watchdog;
    std::thread m_thread;
};
