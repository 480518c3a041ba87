#pragma once

#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>

// The sound server (PulseAudio, or PipeWire's pulse server) through one connection on libpulse's
// threaded main loop.
//
// Locking rule: every libpulse object is owned by the loop thread and touched only under the
// loop lock. Each public call takes that lock itself (or runs directly when it is already on
// the loop thread). Callbacks that we hand out (stream data, stream events, notices) run on the
// loop thread with the loop lock held: they must return quickly, may use the non-blocking calls
// (the getters, unsubscribe, PulseRecordStream::start, openPlayback and the calls of a
// PulsePlaybackStream but close), and must never make a blocking call
// (openRecord, waitUntilReady), which waits for the loop thread they occupy.
// Whoever holds a lock of their own that a callback also takes must not make a call here while
// holding it.
//
// After the server goes away the connection tries again every half second; streams of the old
// connection report `failed`, and `connected` is noticed once the new connection is ready.

// A request the server refused or did not answer in time.
class PulseError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One record stream of 32-bit float interleaved frames at the source's own rate and channels.
class PulseRecordStream
{
public:
    enum class Event
    {
        moved,     // the server moved the stream to another source
        suspended, // the source was suspended: no data until it resumes
        resumed,
        failed, // the stream ended without being closed (source gone, server gone)
    };
    struct Callbacks
    {
        // Frames of `channels` interleaved floats; on the loop thread.
        std::function<void(const float* frames, size_t frameCount)> onData;
        // The same with when the first of them was captured (rendered, on a sink's monitor), on
        // the steady clock in microseconds, by the stream's sample count and the server's latest
        // report of its timing; none until the server has told it. Used in place of onData.
        std::function<void(const float* frames, size_t frameCount,
                           std::optional<qint64> capturedAt)>
            onTimedData;
        std::function<void(Event)> onEvent;
        // The source's rate and channels, before the stream connects; on the opening thread. A
        // stream with it connects running, so capture begins as the server makes the stream
        // (throw to refuse the format); one without it opens paused until start().
        std::function<void(int rate, int channels)> onFormat;
    };

    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    int rate() const;
    int channels() const;
    // The source the stream records from.
    QString sourceName() const;
    // Streams open paused, so the owner can get ready for the format first.
    void start();
    // Waits, up to `bound`, until the audio the server had made for this stream when called has
    // reached onData: on a busy machine the loop falls behind, and closing at once would drop
    // the last words, which the server already holds. Not from within the stream's callbacks.
    void catchUp(std::chrono::milliseconds bound);
    // What the stream has handed on, against what the server says it sent.
    struct Position
    {
        qint64 deliveredFrames = 0; // to onData, holes included
        qint64 holeFrames = 0;      // of them, silence where the server lost audio
        int overflows = 0;          // times the server said it dropped audio for this stream
        // At the server's last timing answer (catchUp asks for one): the frames it had taken
        // from its queue for this stream, and those that had reached onData by then. They
        // differ by what was lost on the way.
        std::optional<qint64> serverReadFrames;
        qint64 deliveredAtServerRead = 0;
    };
    Position position() const;
    // No callback runs once it returns. Not from within this stream's own callbacks.
    void close();

private:
    friend class PulseAudio;
    struct Impl;
    explicit PulseRecordStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// One playback stream of 32-bit float interleaved frames on the default sink (it follows the
// default when that changes). Opens corked; nothing is heard until setPaused(false).
class PulsePlaybackStream
{
public:
    enum class Event
    {
        ready,   // connected: writes are taken from now on
        failed,  // the stream ended without being closed (server gone, refused)
        drained, // everything written before drain() has been played
        paused,  // the server paused the stream as last asked; queuedFrames() is now exact
    };
    struct Callbacks
    {
        // Room for more frames, or an event; on the loop thread with the loop lock held.
        std::function<void()> onWritable;
        std::function<void(Event)> onEvent;
    };

    ~PulsePlaybackStream();
    PulsePlaybackStream(const PulsePlaybackStream&) = delete;
    PulsePlaybackStream& operator=(const PulsePlaybackStream&) = delete;

