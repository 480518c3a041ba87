// The whole dictation road with the real program: its shortcut pressed on the test X server,
// speech played into the default microphone, the web service answered by the loopback fake, the
// text typed into another application, and what stays on disk after a crash or a quit.
#include "AccessibleClicks.h"
#include "FineSource.h"
#include "ProgramDesktop.h"
#include "ProgramProcess.h"
#include "desktop/TargetProcess.h"
#include "platform/AtSpiAccessibility.h"
#include "platform/X11WindowSystem.h"
#include "service/ConnectionStore.h"
#include "support/FakeHostedService.h"
#include "support/Pactl.h"
#include "support/PrivateSoundServer.h"
#include "support/SpeechPlayback.h"
#include "support/TestEnvironment.h"
#include "support/ThreadWakeUps.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/XTestKeyboard.h"

namespace {

const QString transcript = QStringLiteral("Dictated through the loopback service.");
const QString spoken = QStringLiteral("This is a test of dictation into a text field.");
constexpr qint64 bytesPerSecond = 32000; // 16 kHz, 16-bit, mono
constexpr qint64 waveHeaderBytes = 44;

// The program's switches that log its shortcut and phases (they also keep the field's microphone
// button away), and the switches of the launch at login, as a user has the program running.
const QStringList loggingSwitches{QStringLiteral("--qa-state-log"),
                                  QStringLiteral("--qa-hotkey-log")};
const QStringList loginSwitches{QStringLiteral("--autostart")};

// The 16-bit samples of a WAV file after its header.
std::vector<qint16> samplesOf(const QByteArray& wave)
{
    std::vector<qint16> samples;
    for (qsizetype at = waveHeaderBytes; at + 1 < wave.size(); at += 2)
        samples.push_back(qFromLittleEndian<qint16>(wave.constData() + at));
    return samples;
}

// What is wrong with a 16 kHz mono 16-bit WAV file's bytes, or nothing.
std::string waveProblem(const QByteArray& wave)
{
    if (wave.size() < waveHeaderBytes || !wave.startsWith("RIFF") || wave.mid(8, 8) != "WAVEfmt " ||
        wave.mid(36, 4) != "data")
        return "not a canonical WAV header";
    const auto u16 = [&](int at) { return qFromLittleEndian<quint16>(wave.constData() + at); };
    const auto u32 = [&](int at) { return qFromLittleEndian<quint32>(wave.constData() + at); };
    if (u16(20) != 1 || u16(22) != 1 || u32(24) != 16000 || u16(34) != 16)
        return "not 16 kHz mono 16-bit PCM";
    if (u32(4) != quint32(wave.size() - 8))
        return QStringLiteral("RIFF size %1 for a file of %2 bytes")
            .arg(u32(4))
            .arg(wave.size())
            .toStdString();
    if (u32(40) != quint32(wave.size() - waveHeaderBytes))
        return QStringLiteral("data size %1 for a file of %2 bytes")
            .arg(u32(40))
            .arg(wave.size())
            .toStdString();
    return {};
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct ClipboardContent
{
    QByteArray text;
    QByteArray png;
    friend bool operator==(const ClipboardContent&, const ClipboardContent&) = default;
};

ClipboardContent readClipboard()
{
    return {runServingEvents(QStringLiteral("xclip"),
                             {"-selection", "clipboard", "-o", "-t", "UTF8_STRING"}),
            runServingEvents(QStringLiteral("xclip"),
                             {"-selection", "clipboard", "-o", "-t", "image/png"})};
}

class DictationRoad : public ProgramRoad
{
protected:
    void SetUp() override
    {
        ProgramRoad::SetUp();
        ASSERT_TRUE(keyboard.isOpen());
        fake.on(QStringLiteral("dictate"), answer(transcript));
        speech = SpeechPlayback::speechFile(spoken, scratch.path());
        ASSERT_FALSE(speech.isEmpty());
    }

    static FakeHostedService::Reply answer(const QString& text)
    {
        return FakeHostedService::json(200, QJsonObject{{"transcript", text}});
    }

    Program& startProgram(const QString& soundServer = QString())
    {
        program = std::make_unique<Program>(programEnvironment(home, fake, soundServer),
                                            QStringLiteral(ONDREL_PROGRAM), loggingSwitches);
        EXPECT_TRUE(program->waitReady()) << "the program did not grab its shortcut";
        return *program;
    }

    // Without the logging switches the launch work's account request tells that the program is
    // up: it follows the grab of the shortcut.
    void startQuietProgram()
    {
        program = std::make_unique<Program>(programEnvironment(home, fake),
                                            QStringLiteral(ONDREL_PROGRAM), loginSwitches);
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto all = fake.requests();
                return std::any_of(all.cbegin(), all.cend(),
                                   [](const auto& r) { return r.action == "me"; });
            },
            15000))
            << "the program did not start its launch work";
    }

    // The test application, in front with its line field focused.
    std::unique_ptr<TargetProcess> startTarget()
    {
        auto app =
            std::make_unique<TargetProcess>(QStringLiteral(ONDREL_TARGET_APP), QStringList{});
        EXPECT_TRUE(app->waitReady());
        EXPECT_TRUE(waitUntil([&] {
            const auto front = windows.frontmostApplication();
            return front && front->processIdentifier == app->pid;
        }));
        return app;
    }

    void pressShortcut() { keyboard.tap({XK_Control_L, XK_Alt_L, XK_space}); }

    // The program started with its main window open at `qaMain` ("--qa-main" or
    // "--qa-main=SECTION") and in front; the window's id, or empty.
    QString openMainWindow(const QString& qaMain)
    {
        program = std::make_unique<Program>(programEnvironment(home, fake),
                                            QStringLiteral(ONDREL_PROGRAM),
                                            loggingSwitches + QStringList{qaMain});
        if (!program->waitReady())
            return {};
        const QString window = waitForMainWindow();
        if (!window.isEmpty())
            xdotool({"windowactivate", "--sync", window});
        return window;
    }

    // Presses the shortcut and waits until the program records.
    bool startDictation()
    {
        const qsizetype before = program->lines.count(QStringLiteral("qa phase=recording"));
        pressShortcut();
        return program->waitForLines(QStringLiteral("qa phase=recording"), before + 1);
    }

    QList<FakeHostedService::Request> dictations() const
    {
        QList<FakeHostedService::Request> found;
        for (const auto& r : fake.requests())
            if (r.action == QLatin1String("dictate"))
                found.append(r);
        return found;
    }

    // The one waiting recording, once it holds `seconds` of audio.
    QString waitForRecording(double seconds)
    {
        QString path;
        waitUntil(
            [&] {
                const QStringList waves = home.pendingWaves();
                if (waves.size() != 1)
                    return false;
                path = home.pendingFolder() + QLatin1Char('/') + waves.first();
                return QFileInfo(path).size() >= waveHeaderBytes + qint64(seconds * bytesPerSecond);
            },
            15000);
        return path;
    }

    QTemporaryDir scratch;
    QString speech;
    X11WindowSystem windows;
    XTestKeyboard keyboard;
};

