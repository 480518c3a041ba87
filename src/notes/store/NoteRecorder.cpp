#include "notes/store/NoteRecorder.h"

#include "audio/NoteAudioSource.h"
#include "audio/PCMLevel.h"
#include "audio/SectionWriter.h"
#include "audio/WaveFileWriter.h"
#include "platform/LogFile.h"

#include <QLoggingCategory>
#include <QThreadPool>

#include <cmath>
#include <exception>
#include <future>
#include <mutex>

Q_LOGGING_CATEGORY(lcNoteRecorder, "ondrel.note-recorder")

// Everything the queue works on. The sources' callbacks and the queued work hold it weakly, so a
// released recorder's leftovers do nothing; it never owns the queue, so whichever thread lets go
// of it last may destroy it.
struct NoteRecorder::State
{
    State(QString directory, std::shared_ptr<NoteAudioSource> mic,
          std::shared_ptr<NoteAudioSource> sys, qint64 limit,
          SectionWriterConfiguration configuration)
        : microphone(std::move(mic))
        , system(std::move(sys))
        , limitMs(limit)
        , writer(std::move(directory), system != nullptr, configuration)
    {}

    std::shared_ptr<NoteAudioSource> microphone;
    std::shared_ptr<NoteAudioSource> system;
    const qint64 limitMs;
    std::weak_ptr<QThreadPool> queue;
    std::function<void(const Event&)> onEvent;
    // The owner's stop wins over a source's failure not reported yet (the microphone's
    // watchdog may find it silent as the stop begins): the audio is kept either way. A failure
    // is taken and reported under `reporting`, which the stop takes to set `stopping`, so it is
    // reported whole before the stop begins or not at all.
    std::mutex reporting;
    bool stopping = false; // guarded by reporting

    // Queue only.
    SectionWriter writer;
    bool running = false;
    bool warned = false;
    bool limitHit = false;

    // Guards the four below; never held while the writer runs or an event is sent.
    mutable std::mutex lock;
    Levels levels;
    qint64 elapsed = 0;
    bool systemActive = false;
    std::vector<RecordedSection> recorded;

    qint64 writtenMs() const
    {
        return writer.writtenSamples() * 1000 / writer.configuration().sampleRate;
    }

    void send(const Event& event)
    {
        if (onEvent) {
            onEvent(event);
        }
    }

    // From a capture thread: the work goes to the queue, nothing else happens here.
    static void post(const std::weak_ptr<State>& weak, std::function<void(State&)> work)
    {
        const auto state = weak.lock();
        if (!state) {
            return;
        }
        if (const auto queue = state->queue.lock()) {
            queue->start([weak, work = std::move(work)] {
                if (const auto s = weak.lock()) {
                    work(*s);
                }
            });
        }
    }

    void connect(NoteAudioSource& source, bool fromSystem)
    {
        const std::weak_ptr<State> weak = self;
        source.onSamples = [weak, fromSystem](std::vector<float> samples) {
            post(weak, [fromSystem, samples = std::move(samples)](State& s) {
                s.ingest(samples, fromSystem);
            });
        };
        source.onFailure = [weak, fromSystem](QString message) {
            post(weak, [fromSystem, message = std::move(message)](State& s) {
                const std::lock_guard guard(s.reporting);
                if (s.stopping) {
                    return;
                }
                if (fromSystem) {
                    s.loseSystem(message);
                } else {
                    s.fail(message);
                }
            });
        };
    }

    static void disconnect(NoteAudioSource& source)
    {
        source.onSamples = nullptr;
        source.onFailure = nullptr;
    }

    void ingest(const std::vector<float>& samples, bool fromSystem)
    {
        if (!running) {
            return;
        }
        if (!writer.finished && (!fromSystem || writer.systemSourceActive) && !samples.empty()) {
            auto& queue = fromSystem ? writer.systemQueue : writer.microphoneQueue;
            queue.insert(queue.end(), samples.begin(), samples.end());
            try {
                writer.drain(false);
            } catch (const std::exception& error) {
                LogFile::warn(lcNoteRecorder(), "section not written:", error);
                fail(writeFailedMessage);
                return;
            }
        }
        const double rms = PCMLevel::rms(samples);
        const double level =
            rms > 0 ? std::clamp((20.0 * std::log10(rms) + 54.0) / 48.0, 0.0, 1.0) : 0.0;
        const qint64 ms = writtenMs();
        {
            std::lock_guard guard(lock);
            (fromSystem ? levels.system : levels.microphone) = level;
            elapsed = ms;
        }
        if (!warned && limitMs > 60'000 && ms >= limitMs - 60'000) {
            warned = true;
            send(Event::limitWarning());
        }
        if (!limitHit && ms >= limitMs) {
            limitHit = true;
            send(Event::limitReached());
        }
    }

    void finish()
    {
        if (writer.finished) {
            return;
        }
        try {
            writer.drain(true);
        } catch (const std::exception& error) {
            LogFile::warn(lcNoteRecorder(), "last samples not written:", error);
            return;
        }
        writer.finished = true;
        try {
            if (writer.frameCount() >= 1) {
                writer.writeEnvelopeFrame();
            }
            writer.closeSection();
        } catch (const std::exception& error) {
            LogFile::warn(lcNoteRecorder(), "last section not closed:", error);
        }
    }