    int rate() const;
    int channels() const;
    bool isReady() const;
    // Frames the server takes now without growing the buffer beyond its target; 0 until ready.
    size_t writableFrames() const;
    // Queues frames behind what was written; false when the stream is not ready or failed.
    bool write(const float* frames, size_t frameCount);
    // Drops what is queued and not yet heard.
    void flush();
    // Reports `paused` once the server has paused the stream and told where it stopped, unless
    // another setPaused() came meanwhile.
    void setPaused(bool paused);
    // Reports `drained` once all queued frames have been heard (a flush cancels it).
    void drain();
    // Time from the last written frame to the one being heard now, in microseconds; none while
    // the server has not told it (just after opening or a flush).
    std::optional<qint64> latencyMicroseconds() const;
    // Frames written and not yet heard, by the server's last report without interpolation: exact
    // while the stream is paused. None while the server has not told it.
    std::optional<qint64> queuedFrames() const;
    // No callback runs once it returns. Not from within this stream's own callbacks.
    void close();

private:
    friend class PulseAudio;
    struct Impl;
    explicit PulsePlaybackStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

class PulseAudio
{
public:
    enum class Notice
    {
        connected,            // ready (again): sources and defaults are known
        disconnected,         // the server went away
        defaultSourceChanged, // defaultSourceName() changed
        defaultSinkChanged,   // defaultSinkName() changed
        sourcesChanged,       // a source came or went or changed its description
    };
    using Listener = std::function<void(Notice)>;

    // A record stream of some client, as the server lists it.
    struct SourceOutput
    {
        quint32 index = 0;
        quint32 sourceIndex = 0;
        QString sourceName;
        bool onMonitor = false;     // records a sink's monitor, not an input
        bool ownedByModule = false; // a module's own (a loopback, say), not an application
        qint64 processId = 0;       // 0 when the client did not say
        QString processBinary;      // "application.process.binary"
        QString applicationId;      // "application.id", else a sandbox's application id
    };

    static constexpr std::chrono::milliseconds defaultTimeout{3000};

    // Starts the loop thread and connects in the background; never blocks. `server` is a server
    // address ("unix:/path"); empty for the session's own server.
    explicit PulseAudio(const QString& clientName = QStringLiteral("Ondrel"),
                        const QString& server = QString());
    ~PulseAudio();
    PulseAudio(const PulseAudio&) = delete;
    PulseAudio& operator=(const PulseAudio&) = delete;

    bool isReady() const;
    // Blocks up to `timeout` for the connection, or until a stop is requested through `stop`;
    // not from the loop thread.
    bool waitUntilReady(std::chrono::milliseconds timeout = defaultTimeout,
                        std::stop_token stop = {});

    // Kept current by the server's notices; none of these waits for the server. While a record
    // stream is open, a fresh connection also looks at the defaults every second, as PipeWire's
    // pulse server can leave a long-lived connection unaware of a change of default.
    // Whether a capture source exists (a sink's monitor does not count).
    bool hasCaptureSource() const;
    // Connected, and no capture source: the microphone is gone, not merely the server
    // restarting. Reads both under one lock, so a connection that drops never shows as this.
    bool lacksCaptureSource() const;
    QString defaultSourceName() const;
    QString defaultSinkName() const;
    std::optional<QString> sourceDescription(const QString& sourceName) const;
    // Whether the source is running: some client records from it now.
    bool isSourceRunning(const QString& sourceName) const;
    // Every client's record stream, in the server's order.
    QList<SourceOutput> sourceOutputs() const;

    // Listeners run on the loop thread (see the locking rule). After unsubscribe() returns the
    // listener is not running and will not run again.
    int subscribe(Listener listener);
    void unsubscribe(int id);
    // Test builds: this connection's answers about the defaults are ignored from now on, as
    // PipeWire's pulse server can leave them stale; only the fresh look can see a change.
    void ignoreDefaultAnswersForTesting(bool ignore);

    // A paused record stream on `sourceName`, or on the default source when empty. The special
    // name "@DEFAULT_MONITOR@" is the monitor of the default sink as defaultSinkName() gives it.
    // `timeout` bounds the whole call, the wait for a connecting server included; a stop requested
    // through `stop` ends the wait at once. Throws PulseError.
    // `fragment` is how much audio the server gathers before it sends: short for dictation, whose
    // last words wait in the server; longer where only completeness counts, as PipeWire's pulse
    // server asks its whole graph to run at a stream's fragment, and on a busy machine a graph
    // run at 20 ms lost or repeated whole cycles of such a stream.
    static constexpr std::chrono::milliseconds shortFragment{20};
    std::unique_ptr<PulseRecordStream>
    openRecord(const QString& sourceName, PulseRecordStream::Callbacks callbacks,
               std::chrono::milliseconds timeout = defaultTimeout, std::stop_token stop = {},
               std::chrono::milliseconds fragment = shortFragment);

    // A corked playback stream on the default sink, `channels` floats a frame at `rate`. Does not
    // wait for the server: the stream reports `ready` or `failed` later. Never blocks, so the main
    // thread may call it. Throws PulseError when the server is not connected.
    std::unique_ptr<PulsePlaybackStream> openPlayback(int rate, int channels,
                                                      PulsePlaybackStream::Callbacks callbacks);

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};