// As a user runs it: the field's microphone button comes back beside the field after the paste.
TEST_F(DictationRoad, the_spoken_dictation_lands_in_the_focused_field_and_in_the_history)
{
    startQuietProgram();
    auto app = startTarget();
    app->command(QStringLiteral("copy previous words"));
    const ClipboardContent before = readClipboard();
    ASSERT_EQ(before.text, "previous words");
    ASSERT_FALSE(before.png.isEmpty());

    pressShortcut();
    ASSERT_FALSE(waitForRecording(0).isEmpty()) << "the recording did not start";
    ASSERT_TRUE(SpeechPlayback::play(speech));
    // The entry is written as the start's checks end: only then is a press a stop.
    ASSERT_TRUE(waitUntil([&] { return home.history().size() == 1; }));
    pressShortcut();

    ASSERT_TRUE(waitUntil([&] { return app->lastText("line").contains(transcript); }, 20000))
        << qPrintable(app->lastText("line"));
    EXPECT_TRUE(app->lastText("line").startsWith("Hello")) << qPrintable(app->lastText("line"));
    EXPECT_TRUE(app->lastText("line").endsWith(" world")) << qPrintable(app->lastText("line"));

    // The stored sign-in was sent with the recording, a WAV of the speech.
    const auto sent = dictations();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].authorization, "Bearer " + FakeHostedService::sessionToken('e').toUtf8());
    EXPECT_EQ(sent[0].body.value("mediaType").toString(), "audio/wav");
    const QByteArray audio =
        QByteArray::fromBase64(sent[0].body.value("audioBase64").toString().toLatin1());
    EXPECT_EQ(waveProblem(audio), "");
    EXPECT_GT(audio.size(), waveHeaderBytes + 2 * bytesPerSecond);

    EXPECT_TRUE(waitUntil([&] { return readClipboard() == before; }, 8000))
        << "the clipboard holds " << readClipboard().text.toStdString();

    // Delivered: the entry holds the text and its recording is gone.
    ASSERT_TRUE(waitUntil([&] {
        const QJsonArray history = home.history();
        return history.size() == 1 && history[0].toObject().value("text") == transcript &&
               !history[0].toObject().contains("recordingFileName");
    })) << QJsonDocument(home.history()).toJson().toStdString();
    const QJsonObject entry = home.history()[0].toObject();
    EXPECT_EQ(entry.value("source").toString(), "OndrelTarget");
    EXPECT_FALSE(entry.contains("transcriptionError"));
    EXPECT_TRUE(home.pendingWaves().isEmpty());
}

