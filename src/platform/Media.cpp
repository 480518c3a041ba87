/*
 * Measures, cuts, decodes and encodes audio files through libav. Reading starts in openInput,
 * which picks the best audio stream; from there packets are either copied with shifted timestamps
 * or decoded and resampled to 16 kHz mono. Writing goes through PrivateOutput, which creates the
 * file, opens the muxer on it and deletes it unless keep() is reached after the trailer and the
 * close. libav error codes mostly pass through check, which turns them into MediaError, so cleanup
 * rests on destructors, and a PrivateOutput must outlive the Output opened from it.
 */
#include "platform/Media.h"

#include "platform/LibavHandles.h"
#include "platform/OperationCancelled.h"
#include "platform/PathBytes.h"

#include <QFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace Media {

// m_what is built from the members, not from the parameters, which are already moved from; this
// relies on m_message and m_detail being declared before it. It is stored because what() hands out
// a pointer into it.
MediaError::MediaError(QString message, QString detail)
    : m_message(std::move(message))
    , m_detail(std::move(detail))
    , m_what((m_message + QStringLiteral(" (") + m_detail + QStringLiteral(")")).toUtf8())
{}

namespace {

const QString unreadable = QStringLiteral("That recording could not be read. Record it again.");
const QString unwritable = QStringLiteral("The audio file could not be written.");

QString avMessage(int code)
{
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

// Throws `message` with the step and libav's reason when `code` is an error.
int check(int code, const char* step, const QString& message)
{
    // Only negative codes are errors. Zero and positive values are returned, so callers can use
    // them directly as a stream index or a sample count.
    if (code < 0)
        throw MediaError(message,
                         QString::fromLatin1(step) + QStringLiteral(": ") + avMessage(code));
    return code;
}

// Closes the file handle before freeing the context, which does not close it itself. pb is null
// when opening failed or when the caller has already closed it with avio_closep.
struct OutputCloser
{
    void operator()(AVFormatContext* c) const
    {
        if (c->pb)
            avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct SwrFreer
{
    void operator()(SwrContext* s) const { swr_free(&s); }
};
using Output = std::unique_ptr<AVFormatContext, OutputCloser>;
using Resampler = std::unique_ptr<SwrContext, SwrFreer>;
using Libav::Codec;
using Libav::Frame;
using Libav::Input;
using Libav::Packet;

Packet newPacket()
{
    Packet p(av_packet_alloc());
    if (!p)
        throw MediaError(unreadable, QStringLiteral("out of memory"));
    return p;
}

Frame newFrame()
{
    Frame f(av_frame_alloc());
    if (!f)
        throw MediaError(unreadable, QStringLiteral("out of memory"));
    return f;
}

struct OpenedInput
{
    Input context;
    int stream = -1;
    // Points at libav's static codec description, so it is never freed here.
    const AVCodec* decoder = nullptr;
};

// libav reports to standard error; only its errors are worth a line there.
void quietLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

OpenedInput openInput(const QString& path)
{
    quietLibrary();
    OpenedInput in;
    AVFormatContext* raw = nullptr;
    const QByteArray name = PathBytes::encode(path);
    check(avformat_open_input(&raw, name.constData(), nullptr, nullptr), "open", unreadable);
    // Takes ownership before the next check, so that a throw from there on closes the input. When
    // the open itself fails, libav has freed the context and there is nothing to own.
    in.context.reset(raw);
    check(avformat_find_stream_info(raw, nullptr), "stream info", unreadable);
    in.stream = check(av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &in.decoder, 0),
                      "audio stream", unreadable);
    return in;
}

// Output files are ours alone from their first byte: the file is made 0600 before libav opens
// it (libav would create it with the umask's mode) and removed again when the write fails.
class PrivateOutput
{
public:
    // Creates the file, or empties one that exists. If this throws, the destructor does not run,
    // so nothing is removed.
    explicit PrivateOutput(const QString& path)
        : m_path(path)
    {
        const QByteArray name = PathBytes::encode(path);
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            throw MediaError(unwritable, QStringLiteral("create: ") + qt_error_string(errno));
        ::fchmod(fd, 0600); // an existing file keeps its mode on open; ours never is shared
        ::close(fd);
    }
    // Removes the file unless keep() was called. The Output writing to it must be gone by then,
    // which is why callers declare the PrivateOutput first: locals and members are destroyed in
    // reverse order.
    ~PrivateOutput()
    {
        if (!m_kept)
            PathBytes::remove(m_path);
    }
    PrivateOutput(const PrivateOutput&) = delete;
    PrivateOutput& operator=(const PrivateOutput&) = delete;

    void keep() { m_kept = true; }

    Output open(const AVCodecParameters* parameters, AVRational timeBase, AVStream** stream)
    {
        AVFormatContext* raw = nullptr;
        const QByteArray name = PathBytes::encode(m_path);
        // The muxer is named outright, so the extension of the destination does not decide the
        // container.
        check(avformat_alloc_output_context2(&raw, nullptr, "ipod", name.constData()), "muxer",
              unwritable);
        Output out(raw);
        *stream = avformat_new_stream(raw, nullptr);
        if (!*stream)
            throw MediaError(unwritable, QStringLiteral("new stream"));
        // Copying packets passes the source's parameters; the tag is cleared because it belongs to
        // the source container, and the muxer then picks its own. The encoder passes null and
        // fills the parameters in after this call, before the header is written.
        if (parameters) {
            check(avcodec_parameters_copy((*stream)->codecpar, parameters), "parameters",
                  unwritable);
            (*stream)->codecpar->codec_tag = 0;
        }
        (*stream)->time_base = timeBase;
        check(avio_open(&raw->pb, name.constData(), AVIO_FLAG_WRITE), "open output", unwritable);
        return out;
    }

private:
    QString m_path;
    bool m_kept = false;
};

void throwIfStopped(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw OperationCancelled();
}

} // namespace

double duration(const QString& path)
{
    const OpenedInput in = openInput(path);
    const AVStream* stream = in.context->streams[in.stream];
    // Stream durations count in the stream's time base: 48000 ticks of 1/16000 s give 3.0 seconds.
    // An unset or zero value falls through to the container's duration, which counts in
    // AV_TIME_BASE units.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        return double(stream->duration) * av_q2d(stream->time_base);
    if (in.context->duration != AV_NOPTS_VALUE)
        return double(in.context->duration) / AV_TIME_BASE;
    return std::numeric_limits<double>::quiet_NaN();
}

void exportRange(const QString& source, const QString& destination, double startSeconds,
                 double endSeconds)
{
    OpenedInput in = openInput(source);
    AVStream* inStream = in.context->streams[in.stream];
    const AVRational tb = inStream->time_base;
    // Both limits become ticks of the source stream, the unit of its packet timestamps: with a
    // time base of 1/16000, 1.5 s is 24000.
    const int64_t start = int64_t(std::llround(startSeconds / av_q2d(tb)));
    const int64_t end = int64_t(std::llround(endSeconds / av_q2d(tb)));

    PrivateOutput file(destination);
    AVStream* outStream = nullptr;
    Output out = file.open(inStream->codecpar, tb, &outStream);
    check(avformat_write_header(out.get(), nullptr), "write header", unwritable);
    const AVRational outTb = outStream->time_base; // the muxer may have chosen its own

    // Seeking backward lands at or before the start, so no wanted packet is missed; the loop drops
    // the surplus ones.
    if (start > 0)
        check(av_seek_frame(in.context.get(), in.stream, start, AVSEEK_FLAG_BACKWARD), "seek",
              unreadable);

    // Timestamps move so that the requested start is 0; packets of the first part keep the
    // encoder's priming before 0, which the edit list hides, as the source's did.
    Packet packet = newPacket();
    for (;;) {
        const int r = av_read_frame(in.context.get(), packet.get());
        if (r == AVERROR_EOF)
            break;
        check(r, "read", unreadable);
        if (packet->stream_index != in.stream) {
            av_packet_unref(packet.get());
            continue;
        }
        const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        // The end is exclusive, but a packet that begins before it is copied whole, so the part
        // can run past the end by less than one packet.
        if (pts != AV_NOPTS_VALUE && pts >= end) {
            av_packet_unref(packet.get());
            break;
        }
        // Drops packets that end at or before the start. With start 24000 and packets of 1024
        // ticks, the one at 22528 ends at 23552 and is dropped; the one at 23552 ends at 24576, is
        // kept and moves to -448. With start 0 nothing is dropped, so priming packets before 0
        // survive.
        if (pts != AV_NOPTS_VALUE && pts + packet->duration <= start && start > 0) {
            av_packet_unref(packet.get());
            continue;
        }
        if (packet->pts != AV_NOPTS_VALUE)
            packet->pts -= start;
        if (packet->dts != AV_NOPTS_VALUE)
            packet->dts -= start;
        av_packet_rescale_ts(packet.get(), tb, outTb);
        packet->stream_index = outStream->index;
        packet->pos = -1;
        // The muxer takes over the packet's reference and leaves it blank, so this path needs no
        // unref before the next read.
        check(av_interleaved_write_frame(out.get(), packet.get()), "write", unwritable);
    }
    check(av_write_trailer(out.get()), "trailer", unwritable);
    // Closed here rather than by OutputCloser so that a failure while flushing is reported and the
    // file is removed. avio_closep nulls pb, so the deleter does not close it again.
    check(avio_closep(&out->pb), "close", unwritable);
    file.keep();
}

QByteArray decodePcm16kMono(const QString& path, std::stop_token stop, qsizetype maxBytes)
{
    OpenedInput in = openInput(path);
    if (!in.decoder)
        throw MediaError(unreadable, QStringLiteral("no decoder"));
    Codec codec(avcodec_alloc_context3(in.decoder));
    if (!codec)
        throw MediaError(unreadable, QStringLiteral("out of memory"));
    check(avcodec_parameters_to_context(codec.get(), in.context->streams[in.stream]->codecpar),
          "decoder parameters", unreadable);
    check(avcodec_open2(codec.get(), in.decoder, nullptr), "open decoder", unreadable);

    SwrContext* rawSwr = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    AVChannelLayout inLayout = codec->ch_layout;
    // Some streams give only a channel count. The resampler needs a real layout to mix down to
    // mono, so the default one for that count is used.
    if (inLayout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inLayout, inLayout.nb_channels);
    check(swr_alloc_set_opts2(&rawSwr, &mono, AV_SAMPLE_FMT_S16, 16000, &inLayout,
                              codec->sample_fmt, codec->sample_rate, 0, nullptr),
          "resampler", unreadable);
    Resampler swr(rawSwr);
    check(swr_init(swr.get()), "resampler init", unreadable);

    QByteArray pcm;
    auto take = [&](const AVFrame* frame) {
        const int inSamples = frame ? frame->nb_samples : 0;
        // An upper bound that includes samples the resampler still holds. The buffer grows by that
        // much and is then cut to what was produced: with room 400 and 372 samples got, it grows
        // by 800 bytes and keeps 744.
        const int room = swr_get_out_samples(swr.get(), inSamples);
        if (room <= 0)
            return;
        const qsizetype old = pcm.size();
        pcm.resize(old + qsizetype(room) * 2);
        auto* outData = reinterpret_cast<uint8_t*>(pcm.data() + old);
        const int got =
            check(swr_convert(swr.get(), &outData, room,
                              frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                              inSamples),
                  "resample", unreadable);
        pcm.resize(old + qsizetype(got) * 2);
        // Checked after each converted frame, so the buffer overshoots the limit by at most one
        // conversion. Exactly maxBytes is still accepted.
        if (maxBytes >= 0 && pcm.size() > maxBytes)
            throw TooLong();
    };
    Frame frame = newFrame();
    auto drain = [&] {
        for (;;) {
            const int r = avcodec_receive_frame(codec.get(), frame.get());
            // EAGAIN means the decoder wants another packet, EOF that it has been flushed; both
            // end this round normally.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            check(r, "decode", unreadable);
            take(frame.get());
            av_frame_unref(frame.get());
        }
    };
    Packet packet = newPacket();
    for (;;) {
        throwIfStopped(stop);
        const int r = av_read_frame(in.context.get(), packet.get());
        if (r == AVERROR_EOF)
            break;
        check(r, "read", unreadable);
        if (packet->stream_index == in.stream) {
            const int sent = avcodec_send_packet(codec.get(), packet.get());
            // A damaged packet is skipped, as players do; the rest of the file still decodes.
            if (sent < 0 && sent != AVERROR_INVALIDDATA)
                check(sent, "decode", unreadable);
            drain();
        }
        av_packet_unref(packet.get());
    }
    // The end needs this order: the null packet makes the decoder release the frames it holds
    // back, drain converts them, and the null frame then empties the resampler. Otherwise the last
    // samples would be missing.
    avcodec_send_packet(codec.get(), nullptr);
    drain();
    take(nullptr);
    return pcm;
}

struct AacWriter::State
{
    explicit State(const QString& destination)
        : file(destination)
    {}

    // Sends one frame (or the end, for null) and writes every packet the encoder has ready.
    void send(const AVFrame* frame)
    {
        check(avcodec_send_frame(codec.get(), frame), "encode", unwritable);
        // Emptying the encoder after every frame means it can accept the next one without
        // answering EAGAIN.
        for (;;) {
            const int r = avcodec_receive_packet(codec.get(), packet.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            check(r, "encode", unwritable);
            // The encoder counts in 1/16000 s, while the muxer may have changed the stream's time
            // base when writing the header.
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            check(av_interleaved_write_frame(out.get(), packet.get()), "write", unwritable);
        }
    }

    void sendPending()
    {
        // A full frame when called from append; only finish can send a shorter one, as the last.
        const int n = int(pending.size());
        frame->nb_samples = n;
        frame->format = codec->sample_fmt;
        frame->sample_rate = 16000;
        check(av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout), "frame", unwritable);
        check(av_frame_get_buffer(frame.get(), 0), "frame", unwritable);
        auto* dst = reinterpret_cast<float*>(frame->data[0]);
        // Scales to the encoder's float range: -32768 becomes -1.0 and 16384 becomes 0.5. With one
        // channel, the planar format has a single plane, data[0].
        for (int i = 0; i < n; ++i)
            dst[i] = float(pending[size_t(i)]) / 32768.0f;
        // The time base is one sample, so pts is the count of samples sent before this frame: 0,
        // 1024, 2048 for frames of 1024.
        frame->pts = pts;
        pts += n;
        send(frame.get());
        // Also resets the frame's fields, which is why format, rate and layout are set again for
        // each frame.
        av_frame_unref(frame.get());
        pending.clear();
    }

    // Declared first so that it is destroyed last, after `out` has closed its handle.
    PrivateOutput file;
    Codec codec;
    Output out;
    AVStream* stream = nullptr;
    Packet packet = newPacket();
    Frame frame = newFrame();
    // The encoder takes whole frames only (but the last), so samples wait here for the rest of
    // their frame.
    std::vector<int16_t> pending;
    int frameSize = 1024;
    int64_t pts = 0;
    bool finished = false;
};

AacWriter::AacWriter(const QString& destination, int bitRate)
{
    quietLibrary();
    // Looked up before the State exists, because building the State creates or empties the
    // destination.
    const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
    if (!encoder)
        throw MediaError(unwritable, QStringLiteral("no AAC encoder"));
    auto state = std::make_unique<State>(destination);
    state->codec.reset(avcodec_alloc_context3(encoder));
    AVCodecContext* codec = state->codec.get();
    if (!codec)
        throw MediaError(unwritable, QStringLiteral("out of memory"));
    codec->sample_rate = 16000;
    codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec->bit_rate = bitRate;
    codec->profile = FF_PROFILE_AAC_LOW;
    codec->time_base = {1, 16000};
    av_channel_layout_default(&codec->ch_layout, 1);
    codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER; // MPEG-4 keeps the decoder setup in its header
    check(avcodec_open2(codec, encoder, nullptr), "open encoder", unwritable);
    state->out = state->file.open(nullptr, codec->time_base, &state->stream);
    // Needs the opened encoder, since opening produces the decoder setup that the header stores;
    // so the header is written after this.
    check(avcodec_parameters_from_context(state->stream->codecpar, codec), "parameters",
          unwritable);
    check(avformat_write_header(state->out.get(), nullptr), "write header", unwritable);
    state->frameSize = codec->frame_size > 0 ? codec->frame_size : 1024;
    state->pending.reserve(size_t(state->frameSize));
    // Assigned last: a throw before this destroys the local State, which removes the file.
    m_state = std::move(state);
}

AacWriter::~AacWriter() = default;

void AacWriter::append(const qint16* samples, qsizetype count)
{
    State& s = *m_state;
    if (s.finished)
        throw MediaError(unwritable, QStringLiteral("append after finish"));
    // Tops up the waiting frame and sends it once full. With frames of 1024, 1000 samples waiting
    // and 2000 appended, it takes 24, then 1024, and leaves 952. sendPending empties the buffer,
    // so each pass takes at least one sample.
    for (qsizetype i = 0; i < count;) {
        const qsizetype take =
            std::min<qsizetype>(count - i, qsizetype(s.frameSize) - qsizetype(s.pending.size()));
        s.pending.insert(s.pending.end(), samples + i, samples + i + take);
        i += take;
        if (qsizetype(s.pending.size()) == s.frameSize)
            s.sendPending();
    }
}

void AacWriter::finish()
{
    State& s = *m_state;
    if (s.finished)
        return;
    if (!s.pending.empty())
        s.sendPending();
    // Null ends the stream and writes out the packets the encoder held back, which must happen
    // before the trailer.
    s.send(nullptr);
    check(av_write_trailer(s.out.get()), "trailer", unwritable);
    check(avio_closep(&s.out->pb), "close", unwritable);
    s.file.keep();
    // Set only once the file is complete and kept; after that finish does nothing and append
    // throws.
    s.finished = true;
}

void encodeAac(const QByteArray& pcm16kMono, const QString& destination, int bitRate,
               std::stop_token stop)
{
    AacWriter writer(destination, bitRate);
    const auto* samples = reinterpret_cast<const qint16*>(pcm16kMono.constData());
    // Two bytes per sample; an odd last byte is ignored.
    const qsizetype total = pcm16kMono.size() / 2;
    constexpr qsizetype chunk = 16000;
    // Feeds one second at a time so that a stop is noticed between chunks: 40000 samples go as
    // 16000, 16000 and 8000. A stop throws past finish, and the writer's destructor removes the
    // file.
    for (qsizetype offset = 0; offset < total; offset += chunk) {
        throwIfStopped(stop);
        writer.append(samples + offset, std::min(chunk, total - offset));
    }
    writer.finish();
}

} // namespace Media
