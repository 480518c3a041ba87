#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

#include <memory>
#include <stop_token>

// Reading, cutting and converting audio files, over libavformat, libavcodec and libswresample.
// Every call is blocking and safe to run on a worker thread; calls share no state.
namespace Media {

// A file that could not be opened, read, decoded or written. `message()` is the sentence for the
// user; `detail()` names the step and the library's reason, for the log.
class MediaError : public QException
{
public:
    MediaError(QString message, QString detail);

    const QString& message() const { return m_message; }
    const QString& detail() const { return m_detail; }
    const char* what() const noexcept override { return m_what.constData(); }

    void raise() const override { throw *this; }
    MediaError* clone() const override { return new MediaError(*this); }

private:
    QString m_message;
    QString m_detail;
    QByteArray m_what;
};

// Duration of the file's best audio stream, in seconds (the container's duration when the
// stream has none). Not finite or not positive when the file does not say.
double duration(const QString& path);

// Copies the packets of the audio stream of `source` (an MPEG-4 audio file) that cover the time
// from `startSeconds` to `endSeconds` into a new MPEG-4 audio file at `destination`, without
// re-encoding. The cut falls on packet boundaries; the container's edit list trims the part to
// the requested start where the stream allows it. A failed export leaves no file behind.
void exportRange(const QString& source, const QString& destination, double startSeconds,
                 double endSeconds);

// More audio than the caller's limit.
class TooLong : public QException
{
public:
    const char* what() const noexcept override { return "more audio than the limit"; }
    void raise() const override { throw *this; }
    TooLong* clone() const override { return new TooLong(*this); }
};

// Decodes the best audio stream of any supported file into 16 kHz mono signed 16-bit
// little-endian samples (no header). Checks `stop` between packets.
// Throws OperationCancelled when `stop` is triggered, TooLong as soon as more than `maxBytes`
// of samples were decoded (when `maxBytes` is not negative).
QByteArray decodePcm16kMono(const QString& path, std::stop_token stop = {},
                            qsizetype maxBytes = -1);

// Encodes 16 kHz mono signed 16-bit samples as AAC-LC into an MPEG-4 audio file (.m4a) as they
// come, so a long recording never sits in memory whole. The file is created 0600; it is removed
// again unless finish() succeeds. The encoder's start-up delay is trimmed by the container's
// edit list: decoded time 0 is the first appended sample.
class AacWriter
{
public:
    // Throws MediaError when the file or the encoder cannot be set up.
    explicit AacWriter(const QString& destination, int bitRate = 32000);
    ~AacWriter();
    AacWriter(const AacWriter&) = delete;
    AacWriter& operator=(const AacWriter&) = delete;

    // Throws MediaError.
    void append(const qint16* samples, qsizetype count);
    // Writes what remains and closes the file. Throws MediaError.
    void finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Encodes 16 kHz mono signed 16-bit little-endian samples as AAC-LC into an MPEG-4 audio file
// (.m4a) at `destination`, created 0600. A failed encode leaves no file behind.
void encodeAac(const QByteArray& pcm16kMono, const QString& destination, int bitRate = 32000,
               std::stop_token stop = {});

} // namespace Media
