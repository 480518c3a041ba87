/*
 * Turns a recording into text by cutting it into parts, transcribing several at once and joining
 * the answers in order. A call first looks up each part by a key made from its audio, style and
 * model, in memory and in a cache file beside the recording, so only unknown parts are sent. Calls
 * that need the same part share one run, which continues even if its callers give up. File reading
 * in the cutting step, script passes and requests to the outside service run on worker pools;
 * coroutines that need the service after a suspension first check a liveness marker.
 */
#include "audio/TranscriptionService.h"

#include "audio/AudioChunks.h"
#include "audio/CleanupScripts.h"
#include "audio/LocalQwen.h"
#include "audio/TranscriptJoiner.h"
#include "platform/AppFolders.h"
#include "platform/JsonCoding.h"
#include "platform/LogFile.h"
#include "platform/OperationCancelled.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/Sha256.h"
#include "platform/Text.h"
#include "records/TranscriptionServiceError.h"
#include "records/WritingDestinations.h"
#include "records/WritingSurface.h"
#include "service/HostedDictating.h"
#include "service/HostedFailure.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <cerrno>
#include <coroutine>
#include <cstring>
#include <exception>

Q_LOGGING_CATEGORY(lcTranscription, "transcription")

// What the cutting job hands back to the main thread.
struct TranscriptionService::Prepared
{
    AudioChunks chunks;
    std::vector<QString> keys; // one per part
    std::optional<SectionCache> cache;
};

// One section being transcribed, awaited by every call that needs its key.
struct TranscriptionService::SectionRun
{
    std::optional<TranscriptionResult> result;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;

    void finish()
    {
        // Set before anyone is resumed, so a caller arriving from now on does not suspend and wait
        // for a wake-up that is over. The list is emptied first because a resumed coroutine runs
        // right here, inside the loop, and may go on to other work on this service.
        done = true;
        for (auto waiter : std::exchange(waiters, {}))
            waiter.resume();
    }

    // Holds a plain pointer, the caller keeping the run alive: g++ 12 copies an awaiter that
    // is its own co_await operand and destroys a temporary one twice, so awaiters here are
    // trivially copyable.
    struct Awaiter
    {
        SectionRun* run;
        bool await_ready() const noexcept { return run->done; }
        void await_suspend(std::coroutine_handle<> h) { run->waiters.push_back(h); }
        TranscriptionResult await_resume() const
        {
            if (run->error)
                std::rethrow_exception(run->error);
            return *run->result;
        }
    };
};

// The finished parts of one call, in order of completion, for its loop to take one at a time.
struct TranscriptionService::PartGroup
{
    struct Outcome
    {
        size_t index = 0;
        std::optional<TranscriptionResult> result;
        std::exception_ptr error;
    };

    std::deque<Outcome> finished;
    std::coroutine_handle<> waiter;

    void push(Outcome outcome)
    {
        // Stored before the resume, because the waiter continues inside this call and takes the
        // front entry at once. Its handle is cleared first, so the loop can suspend on the group
        // again while this call is still on the stack. There is room for one waiter only.
        finished.push_back(std::move(outcome));
        if (waiter)
            std::exchange(waiter, {}).resume();
    }

    struct Next
    {
        PartGroup* group;
        bool await_ready() const noexcept { return !group->finished.empty(); }
        void await_suspend(std::coroutine_handle<> h) { group->waiter = h; }
        Outcome await_resume() const
        {
            Outcome o = std::move(group->finished.front());
            group->finished.pop_front();
            return o;
        }
    };
    Next next() { return Next{this}; }
};

namespace {

const QString sectionsKey = QStringLiteral("sections");
const QString versionKey = QStringLiteral("version");

// Removes a call's part folder on every way out once the parts exist.
class PartsCleanup
{
public:
    explicit PartsCleanup(AudioChunks chunks)
        : m_chunks(std::move(chunks))
    {}
    ~PartsCleanup() { m_chunks.removeTemporaryFiles(); }
    PartsCleanup(const PartsCleanup&) = delete;
    PartsCleanup& operator=(const PartsCleanup&) = delete;

private:
    AudioChunks m_chunks;
};

QByteArray readWhole(const QString& path)
{
    QFile file;
    if (!PathBytes::openForReading(file, path))
        throw FileError(
            QStringLiteral("Could not read “%1”: %2")
                .arg(PrivateFiles::shownPath(path), QString::fromLocal8Bit(std::strerror(errno))));
    QByteArray bytes = file.readAll();
    // readAll() returns what it could read and gives no error itself, so a partly read file is
    // only noticed here.
    if (file.error() != QFileDevice::NoError)
        throw FileError(QStringLiteral("Could not read “%1”: %2")
                            .arg(PrivateFiles::shownPath(path), file.errorString()));
    return bytes;
}

} // namespace

