/*
 * Makes speech and silence files with espeak-ng and sox, plays them through paplay, and finds the
 * loud stretches in recorded PCM. The external programs other than a Background player go through
 * runTool, which blocks until they end and reports a failure to the test; callers then pass on an
 * empty name or false.
 */
#include "support/SpeechPlayback.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <cmath>

bool SpeechPlayback::runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    // The wait also fails when the program cannot start. Playback through play() has to fit in
    // these 60 s too.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString()
                      << " failed: " << process.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

QString SpeechPlayback::speechFile(const QString& text, const QString& folder)
{
    const QString spoken = folder + "/spoken.wav";
    // Named by a hash of the text, so different texts in one folder keep separate files, while
    // spoken.wav is overwritten.
    const QString padded =
        folder + "/speech-" +
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(12) + ".wav";
    if (!runTool("espeak-ng", {"-w", spoken, text}) ||
        !runTool("sox", {spoken, "-r", "16000", "-c", "1", padded, "pad", "0.5", "2.5"})) {
        return {};
    }
    return padded;
}

QString SpeechPlayback::silenceFile(double seconds, const QString& folder)
{
    const QString file = folder + QStringLiteral("/silence-%1.wav").arg(seconds);
    if (!runTool("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", file, "trim", "0",
                         QString::number(seconds)})) {
        return {};
    }
    return file;
}

std::vector<std::pair<qint64, qint64>> SpeechPlayback::stretches(const QByteArray& pcm)
{
    const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
    // Frames of 320 samples, 20 ms at 16 kHz; a partial one at the end is ignored.
    const qint64 frames = pcm.size() / 2 / 320;
    std::vector<std::pair<qint64, qint64>> found;
    for (qint64 f = 0; f < frames; ++f) {
        double sum = 0;
        for (qint64 i = f * 320; i < (f + 1) * 320; ++i)
            sum += double(samples[i]) * samples[i];
        if (std::sqrt(sum / 320) / 32768.0 < 0.02)
            continue;
        const qint64 at = f * 20;
        // Gaps under 300 ms are bridged: after a stretch ending at 400, a loud frame at 680
        // extends it to 700, but one at 700 starts a new stretch.
        if (!found.empty() && at - found.back().second < 300)
            found.back().second = at + 20;
        else
            found.emplace_back(at, at + 20);
    }
    return found;
}

bool SpeechPlayback::play(const QString& file, const QString& sink)
{
    return !file.isEmpty() && runTool("paplay", {"--latency-msec=100", "--device=" + sink, file});
}

bool SpeechPlayback::playSpeech(const QString& text)
{
    QTemporaryDir dir;
    // play() returns after paplay has ended, so the folder outlives its use.
    return play(speechFile(text, dir.path()));
}

SpeechPlayback::Background::Background(const QString& file, const QString& sink)
{
    m_process.start("paplay", {"--latency-msec=100", "--device=" + sink, file});
    EXPECT_TRUE(m_process.waitForStarted()) << "paplay did not start";
}

SpeechPlayback::Background::~Background()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}