TEST_F(DictationRoad, a_refused_dictation_keeps_its_recording_with_the_error)
{
    fake.on(QStringLiteral("dictate"),
            FakeHostedService::json(500, QJsonObject{{"error", "internal_error"}}));
    startProgram();
    ASSERT_TRUE(startDictation());
    ASSERT_TRUE(SpeechPlayback::play(speech));
    pressShortcut();

    ASSERT_TRUE(waitUntil(
        [&] {
            return std::any_of(program->lines.cbegin(), program->lines.cend(),
                               [](const QString& l) { return l.startsWith("qa phase=failed: "); });
        },
        20000));
    ASSERT_EQ(dictations().size(), 1) << "the failure was not the service's";

    QJsonObject entry;
    ASSERT_TRUE(waitUntil([&] {
        const QJsonArray history = home.history();
        entry = history.isEmpty() ? QJsonObject() : history[0].toObject();
        return history.size() == 1 && entry.contains("transcriptionError");
    })) << QJsonDocument(home.history()).toJson().toStdString();
    EXPECT_FALSE(entry.value("transcriptionError").toString().isEmpty());
    EXPECT_EQ(entry.value("text").toString(), "");
    const QString file = entry.value("recordingFileName").toString();
    ASSERT_EQ(home.pendingWaves(), QStringList{file});
    const QByteArray wave = readFile(home.pendingFolder() + '/' + file);
    EXPECT_EQ(waveProblem(wave), "");
    EXPECT_GT(wave.size(), waveHeaderBytes + 2 * bytesPerSecond);
}

TEST_F(DictationRoad, a_killed_dictation_is_sent_whole_at_the_next_launch)
{
    constexpr int seconds = 3;
    startProgram();
    ASSERT_TRUE(startDictation());
    const QString path = [&] {
        SpeechPlayback::Background playing(speech);
        return waitForRecording(seconds);
    }();
    ASSERT_FALSE(path.isEmpty()) << "the recording did not reach " << seconds << " s";
    // The entry was written when the recording began.
    ASSERT_TRUE(waitUntil([&] { return home.history().size() == 1; }));
    program->kill();
    const qint64 kept = QFileInfo(path).size();
    ASSERT_GE(kept, waveHeaderBytes + seconds * bytesPerSecond);

    startProgram();
    ASSERT_TRUE(waitUntil([&] { return !dictations().isEmpty(); }, 15000))
        << "no launch retry reached the service";
    const QByteArray audio =
        QByteArray::fromBase64(dictations()[0].body.value("audioBase64").toString().toLatin1());
    EXPECT_EQ(waveProblem(audio), "");
    EXPECT_GE(audio.size(), waveHeaderBytes + seconds * bytesPerSecond);
    EXPECT_GE(audio.size(), kept & ~qint64(1)) << "audio on disk was not sent";

    // Delivered to the history: the text in, the recording gone.
    ASSERT_TRUE(waitUntil([&] {
        const QJsonArray history = home.history();
        return history.size() == 1 && history[0].toObject().value("text") == transcript &&
               !history[0].toObject().contains("recordingFileName");
    })) << QJsonDocument(home.history()).toJson().toStdString();
    EXPECT_TRUE(waitUntil([&] { return home.pendingWaves().isEmpty(); }));
    EXPECT_EQ(dictations().size(), 1);
}

TEST_F(DictationRoad, a_terminated_dictation_leaves_a_readable_recording_and_its_entry)
{
    startProgram();
    ASSERT_TRUE(startDictation());
    SpeechPlayback::Background playing(speech);
    const QString path = waitForRecording(1.5);
    ASSERT_FALSE(path.isEmpty());

    ASSERT_TRUE(program->terminate()) << "the program did not quit on SIGTERM";
    EXPECT_EQ(program->exitCode(), 0);

    const QJsonArray history = home.history();
    ASSERT_EQ(history.size(), 1) << QJsonDocument(history).toJson().toStdString();
    EXPECT_EQ(history[0].toObject().value("recordingFileName").toString(),
              QFileInfo(path).fileName());
    const QByteArray wave = readFile(path);
    EXPECT_EQ(waveProblem(wave), "");
    EXPECT_GE(wave.size(), waveHeaderBytes + qint64(1.5 * bytesPerSecond));
}