QJsonObject TranscriptionService::SectionCache::toJson() const
{
    QJsonObject members;
    for (const auto& [key, result] : sections)
        members.insert(key, result.toJson());
    return {{versionKey, version}, {sectionsKey, members}};
}

TranscriptionService::SectionCache
TranscriptionService::SectionCache::fromJson(const QJsonValue& value)
{
    const Json::Reader reader(value);
    SectionCache cache;
    cache.version = reader.int64(versionKey);
    const QJsonObject members = reader.object(sectionsKey);
    for (auto it = members.begin(); it != members.end(); ++it)
        cache.sections.emplace(it.key(), TranscriptionResult::fromJson(it.value()));
    return cache;
}

TranscriptionService::TranscriptionService(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    // With 0 the loop in transcribe() would start nothing, and its final step would read results
    // that were never filled.
    if (m_options.concurrentSections < 1)
        m_options.concurrentSections = 1;
    if (m_options.partsFolder.isEmpty()) {
        try {
            m_options.partsFolder = AppFolders::standard().cacheFolder();
        } catch (const FileError& e) {
            // Each transcription tries again and reports it.
            LogFile::warn(lcTranscription(), "no folder for upload parts:", e);
        }
    }
    if (!m_options.partsFolder.isEmpty())
        AudioChunks::sweep(m_options.partsFolder);
    if (!m_options.outsideSession) {
        HttpTransport::Options session;
        session.allowLoopbackHttp = true;
        m_options.outsideSession = std::make_shared<HttpTransport>(session);
    }
}

TranscriptionService::~TranscriptionService()
{
    // The marker goes first, so a coroutine that resumes after this finds the service gone. The
    // pool is then drained, so that none of its jobs is still running when the members are
    // destroyed.
    m_alive.reset();
    m_pool.waitForDone();
}

QString TranscriptionService::sectionKey(DictationStyle style, DictationModel model,
                                         const QByteArray& part)
{
    Sha256 hash;
    // Style and model are part of the key since they change the text made from the same audio. The
    // part's bytes stand for its identity, so a part cut again into a file of another name is
    // still recognised if its bytes are the same.
    hash.add(QStringLiteral("sections-v2|%1|%2").arg(rawValue(style), rawValue(model)).toUtf8());
    hash.add(part);
    return QString::fromLatin1(hash.result().toHex());
}

QString TranscriptionService::sectionCachePath(const QString& recording)
{
    return recording + QStringLiteral(".progress.json");
}

std::optional<TranscriptionResult> TranscriptionService::finishedSection(const QString& key) const
{
    const auto it = m_finishedSections.constFind(key);
    if (it == m_finishedSections.constEnd())
        return std::nullopt;
    return *it;
}

TranscriptionService::Prepared TranscriptionService::prepare(const Request& request,
                                                             const QString& partsFolder,
                                                             std::stop_token stop)
{
    // The folder may have gone since the service started (a cache cleaner emptied it); it is
    // made again, and must be ours.
    const QString root = partsFolder.isEmpty() ? AppFolders::standard().cacheFolder() : partsFolder;
    PrivateFiles::ensureFolder(root);
    Prepared prepared;
    prepared.chunks = AudioChunks::prepare(request.fileURL, request.completedOnly, root, stop);
    // The caller's PartsCleanup does not exist until this function returns, so a failed read must
    // remove the parts here.
    try {
        prepared.keys.reserve(prepared.chunks.files.size());
        for (const QString& file : prepared.chunks.files)
            prepared.keys.push_back(sectionKey(request.style, request.model, readWhole(file)));
    } catch (...) {
        prepared.chunks.removeTemporaryFiles();
        throw;
    }

    // A missing or damaged cache file, or one someone else could have changed, only means the
    // parts are transcribed again.
    if (const std::optional<QByteArray> bytes =
            PrivateFiles::readOwn(sectionCachePath(request.fileURL), qint64(1) << 31)) {
        try {
            prepared.cache = SectionCache::fromJson(Json::parse(*bytes));
        } catch (const Json::DecodeError& e) {
            qCDebug(lcTranscription) << "section cache ignored:" << e.what();
        }
    }
    return prepared;
}

