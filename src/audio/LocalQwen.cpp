#include "audio/LocalQwen.h"

#include "audio/WaveFileWriter.h"
#include "platform/AppFolders.h"
#include "platform/ChildProcess.h"
#include "platform/JsonCoding.h"
#include "platform/LogFile.h"
#include "platform/Media.h"
#include "platform/OperationCancelled.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/Text.h"
#include "records/TranscriptionServiceError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPromise>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcLocalWorker, "local-worker")

struct LocalQwen::Job
{
    QString file;
    QString language;
    QPromise<QString> promise;
};

namespace {

// Removes the request audio whatever the request's outcome.
class RemoveOnExit
{
public:
    explicit RemoveOnExit(QString path)
        : m_path(std::move(path))
    {}
    ~RemoveOnExit() { PathBytes::remove(m_path); }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    QString m_path;
};

} // namespace

LocalQwen::LocalQwen(Options options)
    : m_options(std::move(options))
    , m_watchdog(m_options.watchdog)
{
    try {
        if (!m_options.requestFolder.isEmpty()) {
            // Never in a folder the program would refuse: each request says why.
            PrivateFiles::checkFolder(m_options.requestFolder);
            for (const QString& name : PathBytes::names(
                     m_options.requestFolder, {QStringLiteral("*.wav")}, PathBytes::Kind::files))
                PathBytes::remove(m_options.requestFolder + u'/' + name);
        }
    } catch (const FileError&) {
    }
    m_thread = std::thread([this] { loop(); });
}

LocalQwen::~LocalQwen()
{
    {
        std::lock_guard lock(m_mutex);
        m_shutdown = true;
        // A request waiting on the worker would hold the quit for up to the watchdog: the
        // worker goes at once, its thread reads end of file and reaps it.
        if (m_workerPid && m_busy)
            ChildProcess::killNow(*m_workerPid);
    }
    m_wake.notify_all();
    m_thread.join();
}

