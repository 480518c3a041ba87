#include "platform/LibavPulsePlayback.h"

#include "platform/LibavHandles.h"
#include "platform/PathBytes.h"
#include "platform/PulseAudio.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMetaObject>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

Q_LOGGING_CATEGORY(lcPlayback, "ondrel.playback")

namespace {

// Decoding starts this far before a seek target, so a codec that needs the previous frame (AAC
// overlaps its frames) has it; the samples before the target are dropped.
constexpr double seekPreroll = 0.2;
// The decoding thread also looks for work this often, in case a wake-up was missed.
constexpr auto idleCheck = std::chrono::milliseconds(20);
// The decoding thread writes blocks of at least 1/100 s.
constexpr int minimumBlocksPerSecond = 100;
// How much faster than the clock the time heard may move on to meet the server's estimate.
constexpr double catchUpSpeed = 1.1;

struct GraphFreer
{
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
using Graph = std::unique_ptr<AVFilterGraph, GraphFreer>;
using Libav::Codec;
using Libav::Frame;
using Libav::Input;
using Libav::Packet;

// The file, its decoder and the tempo filter: touched only by the thread that owns it (the
// opening thread until the decoding thread starts).
class Decoder
{
public:
    static std::unique_ptr<Decoder> open(const QString& path)
    {
        av_log_set_level(AV_LOG_ERROR);
        auto d = std::unique_ptr<Decoder>(new Decoder);
        AVFormatContext* raw = nullptr;
        const QByteArray name = PathBytes::encode(path);
        if (avformat_open_input(&raw, name.constData(), nullptr, nullptr) < 0)
            return nullptr;
        d->m_input.reset(raw);
        const AVCodec* codec = nullptr;
        d->m_stream = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (d->m_stream < 0) {
            // Some containers say what they hold only once a few packets were read.
            if (avformat_find_stream_info(raw, nullptr) < 0)
                return nullptr;
            d->m_stream = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        }
        if (d->m_stream < 0 || !codec)
            return nullptr;
        AVStream* stream = raw->streams[d->m_stream];
        d->m_codec.reset(avcodec_alloc_context3(codec));
        if (!d->m_codec || avcodec_parameters_to_context(d->m_codec.get(), stream->codecpar) < 0)
            return nullptr;
        // Lets the decoder move timestamps past the samples it skips (an encoder's priming).
        d->m_codec->pkt_timebase = stream->time_base;
        if (avcodec_open2(d->m_codec.get(), codec, nullptr) < 0)
            return nullptr;
        d->m_rate = d->m_codec->sample_rate;
        if (d->m_rate <= 0 || d->m_codec->ch_layout.nb_channels <= 0)
            return nullptr;
        d->m_channels = std::min(d->m_codec->ch_layout.nb_channels, 2);
        d->m_timeBase = stream->time_base;
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
            d->m_duration = double(stream->duration) * av_q2d(stream->time_base);
        else if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0)
            d->m_duration = double(raw->duration) / AV_TIME_BASE;
        d->m_packet.reset(av_packet_alloc());
        d->m_frame.reset(av_frame_alloc());
        d->m_filtered.reset(av_frame_alloc());
        if (!d->m_packet || !d->m_frame || !d->m_filtered || !d->buildGraph())
            return nullptr;
        return d;
    }

    int rate() const { return m_rate; }
    int channels() const { return m_channels; }
    double duration() const { return m_duration; }

    // At 1.0 the filter leaves atempo out, so normal speed plays the decoded samples as they
    // are. Between two other speeds atempo takes the new one live; to or from 1.0 the current
    // filter gives out what it holds first, and the next one starts where it ended.
    void setTempo(double tempo)
    {
        if (tempo == m_wantedTempo)
            return;
        m_wantedTempo = tempo;
        if (m_tempo != 1.0 && tempo != 1.0 && !m_switching) {
            const QByteArray value = QByteArray::number(tempo, 'f', 6);
            char answer[64] = {};
            if (avfilter_graph_send_command(m_graph.get(), "tempo", "tempo", value.constData(),
                                            answer, sizeof answer, 0) >= 0) {
                m_tempo = tempo;
                return;
            }
        }
        if (!m_switching && !m_inputEnded) {
            m_switching = true;
            if (av_buffersrc_add_frame_flags(m_source, nullptr, 0) < 0)
                switchGraph();
        } else if (!m_switching) {
            switchGraph(); // nothing more comes in: the new speed has nothing to apply to
        }
    }