void TranscriptionService::saveSections(
    const std::vector<QString>& digests,
    const std::vector<std::optional<TranscriptionResult>>& results, const QString& path)
{
    SectionCache cache;
    // The whole file is built from this call's results, so each save replaces the former one
    // entirely and entries kept for another style or model drop out. Parts with the same digest
    // share one entry.
    for (size_t i = 0; i < digests.size() && i < results.size(); ++i)
        if (results[i])
            cache.sections.insert_or_assign(digests[i], *results[i]);
    // Private from its first byte: a temporary file made 0600, then renamed over the old one.
    PrivateFiles::writeAtomically(path, Json::serialize(cache.toJson()));
}

void TranscriptionService::remember(const QString& key, const TranscriptionResult& result)
{
    // Looked up before the insert. A key already known gets a new value but keeps its place in the
    // order, so the list holds each key once and evicting its front removes exactly one entry.
    // With a capacity of 2, storing A, B, A, C leaves B and C.
    const bool known = m_finishedSections.contains(key);
    m_finishedSections.insert(key, result);
    if (!known)
        m_finishedOrder.push_back(key);
    while (m_finishedOrder.size() > size_t(memoryCapacity)) {
        m_finishedSections.remove(m_finishedOrder.front());
        m_finishedOrder.pop_front();
    }
}

TranscriptionResult TranscriptionService::combine(const std::vector<TranscriptionResult>& results,
                                                  DictationModel model)
{
    TranscriptionResult combined;
    combined.model = model;
    // The three texts are joined separately, because formatting may have changed the overlapping
    // words in one and not in another. One part that fell back marks the whole result.
    for (const TranscriptionResult& r : results) {
        combined.rawTranscript = TranscriptJoiner::append(combined.rawTranscript, r.rawTranscript);
        combined.transcript = TranscriptJoiner::append(combined.transcript, r.transcript);
        combined.triggerTranscript =
            TranscriptJoiner::append(combined.triggerTranscript, r.triggerTranscript);
        combined.fallbackUsed = combined.fallbackUsed || r.fallbackUsed;
        combined.formattingFallback = combined.formattingFallback || r.formattingFallback;
    }
    // Without results the text stays empty and the requested model stands. Otherwise `model` and
    // `remaining` come from the last part in recording order, not the one that finished last.
    if (!results.empty()) {
        combined.model = results.back().model;
        combined.remaining = results.back().remaining;
    }
    return combined;
}