    void fail(const QString& message)
    {
        if (!running) {
            return;
        }
        running = false;
        finish();
        {
            std::lock_guard guard(lock);
            elapsed = writtenMs();
        }
        send(Event::failed(message));
    }

    void loseSystem(const QString& message)
    {
        if (!running || !writer.systemSourceActive) {
            return;
        }
        writer.systemSourceActive = false;
        writer.systemQueue.clear();
        {
            std::lock_guard guard(lock);
            systemActive = false;
            levels.system = 0;
        }
        send(Event::systemAudioLost(message));
    }

    void sectionOpened(qint64 index, qint64 startMs)
    {
        {
            std::lock_guard guard(lock);
            recorded.push_back({index, startMs, startMs, false});
        }
        send(Event::sectionOpened(index, startMs));
    }

    void sectionClosed(qint64 index, qint64 endMs)
    {
        {
            std::lock_guard guard(lock);
            const auto found = std::find_if(recorded.begin(), recorded.end(),
                                            [index](const auto& s) { return s.index == index; });
            if (found != recorded.end()) {
                found->endMs = std::max(endMs, found->startMs);
                found->closed = true;
            }
        }
        send(Event::sectionClosed(index, endMs));
    }

    std::weak_ptr<State> self;
};

namespace {

// Runs `work` on the queue, after everything queued before it, and waits for it. Not through
// QFuture::waitForFinished, which runs a task that has not started yet on the waiting thread:
// out of order, and beside the queue's own thread.
template <class Work> void onQueue(QThreadPool& queue, Work&& work)
{
    std::promise<void> done;
    queue.start([&work, &done] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

} // namespace

NoteRecorder::NoteRecorder(QString directory, std::shared_ptr<NoteAudioSource> microphone,
                           std::shared_ptr<NoteAudioSource> system, qint64 limitMs,
                           SectionWriterConfiguration configuration)
    : m_state(std::make_shared<State>(std::move(directory), std::move(microphone),
                                      std::move(system), limitMs, configuration))
    , m_queue(std::make_shared<QThreadPool>())
{
    m_queue->setMaxThreadCount(1);
    m_queue->setExpiryTimeout(-1);
    m_state->self = m_state;
    m_state->queue = m_queue;
}

NoteRecorder::~NoteRecorder()
{
    m_queue->waitForDone();
}

void NoteRecorder::start()
{
    State& s = *m_state;
    {
        const std::lock_guard guard(s.reporting);
        s.stopping = false;
    }
    s.onEvent = onEvent;
    std::exception_ptr opening;
    onQueue(*m_queue, [&s, &opening] {
        const std::weak_ptr<State> weak = s.self;
        s.writer.onSectionOpened = [weak](qint64 index, qint64 ms) {
            if (const auto state = weak.lock()) {
                state->sectionOpened(index, ms);
            }
        };
        s.writer.onSectionClosed = [weak](qint64 index, qint64 ms) {
            if (const auto state = weak.lock()) {
                state->sectionClosed(index, ms);
            }
        };
        if (s.writer.sectionIndex() < 0) {
            try {
                s.writer.openSection({}, {});
            } catch (...) {
                opening = std::current_exception();
                return;
            }
        }
        s.running = true;
    });
    if (opening) {
        std::rethrow_exception(opening);
    }

    s.connect(*s.microphone, false);
    try {
        s.microphone->start();
    } catch (...) {
        State::disconnect(*s.microphone);
        onQueue(*m_queue, [&s] {
            s.running = false;
            s.finish();
        });
        throw;
    }

    if (s.system) {
        s.connect(*s.system, true);
        try {
            s.system->start();
            std::lock_guard guard(s.lock);
            s.systemActive = true;
        } catch (const std::exception& error) {
            // The call goes on with the microphone alone; systemActive() tells the owner.
            qCInfo(lcNoteRecorder) << "computer audio not recorded:" << error.what();
            State::disconnect(*s.system);
            s.system.reset();
            onQueue(*m_queue, [&s] {
                s.writer.systemSourceActive = false;
                s.writer.systemQueue.clear();
            });
        }
    }
}

qint64 NoteRecorder::stop()
{
    State& s = *m_state;
    {
        const std::lock_guard guard(s.reporting);
        s.stopping = true;
    }
    s.microphone->stop();
    if (s.system) {
        s.system->stop();
    }
    State::disconnect(*s.microphone);
    if (s.system) {
        State::disconnect(*s.system);
    }
    qint64 ms = 0;
    onQueue(*m_queue, [&s, &ms] {
        s.running = false;
        s.finish();
        // A write error ended the finishing at its flush, so the open section was never closed:
        // its header lags up to a checkpoint behind the data, which readers would drop.
        if (!s.writer.finished && s.writer.sectionIndex() >= 0) {
            try {
                WaveFileWriter::repair(s.writer.sectionAudioPath(s.writer.sectionIndex()));
            } catch (const std::exception& error) {
                LogFile::warn(lcNoteRecorder(), "section header not repaired:", error);
            }
        }
        ms = s.writtenMs();
    });
    std::lock_guard guard(s.lock);
    s.levels = {};
    s.elapsed = ms;
    s.systemActive = false;
    return ms;
}

NoteRecorder::Levels NoteRecorder::levels() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->levels;
}

qint64 NoteRecorder::elapsed() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->elapsed;
}

bool NoteRecorder::systemActive() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->systemActive;
}

std::vector<NoteRecorder::RecordedSection> NoteRecorder::recorded() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->recorded;
}
