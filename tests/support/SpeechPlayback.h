#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <utility>
#include <vector>

// Sound for capture tests, played with paplay into the test server's "speakers" sink, whose
// monitor is the default source. The null sink renders only while something plays, so a test
// that wants a steady stream of silence plays silence. Every call adds a test failure and returns
// false (or an empty text) when a tool is missing or fails.
namespace SpeechPlayback {

// Runs a sound tool (espeak-ng, sox, paplay) to its end, up to a minute.
bool runTool(const QString& program, const QStringList& arguments);

// espeak-ng's voice for `text` in `folder` (a file of its own per text), padded with 0.5 s of
// silence before and 2.5 s after (a null sink delivers in bursts), 16 kHz mono.
QString speechFile(const QString& text, const QString& folder);
QString silenceFile(double seconds, const QString& folder);

// Stretches of speech in 16 kHz 16-bit mono samples: 20 ms frames louder than a speaking level,
// pauses under 300 ms bridged. [start, end) in ms from the first sample.
std::vector<std::pair<qint64, qint64>> stretches(const QByteArray& pcm);

// Plays the file on `sink` and waits until it has played.
bool play(const QString& file, const QString& sink = QStringLiteral("speakers"));
// Speech for `text`, played to its end.
bool playSpeech(const QString& text);

// Plays a file in the background until it ends or this object goes.
class Background
{
public:
    explicit Background(const QString& file, const QString& sink = QStringLiteral("speakers"));
    ~Background();

private:
    QProcess m_process;
};

} // namespace SpeechPlayback