QCoro::Task<TranscriptionResult>
TranscriptionService::transcribe(Request request, ProgressHandler onProgress, std::stop_token stop)
{
    const std::shared_ptr<void> activity =
        m_options.beginActivity
            ? m_options.beginActivity(QStringLiteral("Finishing a saved dictation"))
            : nullptr;

    // Cutting and keying read the whole recording: off the main thread.
    QFuture<Prepared> cutting =
        QtConcurrent::run(&m_pool, [request, folder = m_options.partsFolder, stop] {
            return prepare(request, folder, stop);
        });
    // Every resumption checks the service is still there: its owner may have let it go while
    // this call waited, and nothing of it may be touched then.
    const std::weak_ptr<int> alive = m_alive;
    const auto ensureAlive = [&alive] {
        if (alive.expired())
            throw OperationCancelled();
    };
    const Prepared prepared = co_await cutting;
    // Made before the liveness check, so the parts are also removed when that check throws.
    const PartsCleanup cleanup(prepared.chunks);
    ensureAlive();
    const std::vector<QString> keys = prepared.keys;
    const std::vector<QString> files = prepared.chunks.files;

    if (prepared.cache)
        for (const auto& [key, result] : prepared.cache->sections)
            if (!m_finishedSections.contains(key))
                remember(key, result);

    std::vector<std::optional<TranscriptionResult>> results(files.size());
    std::vector<size_t> missing;
    for (size_t i = 0; i < files.size(); ++i) {
        results[i] = finishedSection(keys[i]);
        if (!results[i])
            missing.push_back(i);
    }

    std::exception_ptr failure;
    if (!missing.empty()) {
        // Shared with the children, which may still push an outcome after this call has left by an
        // exception.
        const auto group = std::make_shared<PartGroup>();
        const QString cachePath = sectionCachePath(request.fileURL);
        size_t next = 0;
        int inFlight = 0;
        // A child runs at once up to its first suspension and may finish there; its outcome then
        // waits in the group until the loop below asks for it.
        auto startNext = [&] {
            const size_t i = missing[next++];
            ++inFlight;
            runChild(group, i, keys[i], files[i], request); // runs on by itself
        };
        while (inFlight < m_options.concurrentSections && next < missing.size())
            startNext();

        // Goes on until every started part has reported, even after a failure, so finished work is
        // still saved. With five missing parts and two at a time, parts 0 and 1 start; when 1
        // ends, 2 starts. If 0 then fails, 2 is awaited and saved, 3 and 4 are never started, and
        // the error of 0 is thrown.
        while (inFlight > 0) {
            PartGroup::Outcome outcome = co_await group->next();
            ensureAlive();
            if (outcome.result) {
                results[outcome.index] = std::move(outcome.result);
                // The job gets copies, as it runs beside this thread. Each save is awaited before
                // the next outcome is taken, so two writes of one call never overlap and an older
                // state cannot replace a newer one.
                QFuture<void> saving = QtConcurrent::run(&m_pool, [keys, results, cachePath] {
                    try {
                        saveSections(keys, results, cachePath);
                    } catch (const std::exception& e) {
                        // The parts stay in memory; only a restart would send them again.
                        LogFile::warn(lcTranscription(), "section cache not written:", e);
                    }
                });
                co_await saving;
                ensureAlive();
                // Progress shows only the unbroken run from the start: with parts 0, 1 and 3 done,
                // the text of 0 and 1. While part 0 is missing nothing is reported.
                std::vector<TranscriptionResult> leading;
                for (const auto& r : results) {
                    if (!r)
                        break;
                    leading.push_back(*r);
                }
                if (!leading.empty() && onProgress)
                    onProgress(combine(leading, request.model));
            } else if (!failure) {
                failure = outcome.error; // later failures are dropped
            }
            --inFlight;
            while (!failure && inFlight < m_options.concurrentSections && next < missing.size())
                startNext();
        }
    }

    if (failure)
        std::rethrow_exception(failure);
    // After the cutting, a stop is looked at only here: the parts have finished and were offered
    // to the cache by then, so a later call for the same recording can reuse them.
    if (stop.stop_requested())
        throw OperationCancelled();

    std::vector<TranscriptionResult> all;
    all.reserve(results.size());
    // Every entry is filled by now: it was known from the start or its part was awaited, and a
    // failed part has thrown above.
    for (auto& r : results)
        all.push_back(std::move(*r));
    co_return combine(all, request.model);
}

