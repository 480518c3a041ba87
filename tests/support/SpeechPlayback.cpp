#include "support/SpeechPlayback.h"

#include <gtest/gtest.h>

bool SpeechPlayback::runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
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
    const QString padded = folder + "/speech.wav";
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

bool SpeechPlayback::play(const QString& file, const QString& sink)
{
    return !file.isEmpty() && runTool("paplay", {"--latency-msec=100", "--device=" + sink, file});
}

bool SpeechPlayback::playSpeech(const QString& text)
{
    QTemporaryDir dir;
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