// Speech in the first moment after the press is recorded: the microphone starts with the press,
// not after the start's checks. Measured on a source that delivers 10 ms fragments; the median
// is held to its bound, the worst only reported, since other work on the machine moves it.
TEST_F(DictationRoad, the_first_captured_sample_follows_the_press)
{
    constexpr int rounds = 20;
    FineSource fine;
    ASSERT_TRUE(fine.start());
    startProgram(fine.address());
    auto app = startTarget();
    QList<qint64> delays;
    for (int round = 1; round <= rounds; ++round) {
        ASSERT_TRUE(waitUntil([&] { return home.pendingWaves().isEmpty(); }));
        const auto pressed = FineSource::Clock::now();
        pressShortcut();
        // Long enough to count as a dictation.
        const QString path = waitForRecording(0.6);
        ASSERT_FALSE(path.isEmpty()) << "round " << round << ": nothing recorded";
        // The microphone records from the press, but a press while the start still decides is
        // not a stop: under load the checks outlast the 0.6 s.
        ASSERT_TRUE(program->waitForLines(QStringLiteral("qa phase=recording"), round, 20000));
        const std::vector<qint16> samples = samplesOf(readFile(path));
        ASSERT_GT(samples.size(), 40u);
        const auto first = FineSource::fragmentOf(samples[20], fine.fragmentAt(pressed));
        ASSERT_TRUE(first) << "round " << round << ": not the source's sample " << samples[20];
        delays.append(
            std::chrono::duration_cast<std::chrono::milliseconds>(fine.fedAt(*first) - pressed)
                .count());
        pressShortcut();
        ASSERT_TRUE(program->waitForLines(QStringLiteral("qa phase=ready"), round, 20000));
    }
    QList<qint64> sorted = delays;
    std::sort(sorted.begin(), sorted.end());
    const double median = (sorted[rounds / 2 - 1] + sorted[rounds / 2]) / 2.0;
    std::printf("press to first captured sample, 10 ms fragments: median %.1f ms, worst %lld ms "
                "of %d\n",
                median, sorted.last(), rounds);
    // The sanitizer build runs the program several times slower: its pass beside other tests at a
    // load of 50 measured a median of 52.5 ms, where a microphone that waits for the checks
    // measured 105 ms in that build on an idle machine (92.5 ms in the Debug build).
#ifdef __SANITIZE_ADDRESS__
    EXPECT_LE(median, 80);
#else
    EXPECT_LE(median, 50);
#endif
}

// A kill loses little of what was said just before it: the audio waits nowhere for long on its
// way to the file, and the thread that writes it wakes no more often than that needs. One kill
// of the ten may fall on a moment the loaded machine held the sound server or the writer back;
// a longer wait on the way (blocks of 60 ms, say) puts most kills over the bound.
TEST_F(DictationRoad, a_kill_loses_at_most_30_ms_of_audio)
{
    constexpr int rounds = 10;
    FineSource fine;
    ASSERT_TRUE(fine.start());
    QList<qint64> losses;
    for (int round = 1; round <= rounds; ++round) {
        startProgram(fine.address());
        // The launch sends the previous round's recording; this round's is then the only one.
        ASSERT_TRUE(waitUntil([&] { return home.pendingWaves().isEmpty(); }, 15000));
        ASSERT_TRUE(startDictation());
        const QString path = waitForRecording(1.0);
        ASSERT_FALSE(path.isEmpty());
        if (round == 1) {
            // A measurement over a set time, not a wait for a state.
            const qint64 before = threadWakeUps(program->pid(), "dictation-audio");
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const qint64 after = threadWakeUps(program->pid(), "dictation-audio");
            std::printf("wake-ups of the recording thread: %.1f a second\n",
                        double(after - before) / 2.0);
            EXPECT_GT(after, before) << "no thread named dictation-audio";
            // One wake-up a block of 20 ms is 50 a second (bench_audio measures it in a Release
            // build). The bound leaves a loaded machine room (its lock waits count too) and
            // still fails for a thread that also wakes on a timer of its own (10 ms: 100 a
            // second), or twice a block.
            EXPECT_LE(double(after - before) / 2.0, 80.0);
        }
        // The kill falls at a different moment of the program's own rhythm each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 37 % 300));
        const auto killed = FineSource::Clock::now();
        program->kill();
        const std::vector<qint16> samples = samplesOf(readFile(path));
        ASSERT_FALSE(samples.empty());
        const auto last = FineSource::fragmentOf(samples.back(), fine.fragmentAt(killed));
        ASSERT_TRUE(last) << "not the source's sample " << samples.back();
        losses.append(std::chrono::duration_cast<std::chrono::milliseconds>(
                          killed - (fine.fedAt(*last) + fine.fragment()))
                          .count());
    }
    QStringList each;
    for (const qint64 lost : losses)
        each.append(QString::number(lost));
    QList<qint64> sorted = losses;
    std::sort(sorted.begin(), sorted.end());
    std::printf("audio lost at kill -9, 10 ms fragments: %s ms; worst %lld ms of %d\n",
                qPrintable(each.join(u' ')), sorted.last(), rounds);
    EXPECT_LE(sorted[rounds - 2], 30) << "more than one kill lost over 30 ms";
}

} // namespace