    // Moves to `seconds`, exact to the sample: demuxer, decoder and filter start afresh.
    void seek(double seconds)
    {
        const double from = std::max(0.0, seconds - seekPreroll);
        const int64_t ts = av_rescale_q(int64_t(std::llround(from * AV_TIME_BASE)),
                                        AVRational{1, AV_TIME_BASE}, m_timeBase);
        if (av_seek_frame(m_input.get(), m_stream, ts, AVSEEK_FLAG_BACKWARD) < 0)
            av_seek_frame(m_input.get(), m_stream, 0, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
        avcodec_flush_buffers(m_codec.get());
        m_skipUntil = int64_t(std::llround(seconds * m_rate));
        m_nextSample = 0;
        m_inputEnded = false;
        m_switching = false;
        m_tempo = m_wantedTempo;
        m_graphStart.reset(); // the caller starts its timeline at the target
        buildGraph();
    }

    // Appends filtered frames to `out`, up to about `frames`, all made at one speed, which goes
    // to `madeAt`: a switch of filters mid-call may change it. When they are the first of a new
    // filter, `startsAt` is the file time of their first frame. True once the file is played out.
    bool produce(size_t frames, std::vector<float>& out, double& madeAt,
                 std::optional<double>& startsAt)
    {
        madeAt = m_tempo;
        startsAt = std::exchange(m_graphStart, std::nullopt);
        const size_t wanted = frames * size_t(m_channels);
        while (out.size() < wanted) {
            const int r = av_buffersink_get_frame(m_sink, m_filtered.get());
            if (r >= 0) {
                const auto* samples = reinterpret_cast<const float*>(m_filtered->data[0]);
                out.insert(out.end(), samples,
                           samples + size_t(m_filtered->nb_samples) * size_t(m_channels));
                av_frame_unref(m_filtered.get());
                continue;
            }
            if (m_switching && (r == AVERROR_EOF || r == AVERROR(EAGAIN))) {
                switchGraph();
                // What came so far is booked at the old speed, everything after at the new one.
                if (!out.empty())
                    return false;
                madeAt = m_tempo;
                startsAt = std::exchange(m_graphStart, std::nullopt);
                continue;
            }
            if (r != AVERROR(EAGAIN) || m_inputEnded)
                return true;
            feed();
        }
        return false;
    }

private:
    Decoder() = default;

    void switchGraph()
    {
        m_switching = false;
        m_tempo = m_wantedTempo;
        // The old filter gave out all it took, so the new one starts exactly at the next sample:
        // whatever the tempo filter made of its ends is not carried on.
        m_graphStart = double(std::max(m_nextSample, m_skipUntil)) / m_rate;
        buildGraph();
        // A file that ended while the old filter drained ends the new one at once.
        if (m_inputEnded && av_buffersrc_add_frame_flags(m_source, nullptr, 0) < 0)
            qCWarning(lcPlayback) << "the tempo filter did not take the end of the file";
    }

    bool buildGraph()
    {
        m_graph.reset(avfilter_graph_alloc());
        if (!m_graph)
            return false;
        // These filters do not split their work, and a graph left to its default starts (and
        // ends) a thread per core each time it is built: on a busy machine that held up a change
        // of speed or a seek for tens of milliseconds, and the sound ran dry.
        m_graph->nb_threads = 1;
        AVChannelLayout layout{};
        if (m_codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&layout, m_codec->ch_layout.nb_channels);
        else
            av_channel_layout_copy(&layout, &m_codec->ch_layout);
        char layoutName[128] = {};
        av_channel_layout_describe(&layout, layoutName, sizeof layoutName);
        av_channel_layout_uninit(&layout);
        const QByteArray sourceArgs =
            QStringLiteral("time_base=1/%1:sample_rate=%1:sample_fmt=%2:channel_layout=%3")
                .arg(m_rate)
                .arg(QString::fromLatin1(av_get_sample_fmt_name(m_codec->sample_fmt)),
                     QString::fromLatin1(layoutName))
                .toLatin1();
        const QByteArray tempoArgs = "tempo=" + QByteArray::number(m_tempo, 'f', 6);
        const QByteArray formatArgs =
            QByteArray("sample_fmts=flt:channel_layouts=") + (m_channels == 1 ? "mono" : "stereo");
        AVFilterContext* tempo = nullptr;
        AVFilterContext* format = nullptr;
        AVFilterGraph* g = m_graph.get();
        const bool stretch = m_tempo != 1.0;
        if (avfilter_graph_create_filter(&m_source, avfilter_get_by_name("abuffer"), "in",
                                         sourceArgs.constData(), nullptr, g) < 0 ||
            (stretch &&
             avfilter_graph_create_filter(&tempo, avfilter_get_by_name("atempo"), "tempo",
                                          tempoArgs.constData(), nullptr, g) < 0) ||
            avfilter_graph_create_filter(&format, avfilter_get_by_name("aformat"), "format",
                                         formatArgs.constData(), nullptr, g) < 0 ||
            avfilter_graph_create_filter(&m_sink, avfilter_get_by_name("abuffersink"), "out",
                                         nullptr, nullptr, g) < 0 ||
            (stretch ? avfilter_link(m_source, 0, tempo, 0) < 0 ||
                           avfilter_link(tempo, 0, format, 0) < 0
                     : avfilter_link(m_source, 0, format, 0) < 0) ||
            avfilter_link(format, 0, m_sink, 0) < 0 || avfilter_graph_config(g, nullptr) < 0) {
            qCWarning(lcPlayback) << "the tempo filter could not be set up";
            return false;
        }
        return true;
    }

    // One step of reading and decoding: hands what it decodes to the filter.
    void feed()
    {
        const int r = avcodec_receive_frame(m_codec.get(), m_frame.get());
        if (r == 0) {
            push(m_frame.get());
            av_frame_unref(m_frame.get());
            return;
        }
        if (r != AVERROR(EAGAIN)) {
            // The end of the file, or a decoder that fails for good: the filter gives out the
            // rest of what it holds.
            endInput();
            return;
        }
        const int read = av_read_frame(m_input.get(), m_packet.get());
        if (read < 0) {
            avcodec_send_packet(m_codec.get(), nullptr);
            return;
        }
        if (m_packet->stream_index == m_stream)
            avcodec_send_packet(m_codec.get(), m_packet.get()); // a damaged packet is skipped
        av_packet_unref(m_packet.get());
    }

    // Passes the samples of `frame` at or after the seek target to the filter.
    void push(AVFrame* frame)
    {
        const int64_t start = frame->pts != AV_NOPTS_VALUE
                                  ? av_rescale_q(frame->pts, m_timeBase, AVRational{1, m_rate})
                                  : m_nextSample;
        const int count = frame->nb_samples;
        m_nextSample = start + count;
        if (start + count <= m_skipUntil)
            return;
        const int drop = int(std::max<int64_t>(0, m_skipUntil - start));
        Frame part(av_frame_alloc());
        if (!part)
            return;
        part->format = frame->format;
        part->sample_rate = frame->sample_rate;
        part->nb_samples = count - drop;
        if (av_channel_layout_copy(&part->ch_layout, &frame->ch_layout) < 0 ||
            av_frame_get_buffer(part.get(), 0) < 0)
            return;
        av_samples_copy(part->extended_data, frame->extended_data, 0, drop, count - drop,
                        frame->ch_layout.nb_channels, AVSampleFormat(frame->format));
        part->pts = start + drop;
        if (av_buffersrc_add_frame_flags(m_source, part.get(), 0) < 0)
            endInput();
    }

    void endInput()
    {
        m_inputEnded = true;
        if (av_buffersrc_add_frame_flags(m_source, nullptr, 0) < 0)
            qCWarning(lcPlayback) << "the tempo filter did not take the end of the file";
    }

    Input m_input;
    Codec m_codec;
    Graph m_graph;
    AVFilterContext* m_source = nullptr;
    AVFilterContext* m_sink = nullptr;
    Packet m_packet;
    Frame m_frame;
    Frame m_filtered;
    int m_stream = -1;
    AVRational m_timeBase{1, 1};
    int m_rate = 0;
    int m_channels = 0;
    double m_duration = 0;
    double m_tempo = 1.0;       // of the current filter
    double m_wantedTempo = 1.0; // asked for; differs while the filter drains to switch
    bool m_switching = false;
    std::optional<double> m_graphStart; // file time where a newly switched filter starts
    int64_t m_skipUntil = 0;
    int64_t m_nextSample = 0;
    bool m_inputEnded = false;
};

// Which file time each written frame holds: the speed may change between blocks.
class Timeline
{
public:
    void restart(double seconds)
    {
        m_segments.assign(1, Segment{0, seconds, 1.0});
        m_written = 0;
    }
    // `startsAt`: the file time of the first frame, when known exactly.
    void append(int64_t frames, double tempo, int rate, std::optional<double> startsAt)
    {
        if (startsAt)
            m_segments.push_back(Segment{m_written, *startsAt, tempo});
        else if (m_segments.back().tempo != tempo)
            m_segments.push_back(Segment{m_written, timeAt(m_written, rate), tempo});
        m_written += frames;
    }
    int64_t written() const { return m_written; }
    double timeAt(int64_t frame, int rate) const
    {
        auto segment = m_segments.rbegin();
        while (segment + 1 != m_segments.rend() && segment->startFrame > frame)
            ++segment;
        return segment->startTime +
               double(frame - segment->startFrame) * segment->tempo / double(rate);
    }

private:
    struct Segment
    {
        int64_t startFrame = 0;
        double startTime = 0;
        double tempo = 1.0;
    };
    std::vector<Segment> m_segments{Segment{}};
    int64_t m_written = 0;
};

} // namespace

// Lock order: `mutex`, then the sound server's loop lock, then `wakeMutex`. Stream callbacks run
// under the loop lock and so never take `mutex`: they wake the decoding thread or post to the
// backend's thread.
struct LibavPulsePlayback::Engine
{
    PulseAudio* pulse = nullptr;
    LibavPulsePlayback* owner = nullptr;
    std::unique_ptr<Decoder> decoder; // the decoding thread's once it runs
    int rate = 0;
    int channels = 0;
    double duration = 0;