QFuture<QString> LocalQwen::transcribe(const QString& file, const QString& language)
{
    auto job = std::make_shared<Job>();
    job->file = file;
    job->language = language;
    QFuture<QString> future = job->promise.future();
    job->promise.start();
    {
        std::lock_guard lock(m_mutex);
        if (m_shutdown) {
            job->promise.setException(std::make_exception_ptr(OperationCancelled()));
            job->promise.finish();
            return future;
        }
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
    return future;
}

std::optional<qint64> LocalQwen::workerProcessId() const
{
    std::lock_guard lock(m_mutex);
    return m_workerPid;
}

int LocalQwen::launches() const
{
    std::lock_guard lock(m_mutex);
    return m_launches;
}

void LocalQwen::setWatchdog(std::chrono::milliseconds watchdog)
{
    std::lock_guard lock(m_mutex);
    m_watchdog = watchdog;
}

void LocalQwen::loop()
{
    ChildProcess::blockBrokenPipe();
    std::unique_lock lock(m_mutex);
    while (!m_shutdown) {
        if (!m_jobs.empty()) {
            const std::shared_ptr<Job> job = m_jobs.front();
            m_jobs.pop_front();
            m_busy = true;
            lock.unlock();
            try {
                job->promise.addResult(run(job->file, job->language));
            } catch (...) {
                job->promise.setException(std::current_exception());
            }
            job->promise.finish();
            lock.lock();
            m_busy = false;
            continue;
        }
        if (!m_idleDeadline) {
            m_wake.wait(lock);
            continue;
        }
        if (m_wake.wait_until(lock, *m_idleDeadline) == std::cv_status::timeout && m_jobs.empty() &&
            !m_shutdown) {
            m_idleDeadline.reset();
            lock.unlock();
            qCDebug(lcLocalWorker) << "stopping the idle worker";
            stopWorker();
            lock.lock();
        }
    }
    for (const std::shared_ptr<Job>& job : std::exchange(m_jobs, {})) {
        job->promise.setException(std::make_exception_ptr(OperationCancelled()));
        job->promise.finish();
    }
    lock.unlock();
    stopWorker();
}

bool LocalQwen::installed(const QString& supportFolder)
{
    const QDir support(supportFolder);
    const QByteArray interpreter = PathBytes::encode(support.filePath(interpreterPath));
    struct stat status = {};
    if (::stat(interpreter.constData(), &status) != 0 || !S_ISREG(status.st_mode) ||
        ::access(interpreter.constData(), X_OK) != 0)
        return false;
    if (!PathBytes::exists(QDir(support.filePath(modelPath)).filePath(modelWeights)))
        return false;
    return !PathBytes::exists(support.filePath(incompleteMarker));
}

void LocalQwen::convert(const QString& source, const QString& target, qsizetype maxBytes)
{
    QByteArray pcm;
    try {
        pcm = Media::decodePcm16kMono(source, {}, maxBytes);
    } catch (const Media::TooLong&) {
        throw TranscriptionServiceError::recordingTooLarge();
    } catch (const Media::MediaError& e) {
        qCInfo(lcLocalWorker) << "conversion failed:" << e.detail();
        throw TranscriptionServiceError::unsupportedRecording();
    }
    PrivateFiles::writeAtomically(target, WaveFileWriter::header(pcm.size()) + pcm);
}

void LocalQwen::startWorker()
{
    const QDir support(m_options.supportFolder);
    // Checked as it is started: nothing another account could change runs or loads as this user.
    const QString interpreter = support.filePath(interpreterPath);
    const QString script = QDir(m_options.resourceFolder).filePath(workerScriptName);
    const QString model = support.filePath(modelPath);
    try {
        for (const QString& path : {interpreter, script, QDir(model).filePath(modelWeights)})
            PrivateFiles::trustedPath(path);
        // Everything the interpreter and the worker load from them.
        PrivateFiles::checkTrustedTree(support.filePath(interpreterPath.section(u'/', 0, 0)));
        PrivateFiles::checkTrustedTree(model);
    } catch (const FileError& e) {
        LogFile::warn(lcLocalWorker(), "not starting the worker:", e);
        throw TranscriptionServiceError::bridgeUnavailable(e.message());
    }
    // Every folder on the way is closed to others, so these paths stay what was checked.
    m_process = ChildProcess::start(
        interpreter, {script, model},
        {QStringLiteral("HF_HUB_OFFLINE=1"), QStringLiteral("PYTHONUNBUFFERED=1")});
    std::lock_guard lock(m_mutex);
    m_workerPid = m_process->processId();
    ++m_launches;
}

void LocalQwen::stopWorker()
{
    {
        // Cleared before the worker is reaped: the destructor kills by id under this lock, and
        // a reaped id may already belong to another process.
        std::lock_guard lock(m_mutex);
        m_workerPid.reset();
    }
    if (m_process)
        m_process->stop(m_options.terminateGrace);
    m_process.reset();
}

bool LocalQwen::workerRunning()
{
    if (!m_process)
        return false;
    std::lock_guard lock(m_mutex); // reaping, and clearing the id, in one step
    if (m_process->isRunning())
        return true;
    m_workerPid.reset();
    return false;
}

QString LocalQwen::run(const QString& file, const QString& language)
{
    if (!installed(m_options.supportFolder) || m_options.resourceFolder.isEmpty())
        throw TranscriptionServiceError::bridgeUnavailable(installMessage);
    {
        std::lock_guard lock(m_mutex);
        m_idleDeadline.reset();
    }
    // However the request ends, even before its line is sent, the idle stop is armed again:
    // a loaded model never stays resident for good.
    struct ArmIdleStop
    {
        LocalQwen* self;
        ~ArmIdleStop()
        {
            std::lock_guard lock(self->m_mutex);
            self->m_idleDeadline = std::chrono::steady_clock::now() + self->m_options.idleStop;
        }
    } armIdle{this};

    QString folder = m_options.requestFolder;
    if (folder.isEmpty())
        folder = QDir(AppFolders::standard().cacheFolder()).filePath(requestFolderName);
    PrivateFiles::ensureFolder(folder);
    const QString audio =
        QDir(folder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + ".wav");
    const RemoveOnExit removeAudio(audio);
    convert(file, audio);

    // A quit during the conversion or the worker's launch must not wait for a fresh worker to
    // load its model and answer.
    const auto stopIfQuitting = [this] {
        std::lock_guard lock(m_mutex);
        if (m_shutdown)
            throw OperationCancelled();
    };
    stopIfQuitting();
    if (!workerRunning()) {
        stopWorker();
        startWorker();
    } else if (m_process->hasPendingOutput()) {
        // Output nobody asked for: the worker is out of step with us.
        qCInfo(lcLocalWorker) << "the worker wrote more than its answer; starting a new one";
        stopWorker();
        startWorker();
    }

    stopIfQuitting();
    const std::chrono::milliseconds watchdog = [this] {
        std::lock_guard lock(m_mutex);
        return m_watchdog;
    }();
    const auto deadline = std::chrono::steady_clock::now() + watchdog;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QJsonObject request{{"id", id}, {"audioPath", audio}, {"language", language}};
    m_process->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');

    const ChildProcess::Line line = m_process->readLine(maxAnswerBytes, deadline);
    switch (line.ending) {
    case ChildProcess::Line::Ending::endOfFile:
        stopWorker();
        throw TranscriptionServiceError::bridgeUnavailable(stoppedMessage);
    case ChildProcess::Line::Ending::timedOut:
        qCInfo(lcLocalWorker) << "the worker took longer than" << watchdog.count()
                              << "ms; stopping it";
        stopWorker();
        throw TranscriptionServiceError::bridgeUnavailable(stoppedMessage);
    case ChildProcess::Line::Ending::cut:
        // The rest of the line would be read as the next answer.
        stopWorker();
        break;
    case ChildProcess::Line::Ending::newline:
        break;
    }

    QJsonValue parsed;
    try {
        parsed = Json::parse(line.bytes);
    } catch (const Json::DecodeError&) {
        stopWorker();
        throw;
    }
    const QJsonObject answer = parsed.toObject();
    const QJsonValue answerId = answer.value(QStringLiteral("id"));
    if (!parsed.isObject() || !answerId.isString() || answerId.toString() != id) {
        // An answer for another request: every later answer would be off by one.
        stopWorker();
        throw TranscriptionServiceError::bridgeUnavailable(unfinishedMessage);
    }
    const QJsonValue transcript = answer.value(QStringLiteral("transcript"));
    if (!transcript.isString() ||
        Text::graphemeCount(transcript.toString()) > maxTranscriptCharacters)
        throw TranscriptionServiceError::bridgeUnavailable(unfinishedMessage);
    return transcript.toString();
}