// The figures run on request only (about two minutes): --gtest_also_run_disabled_tests
// --gtest_filter='*figures*' under scripts/with-services.
namespace Figures {

struct Usage
{
    qint64 cpuTicks = 0;
    qint64 rssKiB = 0;
};

Usage usageOf(qint64 pid)
{
    Usage usage;
    usage.cpuTicks = cpuTicksOf(pid);
    for (const QByteArray& line : readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
        if (line.startsWith("VmRSS:"))
            usage.rssKiB = line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return usage;
}

// Idle cost over ten seconds, this process asleep meanwhile so that it takes no core from it.
void reportIdle(qint64 pid, const char* when)
{
    const Usage before = usageOf(pid);
    QElapsedTimer clock;
    clock.start();
    ::usleep(10'000'000);
    const Usage after = usageOf(pid);
    const double seconds = double(clock.elapsed()) / 1000;
    const double cpu =
        100.0 * double(after.cpuTicks - before.cpuTicks) / double(sysconf(_SC_CLK_TCK)) / seconds;
    std::printf("idle %s: RSS %lld KiB, CPU %.2f %% of one core over %.1f s\n", when, after.rssKiB,
                cpu, seconds);
}

double median(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? double(values[n / 2]) : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Polls with little delay: the figures are in milliseconds.
bool pollUntil(const std::function<bool()>& condition, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        ::usleep(500);
    }
    return true;
}

} // namespace Figures

TEST_F(DictationRoad, DISABLED_figures_median_of_ten)
{
    using namespace Figures;
    constexpr int rounds = 10;
    std::atomic<int> answered = 0;
    fake.respond(QStringLiteral("dictate"), [&answered](const FakeHostedService::Request&) {
        return answer(QStringLiteral("Take %1.").arg(++answered));
    });
    startProgram();
    ASSERT_TRUE(waitUntil([&] {
        const auto all = fake.requests();
        return std::any_of(all.cbegin(), all.cend(),
                           [](const auto& r) { return r.action == "me"; });
    }));
    reportIdle(program->pid(), "after launch");

    // The null sink renders only while something plays: silence keeps samples coming.
    SpeechPlayback::Background silence(SpeechPlayback::silenceFile(240, scratch.path()));
    auto app = startTarget();
    QList<qint64> toRecording;
    QList<qint64> rss;
    QList<qint64> toFirstSample;
    QList<qint64> toText;
    for (int round = 1; round <= rounds; ++round) {
        ASSERT_TRUE(waitUntil([&] { return home.pendingWaves().isEmpty(); }));
        QElapsedTimer clock;
        clock.start();
        pressShortcut();
        std::optional<qint64> recording;
        ASSERT_TRUE(pollUntil(
            [&] {
                if (!recording &&
                    program->lines.count(QStringLiteral("qa phase=recording")) >= round)
                    recording = clock.elapsed();
                const QStringList waves = home.pendingWaves();
                return waves.size() == 1 &&
                       QFileInfo(home.pendingFolder() + '/' + waves.first()).size() >
                           waveHeaderBytes;
            },
            10000))
            << "round " << round << ": no sample captured";
        toFirstSample.append(clock.elapsed());
        ASSERT_TRUE(pollUntil(
            [&] {
                if (!recording &&
                    program->lines.count(QStringLiteral("qa phase=recording")) >= round)
                    recording = clock.elapsed();
                return recording.has_value();
            },
            10000));
        toRecording.append(*recording);

        ASSERT_TRUE(SpeechPlayback::play(speech));
        const QString expected = QStringLiteral("Take %1.").arg(round);
        clock.restart();
        pressShortcut();
        ASSERT_TRUE(pollUntil([&] { return app->lastText("line").contains(expected); }, 20000))
            << "round " << round << ": " << qPrintable(app->lastText("line"));
        toText.append(clock.elapsed());
        ASSERT_TRUE(program->waitForLines(QStringLiteral("qa phase=ready"), round));
        rss.append(usageOf(program->pid()).rssKiB);
    }
    QStringList rssText;
    for (const qint64 kib : rss)
        rssText.append(QString::number(kib));
    std::printf("RSS after each round (KiB): %s\n", qPrintable(rssText.join(' ')));
    std::printf(
        "first shortcut press to the recording phase: median %.1f ms (min %lld, max %lld)\n",
        median(toRecording), *std::min_element(toRecording.begin(), toRecording.end()),
        *std::max_element(toRecording.begin(), toRecording.end()));
    std::printf("first shortcut press to first captured sample: median %.1f ms (min %lld, max "
                "%lld)\n",
                median(toFirstSample),
                *std::min_element(toFirstSample.begin(), toFirstSample.end()),
                *std::max_element(toFirstSample.begin(), toFirstSample.end()));
    std::printf("second press to text in the field (the service answers at once): median %.1f ms "
                "(min %lld, max %lld)\n",
                median(toText), *std::min_element(toText.begin(), toText.end()),
                *std::max_element(toText.begin(), toText.end()));
    RecordProperty("first_sample_ms", int(median(toFirstSample)));
    RecordProperty("text_in_field_ms", int(median(toText)));

    app->kill();
    reportIdle(program->pid(), "after ten dictations");
}

// The figure for the record: a dictation after an emoji and one after a percent sign, into
// Mousepad (a GTK editor) through the real shortcut. Runs on request, with Mousepad installed.
TEST_F(DictationRoad, DISABLED_figures_dictations_after_an_emoji_and_a_percent_sign_in_mousepad)
{
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/mousepad")))
        GTEST_SKIP() << "Mousepad is not installed";
    QFile file(scratch.filePath(QStringLiteral("note.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("great \U0001F44D").toUtf8());
    file.close();
    startProgram();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), scratch.filePath(QStringLiteral("mc")));
    QProcess editor;
    editor.setProcessEnvironment(environment);
    editor.start(QStringLiteral("/usr/bin/mousepad"), {"--disable-server", file.fileName()});
    ASSERT_TRUE(editor.waitForStarted());
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto front = windows.frontmostApplication();
            return front && front->processIdentifier == editor.processId();
        },
        20000));
    AtSpiAccessibility accessibility;
    const auto shown = [&] {
        const AccessibleRef field = accessibility.focusedElement(qint32(editor.processId()));
        return field ? field->value().value_or(QString()) : QString();
    };
    QString expected = QStringLiteral("great \U0001F44D");
    ASSERT_TRUE(waitUntil([&] { return shown() == expected; }, 10000)) << qPrintable(shown());
    // The caret to the end, once the editor takes keys.
    ASSERT_TRUE(waitUntil([&] {
        keyboard.tap({XK_Control_L, XK_End});
        const AccessibleRef field = accessibility.focusedElement(qint32(editor.processId()));
        const std::optional<TextRange> caret = field ? field->selectedTextRange() : std::nullopt;
        return caret && caret->location > 0;
    }));
    for (const char* typed : {"", " 50%"}) {
        if (*typed) {
            xdotool({"type", "--delay", "20", QString::fromLatin1(typed)});
            expected += QString::fromLatin1(typed);
            ASSERT_TRUE(waitUntil([&] { return shown() == expected; })) << qPrintable(shown());
        }
        ASSERT_TRUE(startDictation());
        ASSERT_TRUE(SpeechPlayback::play(speech));
        pressShortcut();
        expected += ' ' + transcript;
        EXPECT_TRUE(waitUntil([&] { return shown() == expected; }, 20000)) << qPrintable(shown());
        std::printf("Mousepad after [%s]: [%s]\n", *typed ? typed : "great emoji",
                    qPrintable(shown()));
    }
    editor.kill();
    editor.waitForFinished(5000);
}