    mutable std::mutex mutex;
    std::unique_ptr<PulsePlaybackStream> stream;
    bool playing = false;
    bool corked = true; // as last asked of the stream
    // While paused: `heardFrames` is where the server stopped (or a seek's start), not an
    // estimate, and holds still. False from a pause until the server confirms it.
    bool pauseSettled = true;
    bool ended = false; // the whole file is written, the drain asked for
    bool atEnd = false; // the drain completed: the file was heard to its end
    std::optional<double> seekTo;
    double tempo = 1.0;
    bool tempoChanged = false;
    bool quit = false;
    Timeline timeline;
    mutable int64_t heardFrames = 0; // last known, for when the server has not told the latency
    // When `heardFrames` was last estimated from the latency; none after a seek.
    mutable std::optional<std::chrono::steady_clock::time_point> heardAt;
    std::atomic<quint64> generation{0}; // raised by every seek; written under `mutex`
    // The generation whose end the last drain waits for: a drain that a seek overtook reports
    // an older one.
    std::atomic<quint64> drainGeneration{0};

    std::mutex wakeMutex;
    std::condition_variable wakeChanged;
    bool wakeUp = false;

    std::thread thread;

    void wake()
    {
        {
            std::lock_guard lock(wakeMutex);
            wakeUp = true;
        }
        wakeChanged.notify_one();
    }