// Carries any failure as an outcome, because nobody awaits this coroutine and an escaped exception
// would leave the loop waiting for a part that never reports. Arguments are taken by value since
// they must outlast the caller's variables. After the wait it uses only the group, so it needs no
// liveness check.
QCoro::Task<void> TranscriptionService::runChild(std::shared_ptr<PartGroup> group, size_t index,
                                                 QString key, QString file, Request request)
{
    PartGroup::Outcome outcome;
    outcome.index = index;
    try {
        outcome.result = co_await section(key, file, request);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    group->push(std::move(outcome));
}

QCoro::Task<TranscriptionResult> TranscriptionService::section(QString key, QString file,
                                                               Request request)
{
    // The part may have been finished by another call, or by an identical part of this one, since
    // transcribe() looked.
    if (auto done = finishedSection(key))
        co_return *done;
    // Holding the shared pointer here keeps the run alive for the awaiter, which has only a plain
    // one.
    if (const std::shared_ptr<SectionRun> running = m_runningSections.value(key)) {
        const std::weak_ptr<int> alive = m_alive;
        bool failed = false;
        std::optional<TranscriptionResult> shared;
        try {
            shared = co_await SectionRun::Awaiter{running.get()};
        } catch (...) {
            failed = true; // its own caller reports that failure; this call tries again
        }
        if (!failed)
            co_return *shared;
        if (alive.expired())
            throw OperationCancelled();
        // Another waiter resumed earlier may have obtained the result in the meantime.
        if (auto done = finishedSection(key))
            co_return *done;
    }
    auto run = std::make_shared<SectionRun>();
    // Entered before the run starts, since runSection() may finish without suspending and then
    // removes the entry itself; entered afterwards, a finished run would stay in the table. The
    // hosted route without a hosted client ends this way, by throwing at once.
    m_runningSections.insert(key, run);
    // Independent of the calling loop: a cancelled call never stops a section.
    runSection(run, key, file, request);
    co_return co_await SectionRun::Awaiter{run.get()};
}

QCoro::Task<void> TranscriptionService::runSection(std::shared_ptr<SectionRun> run, QString key,
                                                   QString file, Request request)
{
    const std::weak_ptr<int> alive = m_alive;
    try {
        run->result = co_await partWork(file, request);
    } catch (...) {
        run->error = std::current_exception();
    }
    if (alive.lock()) {
        // After a failed run, two waiting calls may each start a new one, and the later takes the
        // place under the key. A run therefore removes the entry only if it is still its own.
        if (m_runningSections.value(key) == run)
            m_runningSections.remove(key);
        if (run->result)
            remember(key, *run->result);
    }
    // Last, because it resumes the callers in place: by then the run is out of the table and its
    // result is remembered. It also happens when the service is gone, or the callers would stay
    // suspended.
    run->finish();
}

QCoro::Task<TranscriptionResult> TranscriptionService::partWork(QString file, Request request)
{
    if (request.model == DictationModel::hosted)
        co_return co_await hostedPart(file, request);
    co_return co_await transcribePart(file, request);
}

QCoro::Task<TranscriptionResult> TranscriptionService::hostedPart(QString file, Request request)
{
    if (!m_options.hosted)
        throw HostedFailure(HostedError::signInRequired(), HostedContext::dictation);

    HostedDictationRequest body;
    body.audio = readWhole(file);
    // Both limits are themselves allowed; only smaller or larger files are refused, before
    // anything is sent.
    if (body.audio.size() < hostedMinBytes)
        throw TranscriptionServiceError::unsupportedRecording();
    if (body.audio.size() > hostedMaxBytes)
        throw TranscriptionServiceError::recordingTooLarge();

    const bool exact = request.style == DictationStyle::exact;
    body.mediaType = QFileInfo(file).suffix() == QLatin1String("wav") ? QStringLiteral("audio/wav")
                                                                      : QStringLiteral("audio/mp4");
    body.language = rawValue(request.language);
    body.cleanupMode = apiValue(request.style);
    body.dictionary = request.dictionary;
    // The exact style gets no surrounding text; these fields keep their defaults. The limits count
    // graphemes, so no visible character is cut in two: the last 420 of the text before, the first
    // 220 of the text after.
    if (!exact) {
        body.contextBefore = Text::graphemeSuffix(request.contextBefore, 420);
        body.contextAfter = Text::graphemePrefix(request.contextAfter, 220);
        body.conversationContext = Text::graphemePrefix(request.conversationContext, 1200);
    }
    const auto surface = fromRaw<WritingSurface>(WritingDestinations::detect(request.appBundleID));
    body.writingSurface = surface ? rawValue(*surface) : QStringLiteral("generic");
    body.replyAssist = request.replyAssist && !exact;

    HostedDictationResult answer;
    try {
        // No stop token: a request once sent finishes and fills the cache.
        QCoro::Task<HostedDictationResult> sending = m_options.hosted->dictate(body, {});
        answer = co_await sending;
    } catch (const HostedError& e) {
        throw HostedFailure(e, HostedContext::dictation);
    }

    TranscriptionResult result;
    result.rawTranscript = TranscriptJoiner::append(QString(), answer.rawTranscript);
    result.transcript = TranscriptJoiner::append(QString(), answer.transcript);
    result.triggerTranscript = result.rawTranscript;
    result.model = DictationModel::hosted;
    result.fallbackUsed = false;
    result.formattingFallback = answer.formattingFallback;
    result.remaining = answer.remaining;
    co_return result;
}

QCoro::Task<TranscriptionResult> TranscriptionService::transcribePart(QString file, Request request)
{
    const QString folder = m_options.resourceDirectory;
    const OutsideSpeechService::KeyProvider provider = m_options.credentialProvider;
    // The engines answer at their own pace: the service may be gone by then, and nothing of it
    // may be touched after any resumption until this is checked.
    const std::weak_ptr<int> alive = m_alive;
    const auto ensureAlive = [&alive] {
        if (alive.expired())
            throw OperationCancelled();
    };

    QString raw;
    DictationModel used = request.model;
    if (request.model == DictationModel::qwen) {
        // C++ allows no co_await inside a catch handler, so the error is stored and the fallback
        // runs after the block.
        std::exception_ptr localError;
        try {
            // A missing local engine is thrown as an error too, so it can lead to the same
            // fallback as a failed one.
            if (!m_options.localTranscribe)
                throw TranscriptionServiceError::bridgeUnavailable(LocalQwen::installMessage);
            QFuture<QString> local = m_options.localTranscribe(file, rawValue(request.language));
            raw = co_await local;
        } catch (...) {
            localError = std::current_exception();
        }
        ensureAlive();
        if (localError) {
            bool fallback = false;
            if (request.allowFallback && provider) {
                QFuture<std::optional<QString>> asking = QtConcurrent::run(&m_pool, provider);
                const std::optional<QString> key = co_await asking;
                ensureAlive();
                fallback = key && !key->isEmpty();
            }
            // The caller hears why the local engine failed, not that no key was found for the
            // fallback.
            if (!fallback)
                std::rethrow_exception(localError);
            used = DictationModel::largeV3;
            raw = co_await groq(file, DictationModel::largeV3, request.language);
        }
    } else {
        raw = co_await groq(file, request.model, request.language);
    }
    ensureAlive();

    CleanupScripts::Setting setting;
    setting.style = request.style;
    setting.appBundleID = request.appBundleID;
    setting.contextBefore = request.contextBefore;
    setting.contextAfter = request.contextAfter;
    setting.conversationContext = request.conversationContext;
    setting.replyAssist = request.replyAssist;
    setting.dictionary = request.dictionary;
    const bool exact = request.style == DictationStyle::exact;

    // Every script pass runs off the main thread, each in contexts of its own.
    QFuture<std::pair<QString, QString>> shaping =
        QtConcurrent::run(&m_pool, [folder, raw, setting, exact] {
            // The trigger text is made from the raw transcript in exact style whatever style was
            // asked for, so later rewriting cannot alter it.
            const QString trigger =
                CleanupScripts::format(folder, raw, setting.dictionary, DictationStyle::exact);
            QString text = CleanupScripts::format(folder, raw, setting.dictionary, setting.style);
            if (!exact)
                text = CleanupScripts::nameSpellings(folder, text, setting);
            return std::pair(trigger, text);
        });
    const auto [trigger, shaped] = co_await shaping;
    ensureAlive();

    QString text = shaped;
    bool formattingFallback = false;
    // Exact text is never sent for rewriting, and empty text leaves nothing to rewrite. In both
    // cases formattingFallback stays false.
    if (!exact && !text.isEmpty()) {
        const auto [cleaned, fellBack] = co_await cleanup(text, setting);
        ensureAlive();
        text = cleaned;
        formattingFallback = fellBack;
    }

    QFuture<QString> finishing = QtConcurrent::run(&m_pool, [folder, text, raw, setting, exact] {
        // Exact text skips finish(), but every style goes through the last format() pass in exact
        // style, which also covers whatever the rewrite returned.
        const QString finished = exact ? text : CleanupScripts::finish(folder, text, raw, setting);
        return CleanupScripts::format(folder, finished, setting.dictionary, DictationStyle::exact);
    });
    TranscriptionResult result;
    result.transcript = co_await finishing;
    result.rawTranscript = raw;
    result.triggerTranscript = trigger;
    result.model = used;
    result.fallbackUsed = used != request.model;
    result.formattingFallback = formattingFallback;
    co_return result;
}

QCoro::Task<QString> TranscriptionService::groq(QString file, DictationModel model,
                                                DictationLanguage language)
{
    const QString folder = m_options.resourceDirectory;
    const std::shared_ptr<HttpTransport> session = m_options.outsideSession;
    // Taken before the first suspension: the service may be gone when the key lookup returns.
    const std::weak_ptr<int> alive = m_alive;
    QFuture<HttpRequest> building =
        QtConcurrent::run(&m_pool, [provider = m_options.credentialProvider,
                                    base = m_options.outsideServiceURL, file, model, language] {
            // Errors thrown in this job surface at the co_await below. The key and the address are
            // checked before the audio is read, so a setup that cannot work fails without loading
            // the file.
            const std::optional<QString> key = provider ? provider() : std::nullopt;
            if (!key || key->isEmpty())
                throw TranscriptionServiceError::bridgeUnavailable(
                    OutsideSpeechService::connectMessage);
            if (!OutsideSpeechService::isAcceptableBaseURL(base))
                throw TranscriptionServiceError::bridgeUnavailable(
                    OutsideSpeechService::unreachableMessage);
            const QByteArray audio = readWhole(file);
            if (audio.size() > OutsideSpeechService::maxUploadBytes)
                throw TranscriptionServiceError::recordingTooLarge();
            return OutsideSpeechService::transcriptionRequest(
                base, *key, audio, QFileInfo(file).suffix(), model, language);
        });
    const HttpRequest request = co_await building;
    if (alive.expired())
        throw OperationCancelled();
    // The job shares ownership of the transport and runs on its pool, so a sent request does not
    // depend on the service still existing.
    QFuture<HttpResponse> sending =
        QtConcurrent::run(session->pool(), [session, request] { return session->post(request); });
    const HttpResponse response = co_await sending;
    if (alive.expired())
        throw OperationCancelled();
    const QJsonObject reply = OutsideSpeechService::replyObject(response);
    if (reply.isEmpty() || !reply.value(QStringLiteral("text")).isString())
        throw TranscriptionServiceError::invalidResponse();

    // Uses the service's pool, hence the liveness check before it; nothing of the service is used
    // after it.
    QFuture<QString> reading = QtConcurrent::run(
        &m_pool, [folder, reply] { return CleanupScripts::reliableTranscript(folder, reply); });
    co_return co_await reading;
}

QCoro::Task<std::pair<QString, bool>> TranscriptionService::cleanup(QString text,
                                                                    CleanupScripts::Setting setting)
{
    const QString folder = m_options.resourceDirectory;
    const QUrl base = m_options.outsideServiceURL;
    const std::shared_ptr<HttpTransport> session = m_options.outsideSession;
    // The early ways out return this: the given text with true, which the caller records as
    // formattingFallback. A missing key counts as well, so it does not fail the dictation but
    // leaves its text without the chat rewrite.
    const std::pair<QString, bool> unchanged(text, true);
    const std::weak_ptr<int> alive = m_alive;

    struct Prepared
    {
        std::optional<QString> key;
        std::optional<QJsonArray> messages;
    };
    QFuture<Prepared> preparing = QtConcurrent::run(
        &m_pool, [provider = m_options.credentialProvider, folder, text, setting] {
            Prepared prepared;
            prepared.key = provider ? provider() : std::nullopt;
            if (prepared.key)
                prepared.messages = CleanupScripts::cleanupMessages(folder, text, setting);
            return prepared;
        });
    const Prepared prepared = co_await preparing;
    if (alive.expired())
        co_return unchanged; // its caller finds the service gone
    if (!prepared.key || !prepared.messages || !OutsideSpeechService::isAcceptableBaseURL(base))
        co_return unchanged;

    const HttpRequest request =
        OutsideSpeechService::chatRequest(base, *prepared.key, *prepared.messages, text);
    QFuture<HttpResponse> sending =
        QtConcurrent::run(session->pool(), [session, request] { return session->post(request); });
    const HttpResponse response = co_await sending;
    if (alive.expired())
        co_return unchanged; // its caller finds the service gone
    std::optional<QString> candidate;
    // An unusable answer costs only the rewrite: it is logged, and the empty candidate leads to
    // the unchanged text.
    try {
        candidate = OutsideSpeechService::candidate(OutsideSpeechService::replyObject(response));
    } catch (const std::exception& e) {
        qCInfo(lcTranscription) << "chat rewrite failed:" << e.what();
    }
    if (!candidate)
        co_return unchanged;

    // The scripts may refuse the rewrite by returning nothing; the text then stays as it was
    // before the chat request.
    QFuture<std::optional<QString>> deciding =
        QtConcurrent::run(&m_pool, [folder, text, candidate = *candidate, setting] {
            return CleanupScripts::acceptCandidate(folder, text, candidate, setting);
        });
    const std::optional<QString> accepted = co_await deciding;
    if (!accepted)
        co_return unchanged;
    co_return std::pair(*accepted, false);
}