// A quit must not wait for the service: the entry and its recording stay for the next launch.
TEST_F(DictationRoad, a_quit_while_the_service_has_not_answered_keeps_the_entry_and_its_recording)
{
    FakeHostedService::Reply hang = answer(transcript);
    hang.hang = true;
    fake.on(QStringLiteral("dictate"), hang);
    startProgram();
    ASSERT_TRUE(startDictation());
    ASSERT_TRUE(SpeechPlayback::play(speech));
    pressShortcut();
    ASSERT_TRUE(waitUntil([&] { return !dictations().isEmpty(); }, 15000));

    ASSERT_TRUE(program->terminate()) << "the program did not quit on SIGTERM";
    const QJsonArray history = home.history();
    ASSERT_EQ(history.size(), 1) << QJsonDocument(history).toJson().toStdString();
    const QString file = history[0].toObject().value("recordingFileName").toString();
    ASSERT_EQ(home.pendingWaves(), QStringList{file});
    EXPECT_EQ(waveProblem(readFile(home.pendingFolder() + '/' + file)), "");
}

// The developer switch types its text through the real insertion path.
TEST_F(DictationRoad, the_developer_insertion_lands_in_the_focused_field)
{
    auto app = startTarget();
    const QString text = QStringLiteral("Grüße 🎉");
    program =
        std::make_unique<Program>(programEnvironment(home, fake), QStringLiteral(ONDREL_PROGRAM),
                                  QStringList{QStringLiteral("--qa-insert-text=") + text});
    ASSERT_TRUE(program->waitForLine(QStringLiteral("qa insertion=true"), 20000));
    EXPECT_TRUE(waitUntil([&] { return app->lastText("line").contains(text); }))
        << qPrintable(app->lastText("line"));
}