    // Under `mutex`.
    double heardTime() const
    {
        if (atEnd)
            return duration;
        if (stream && !(pauseSettled && !playing)) {
            if (const auto latency = stream->latencyMicroseconds()) {
                // The server's latency is an interpolation that its timing reports correct in
                // steps, more so on a busy machine: followed as it is, the time would jump on
                // by tens of milliseconds between two readings while the sound goes on evenly.
                // The time heard moves with the clock, so it follows the estimate no faster
                // than a little more than the clock.
                const int64_t queued = *latency * rate / 1'000'000;
                int64_t heard = std::clamp<int64_t>(timeline.written() - queued, heardFrames,
                                                    timeline.written());
                const auto now = std::chrono::steady_clock::now();
                if (heardAt) {
                    const double elapsed = std::chrono::duration<double>(now - *heardAt).count();
                    heard = std::min(heard, heardFrames +
                                                int64_t(std::ceil(elapsed * rate * catchUpSpeed)));
                }
                heardFrames = heard;
                heardAt = now;
            }
        }
        const double time = timeline.timeAt(heardFrames, rate);
        return duration > 0 ? std::min(time, duration) : time;
    }

    // Under `mutex`: every later frame comes from `seconds`, and nothing queued is heard.
    void restartAt(double seconds)
    {
        generation.fetch_add(1);
        seekTo = seconds;
        timeline.restart(seconds);
        heardFrames = 0;
        heardAt.reset();
        pauseSettled = true; // nothing of the new position is heard while paused
        ended = false;
        atEnd = false;
        if (stream)
            stream->flush();
        wake();
    }