// A second start is what reopening the program is: the running copy shows its window, the new
// one exits before building anything.
TEST_F(DictationRoad, a_second_start_brings_the_running_window_forward_and_exits)
{
    startQuietProgram(); // a login start: no window
    EXPECT_TRUE(mainWindows().isEmpty());
    Program second(programEnvironment(home, fake), QStringLiteral(ONDREL_PROGRAM), {});
    ASSERT_TRUE(second.waitFinished(15000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(waitUntil([] { return !mainWindows().isEmpty(); }, 10000));
}

// The home page's practice field is a target like any other: a dictation made while it has the
// focus lands there.
TEST_F(DictationRoad, a_dictation_lands_in_the_home_pages_practice_field)
{
    const QString window = openMainWindow(QStringLiteral("--qa-main"));
    ASSERT_FALSE(window.isEmpty());
    // The field fills the page below "Try it"; its middle is inside it at this window size.
    xdotool({"mousemove", "--window", window, "600", "420", "click", "1"});

    ASSERT_TRUE(startDictation());
    ASSERT_TRUE(SpeechPlayback::play(speech));
    pressShortcut();
    ASSERT_TRUE(program->waitForLine(QStringLiteral("qa phase=ready"), 20000));

    // What the field holds, read by selecting and copying it once the paste has settled.
    ASSERT_TRUE(waitUntil(
        [&] {
            xdotool({"key", "--window", window, "ctrl+a", "ctrl+c"});
            return readClipboard().text == transcript;
        },
        10000))
        << readClipboard().text.toStdString();
}

namespace {

// How many pixels differ in the part of the window right of the sidebar.
int pageChanges(const QImage& a, const QImage& b)
{
    int changed = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); y += 4)
        for (int x = 320; x < std::min(a.width(), b.width()); x += 4)
            changed += a.pixel(x, y) != b.pixel(x, y);
    return changed;
}

} // namespace

// Each section of the main view as the program shows it, and the sidebar switching pages when
// clicked.
TEST_F(DictationRoad, the_main_view_shows_each_section_and_the_sidebar_switches_pages)
{
    for (const QString section : {"home", "history", "words", "settings", "notes"}) {
        const QString window = openMainWindow(QStringLiteral("--qa-main=") + section);
        ASSERT_FALSE(window.isEmpty());
        QImage shown;
        // Painted: the page's title and text stand out from its ground.
        ASSERT_TRUE(waitUntil(
            [&] {
                shown = grabWindow(window, section);
                if (shown.isNull())
                    return false;
                QImage ground(shown.size(), shown.format());
                ground.fill(shown.pixel(shown.width() - 40, shown.height() - 40));
                return pageChanges(shown, ground) > 200;
            },
            10000));
        EXPECT_GT(shown.width(), 900);
        if (section == QLatin1String("home")) {
            AtSpiAccessibility accessibility;
            ASSERT_TRUE(clickNamed(accessibility, program->pid(), QStringLiteral("History")));
            ASSERT_TRUE(waitUntil(
                [&] {
                    return pageChanges(shown, grabWindow(window, "home-clicked-history")) > 1000;
                },
                10000));
        }
        ASSERT_TRUE(program->terminate());
        program.reset();
    }
}

// A screen reader opens each sidebar page as a click does: asked for its action (a toggle), an
// item opens its page and reads as the one checked; asked again, it stays checked.
TEST_F(DictationRoad, the_sidebars_accessible_action_opens_the_page_as_a_click_does)
{
    ASSERT_FALSE(openMainWindow(QStringLiteral("--qa-main=home")).isEmpty());
    AtSpiAccessibility accessibility;
    const qint64 pid = program->pid();
    ASSERT_TRUE(waitUntil([&] { return bool(accessibility.focusedElement(qint32(pid))); }, 10000));
    const struct
    {
        const char* item;
        const char* shownOnlyThere;
    } pages[] = {{"History", "No dictations yet"},
                 {"Settings", "Privacy"},
                 {"History", "No dictations yet"}};
    for (const auto& page : pages) {
        const QString item = QString::fromLatin1(page.item);
        ASSERT_TRUE(pressNamed(pid, {item})) << page.item;
        EXPECT_TRUE(waitUntil(
            [&] { return bool(findNamed(accessibility, pid, page.shownOnlyThere)); }, 10000))
            << page.item << " did not open";
        EXPECT_TRUE(waitUntil([&] { return shownChecked(pid, item) == true; })) << page.item;
        EXPECT_TRUE(
            waitUntil([&] { return shownChecked(pid, QStringLiteral("Dictation")) == false; }));
    }
    // The open page's own item asked again: still open, still checked.
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("History")}));
    EXPECT_TRUE(waitUntil([&] { return shownChecked(pid, QStringLiteral("History")) == true; }));
    EXPECT_TRUE(findNamed(accessibility, pid, QStringLiteral("No dictations yet")));
}

// The words page as a user has it: the voice test spoken into the microphone fills "Mistaken
// text" with what the service heard, and a proposed spelling reviewed and saved joins the
// dictionary and leaves the list.
TEST_F(DictationRoad, the_words_page_tests_a_voice_and_saves_a_reviewed_spelling)
{
    // A dictation in the history that proposes "GitHub".
    ASSERT_TRUE(home.addDictation(QStringLiteral("Push it to GitHub now.")));
    fake.on(QStringLiteral("dictate"), answer(QStringLiteral("Cubernetes")));
    const QString window = openMainWindow(QStringLiteral("--qa-main=words"));
    ASSERT_FALSE(window.isEmpty());
    AtSpiAccessibility accessibility;
    const qint64 pid = program->pid();
    ASSERT_TRUE(waitUntil([&] { return bool(accessibility.focusedElement(qint32(pid))); }, 10000))
        << "the words page holds no focus";
    ASSERT_TRUE(waitUntil(
        [&] { return bool(findNamed(accessibility, pid, "Review spellings for GitHub")); }));
    grabWindow(window, QStringLiteral("words"));

    // The voice test: the phrase is recorded, sent and heard as "Cubernetes".
    ASSERT_TRUE(clickNamed(accessibility, pid, QStringLiteral("Test voice")));
    ASSERT_TRUE(waitUntil([&] { return bool(findNamed(accessibility, pid, "Stop")); }, 10000));
    ASSERT_TRUE(SpeechPlayback::play(speech));
    grabWindow(window, QStringLiteral("words-test-recording"));
    ASSERT_TRUE(clickNamed(accessibility, pid, QStringLiteral("Stop")));
    ASSERT_TRUE(waitUntil(
        [&] {
            const AccessibleRef field =
                findNamed(accessibility, pid, QStringLiteral("Mistaken text (optional)"));
            return field && field->value() == QStringLiteral("Cubernetes");
        },
        20000));
    EXPECT_EQ(dictations().size(), 1);
    grabWindow(window, QStringLiteral("words-test-result"));

    // Review, type the spelling, save: the entry is listed and the suggestion is gone.
    ASSERT_TRUE(clickNamed(accessibility, pid, QStringLiteral("Review spellings for GitHub")));
    ASSERT_TRUE(waitUntil([&] {
        const AccessibleRef focused = accessibility.focusedElement(qint32(pid));
        return focused && focused->title() == QStringLiteral("Preferred spelling");
    }));
    xdotool({"type", "--delay", "20", "GitHub"});
    ASSERT_TRUE(waitUntil([&] {
        const AccessibleRef focused = accessibility.focusedElement(qint32(pid));
        return focused && focused->value() == QStringLiteral("GitHub");
    }));
    ASSERT_TRUE(clickNamed(accessibility, pid, QStringLiteral("Save spelling")));
    ASSERT_TRUE(
        waitUntil([&] { return bool(findNamed(accessibility, pid, "Edit GitHub")); }, 10000));
    EXPECT_FALSE(findNamed(accessibility, pid, "Review spellings for GitHub"));
    grabWindow(window, QStringLiteral("words-saved"));
}