    void setCorked(bool value)
    {
        if (stream && stream->isReady() && corked != value) {
            stream->setPaused(value);
            corked = value;
        }
    }

    void run()
    {
        std::vector<float> block;
        for (;;) {
            {
                std::unique_lock lock(wakeMutex);
                wakeChanged.wait_for(lock, idleCheck, [this] { return wakeUp; });
                wakeUp = false;
            }
            std::unique_lock lock(mutex);
            if (quit)
                return;
            // A stream that just became ready takes the state asked of it.
            if (stream && stream->isReady() && corked == playing)
                setCorked(!playing);
            if (seekTo) {
                const double target = *seekTo;
                seekTo.reset();
                const quint64 seekGeneration = generation;
                lock.unlock();
                decoder->seek(target);
                lock.lock();
                if (quit)
                    return;
                if (generation != seekGeneration)
                    continue;
            }
            if (tempoChanged) {
                tempoChanged = false;
                decoder->setTempo(tempo);
            }
            if (!stream || ended)
                continue;
            // Small rooms wait for the stream to ask again: writing every few frames would keep
            // this thread busy for nothing.
            const size_t room = stream->writableFrames();
            if (room < size_t(rate / minimumBlocksPerSecond))
                continue;
            const quint64 blockGeneration = generation;
            double blockTempo = 1.0;
            std::optional<double> blockStart;
            lock.unlock();
            block.clear();
            const bool end = decoder->produce(room, block, blockTempo, blockStart);
            lock.lock();
            if (quit)
                return;
            if (generation != blockGeneration || !stream || seekTo)
                continue; // moved meanwhile: this block belongs to the old position
            const size_t frames = block.size() / size_t(channels);
            if (frames > 0 && stream->write(block.data(), frames))
                timeline.append(int64_t(frames), blockTempo, rate, blockStart);
            if (end) {
                ended = true;
                drainGeneration = generation.load();
                stream->drain();
            } else if (frames < room) {
                wake(); // stopped early at a change of speed: the room is not filled yet
            }
        }
    }
};

std::unique_ptr<LibavPulsePlayback> LibavPulsePlayback::open(const QString& path, PulseAudio& pulse)
{
    auto engine = std::make_unique<Engine>();
    engine->decoder = Decoder::open(path);
    if (!engine->decoder)
        return nullptr;
    engine->pulse = &pulse;
    engine->rate = engine->decoder->rate();
    engine->channels = engine->decoder->channels();
    engine->duration = engine->decoder->duration();
    engine->timeline.restart(0);
    return std::unique_ptr<LibavPulsePlayback>(new LibavPulsePlayback(std::move(engine)));
}

PlaybackOpener LibavPulsePlayback::opener(PulseAudio& pulse)
{
    return [&pulse](const QString& path) -> std::unique_ptr<PlaybackBackend> {
        return open(path, pulse);
    };
}

LibavPulsePlayback::LibavPulsePlayback(std::unique_ptr<Engine> engine)
    : m_engine(std::move(engine))
{
    m_engine->owner = this;
    m_engine->thread = std::thread([engine = m_engine.get()] { engine->run(); });
}

LibavPulsePlayback::~LibavPulsePlayback()
{
    std::unique_ptr<PulsePlaybackStream> stream;
    {
        std::lock_guard lock(m_engine->mutex);
        m_engine->quit = true;
        stream = std::move(m_engine->stream);
    }
    // Once closed, no stream callback runs, so nothing more is posted to this object; what was
    // posted already goes with it.
    stream.reset();
    m_engine->wake();
    m_engine->thread.join();
}

double LibavPulsePlayback::duration() const
{
    return m_engine->duration;
}

void LibavPulsePlayback::setRate(double rate)
{
    std::lock_guard lock(m_engine->mutex);
    m_engine->tempo = std::clamp(rate, 0.5, 4.0);
    m_engine->tempoChanged = true;
    m_engine->wake();
}

bool LibavPulsePlayback::play()
{
    Engine& e = *m_engine;
    std::lock_guard lock(e.mutex);
    if (e.playing)
        return true;
    if (e.atEnd) {
        // Nothing is left to hear.
        QMetaObject::invokeMethod(
            this, [this, g = e.generation.load()] { drained(g); }, Qt::QueuedConnection);
        return true;
    }
    if (!e.stream) {
        if (!e.pulse->isReady())
            return false;
        PulsePlaybackStream::Callbacks callbacks;
        callbacks.onWritable = [engine = &e] { engine->wake(); };
        callbacks.onEvent = [this, engine = &e](PulsePlaybackStream::Event event) {
            switch (event) {
            case PulsePlaybackStream::Event::ready:
                engine->wake();
                break;
            case PulsePlaybackStream::Event::failed:
                QMetaObject::invokeMethod(
                    this, [this] { streamFailed(); }, Qt::QueuedConnection);
                break;
            case PulsePlaybackStream::Event::drained:
                QMetaObject::invokeMethod(
                    this, [this, g = engine->drainGeneration.load()] { drained(g); },
                    Qt::QueuedConnection);
                break;
            case PulsePlaybackStream::Event::paused:
                QMetaObject::invokeMethod(
                    this, [this, g = engine->generation.load()] { pauseConfirmed(g); },
                    Qt::QueuedConnection);
                break;
            }
        };
        try {
            e.stream = e.pulse->openPlayback(e.rate, e.channels, std::move(callbacks));
        } catch (const PulseError& error) {
            qCInfo(lcPlayback) << "playback did not start:" << error.what();
            return false;
        }
        e.corked = true;
    }
    e.playing = true;
    e.setCorked(false);
    e.wake();
    return true;
}

void LibavPulsePlayback::pause()
{
    Engine& e = *m_engine;
    std::lock_guard lock(e.mutex);
    e.heardTime(); // the estimate until the server tells where it stopped
    e.playing = false;
    const bool wasCorked = e.corked;
    e.setCorked(true);
    // The server stops a little after it is asked: pauseConfirmed() takes the time from it.
    if (!wasCorked && e.corked)
        e.pauseSettled = false;
}

bool LibavPulsePlayback::pauseSettled() const
{
    std::lock_guard lock(m_engine->mutex);
    return !m_engine->playing && m_engine->pauseSettled;
}

void LibavPulsePlayback::pauseConfirmed(quint64 generation)
{
    Engine& e = *m_engine;
    {
        std::lock_guard lock(e.mutex);
        if (e.playing || e.pauseSettled)
            return;
        // After a seek the time is its target until something is heard.
        if (generation == e.generation && e.stream) {
            if (const auto queued = e.stream->queuedFrames())
                e.heardFrames =
                    std::clamp<int64_t>(e.timeline.written() - *queued, 0, e.timeline.written());
        }
        e.pauseSettled = true;
    }
    emit positionSettled();
}

void LibavPulsePlayback::stop()
{
    Engine& e = *m_engine;
    std::lock_guard lock(e.mutex);
    const double time = e.heardTime();
    e.playing = false;
    e.setCorked(true);
    if (!e.atEnd)
        e.restartAt(time);
}

double LibavPulsePlayback::currentTime() const
{
    std::lock_guard lock(m_engine->mutex);
    return m_engine->heardTime();
}

void LibavPulsePlayback::setCurrentTime(double seconds)
{
    Engine& e = *m_engine;
    std::lock_guard lock(e.mutex);
    double target = std::max(0.0, seconds);
    if (e.duration > 0)
        target = std::min(target, e.duration);
    e.restartAt(target);
}

bool LibavPulsePlayback::isPlaying() const
{
    std::lock_guard lock(m_engine->mutex);
    return m_engine->playing;
}

void LibavPulsePlayback::streamFailed()
{
    Engine& e = *m_engine;
    std::unique_ptr<PulsePlaybackStream> lost;
    {
        std::lock_guard lock(e.mutex);
        if (!e.stream || e.stream->isReady())
            return; // an older stream's report
        qCInfo(lcPlayback) << "the sound server went away: playback paused";
        const double time = e.heardTime();
        lost = std::move(e.stream);
        e.playing = false;
        e.corked = true;
        e.pauseSettled = true;
        if (!e.atEnd)
            e.restartAt(time);
    }
}

void LibavPulsePlayback::drained(quint64 generation)
{
    Engine& e = *m_engine;
    {
        std::lock_guard lock(e.mutex);
        if (generation != e.generation || !(e.ended || e.atEnd))
            return;
        e.atEnd = true;
        e.playing = false;
        e.setCorked(true); // an idle running stream would keep the device from suspending
    }
    emit finished();
}
