// The release program as a user runs it, through its own local service (its engine stood in for
// on loopback): its memory after a day's use with the window closed, how soon after the
// shortcut's key event its recording begins, and the processor time a recording takes. Run under
// scripts/with-services; it prints its figures (min / median / p90 / max) and fails when a figure
// is past its goal.
#include "AccessibleClicks.h"
#include "FineSource.h"
#include "LocalServiceBrowser.h"
#include "ProgramDesktop.h"
#include "ProgramProcess.h"
#include "ReferenceRecorder.h"
#include "audio/OutsideSpeechService.h"
#include "desktop/TargetProcess.h"
#include "desktop/XTestKeyboard.h"
#include "platform/AtSpiAccessibility.h"
#include "platform/X11WindowSystem.h"
#include "service/ConnectionStore.h"
#include "service/LocalServiceEndpoint.h"
#include "support/FakeOutsideService.h"
#include "support/SpeechPlayback.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

namespace {

constexpr int dictations = 20;
constexpr int windowCycles = 5;
constexpr int sampleRounds = 30;
constexpr int cpuRounds = 8;
constexpr double memoryGoalMB = 40;
constexpr double firstSampleGoalMs = 10;
constexpr int killRounds = 20;
constexpr double killLossGoalMs = 30;

// The 90th percentile, by nearest rank.
double p90(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values[qsizetype(std::ceil(0.9 * double(values.size()))) - 1];
}

// min / median / p90 (nearest rank) / max of the figures, in one line.
QString spread(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return QStringLiteral("min %1 / median %2 / p90 %3 / max %4")
        .arg(values.first(), 0, 'f', 1)
        .arg(median, 0, 'f', 1)
        .arg(p90(values), 0, 'f', 1)
        .arg(values.last(), 0, 'f', 1);
}

// A field of /proc/PID/smaps_rollup in MB.
double rollupMB(qint64 pid, const QByteArray& field)
{
    QFile file(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toDouble() / 1024;
    return 0;
}

// The memory that is the program's alone: the pages it wrote that no other process shares
// (its heap, stacks and its copies of the libraries' data), in memory or swapped out. PSS also
// charges it a share of every library page it maps, a share that grows and shrinks as other
// processes map the same libraries.
double ownMB(qint64 pid)
{
    return rollupMB(pid, "Private_Dirty") + rollupMB(pid, "Swap");
}

QString memoryOf(qint64 pid)
{
    return QStringLiteral("own %1 MB (PSS %2, RSS %3, private clean %4, anonymous %5)")
        .arg(ownMB(pid), 0, 'f', 1)
        .arg(rollupMB(pid, "Pss"), 0, 'f', 1)
        .arg(rollupMB(pid, "Rss"), 0, 'f', 1)
        .arg(rollupMB(pid, "Private_Clean"), 0, 'f', 1)
        .arg(rollupMB(pid, "Anonymous"), 0, 'f', 1);
}

// The processor time of all the threads of a process so far.
std::chrono::nanoseconds processorTime(qint64 pid)
{
    std::chrono::nanoseconds total{0};
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks + u'/' + task + QStringLiteral("/schedstat"));
        if (file.open(QIODevice::ReadOnly))
            total += std::chrono::nanoseconds(file.readAll().split(' ').value(0).toLongLong());
    }
    return total;
}

QString load()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(' ', 0, 2)
                                          : QString();
}

// A measurement over a settled moment, not a wait for a state.
void settle(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class ProgramBench : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::require("DISPLAY");
        TestEnvironment::require("PULSE_SERVER");
        TestEnvironment::require("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(keyboard.isOpen());
        for (const char* folder : {"run", "config", "data", "cache"})
            ASSERT_TRUE(QDir().mkpath(home.filePath(folder)));
        QFile::setPermissions(home.filePath("run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ASSERT_NO_THROW(
            connections.save(QStringLiteral("gsk_bench"), OutsideSpeechService::keyItem));
        engine.on("transcriptions", FakeOutsideService::transcript(QStringLiteral("Take.")));
        engine.on("completions", FakeOutsideService::json(500, {}));

        // The engine chosen and the sign-in approved in the browser, as a user does.
        startProgram();
        ASSERT_TRUE(waitUntil(
            [&] { return LocalServiceEndpoint::read(announcement()).has_value(); }, 15000))
            << "the program did not start its service";
        program->terminate();
        program.reset();
        const auto session = chooseEngineAndSignIn(announcement(), engine.baseUrl());
        ASSERT_TRUE(session);
        ASSERT_NO_THROW(connections.save(*session, QStringLiteral("session")));
    }

    void TearDown() override
    {
        if (HasFailure() && program)
            std::fprintf(stderr, "program output:\n%s\n", qPrintable(program->lines.join('\n')));
        program.reset();
        if (const auto service = LocalServiceEndpoint::read(announcement()))
            ::kill(pid_t(service->processId), SIGTERM);
        connections.remove(OutsideSpeechService::keyItem);
        connections.remove(QStringLiteral("session"));
    }

    QString announcement() const
    {
        return home.filePath("run/Kelvane/") + LocalServiceEndpoint::fileName;
    }
    QString pendingFolder() const { return home.filePath("data/Kelvane/Pending Dictations"); }
    QStringList waves() const { return QDir(pendingFolder()).entryList({"*.wav"}, QDir::Files); }
    // The size of the one recording being made; 0 while there is none.
    qint64 recordedBytes() const
    {
        const QStringList found = waves();
        return found.size() == 1 ? QFileInfo(pendingFolder() + '/' + found.first()).size() : 0;
    }

    QProcessEnvironment environment(const QString& soundServer = {}) const
    {
        QProcessEnvironment env =
            inOwnFolders(QProcessEnvironment::systemEnvironment(), home.path());
        env.remove("ONDREL_SERVICE_BASE_URL");
        if (!soundServer.isEmpty())
            env.insert("PULSE_SERVER", soundServer);
        return env;
    }

    void startProgram(const QString& soundServer = {})
    {
        program =
            std::make_unique<Program>(environment(soundServer), QStringLiteral(ONDREL_PROGRAM),
                                      QStringList{"--qa-state-log", "--qa-hotkey-log"});
        ASSERT_TRUE(program->waitReady()) << "the program did not grab its shortcut";
    }

    // The delays from the shortcut's key event to the first sample of the recording file: to
    // when the source was fed it, and to when it reached a recorder that listens all along.
    struct FirstSamples
    {
        QList<double> fed;
        QList<double> reached;
    };

    // Presses the shortcut for a dictation, round after round, on the program started on the
    // source.
    void firstSampleDelays(FineSource& fine, FirstSamples& delays)
    {
        ReferenceRecorder reference(fine);
        ASSERT_TRUE(reference.start()) << "the reference recorder did not start";
        startProgram(fine.address());
        auto app = startTarget();
        const auto since = [](FineSource::Clock::time_point from,
                              FineSource::Clock::time_point to) {
            return double(
                       std::chrono::duration_cast<std::chrono::microseconds>(to - from).count()) /
                   1000;
        };
        for (int round = 1; round <= sampleRounds; ++round) {
            ASSERT_TRUE(waitUntil([&] { return waves().isEmpty(); }));
            const auto pressed = pressShortcutAt();
            ASSERT_TRUE(waitUntil([&] { return recordedBytes() >= 44 + 20000; }, 15000))
                << "round " << round << ": nothing recorded";
            const QString path = pendingFolder() + '/' + waves().value(0);
            ASSERT_TRUE(program->waitForLines(QStringLiteral("qa phase=recording"), round, 20000));
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QByteArray wave = file.readAll();
            // Inside the first fragment.
            const qint64 at = 44 + 2 * std::min<qint64>(20, fine.fragment().count() * 16 / 4000);
            const qint16 sample = qFromLittleEndian<qint16>(wave.constData() + at);
            const auto first = FineSource::fragmentOf(sample, fine.fragmentAt(pressed));
            ASSERT_TRUE(first) << "round " << round << ": not the source's sample " << sample;
            delays.fed.append(since(pressed, fine.fedAt(*first)));
            const auto reached = reference.arrivedAt(*first);
            ASSERT_TRUE(reached) << "round " << round << ": the reference missed fragment "
                                 << *first;
            delays.reached.append(since(pressed, *reached));
            pressShortcut();
            ASSERT_TRUE(program->waitForLines(QStringLiteral("qa phase=ready"), round, 20000));
        }
    }

    std::unique_ptr<TargetProcess> startTarget()
    {
        auto app = std::make_unique<TargetProcess>(
            QStringLiteral("/usr/bin/python3"),
            QStringList{QStringLiteral(ONDREL_SOURCE_DIR "/tests/desktop/gtk_target.py")});
        EXPECT_TRUE(app->waitReady());
        EXPECT_TRUE(app->command(QStringLiteral("text entry ")));
        EXPECT_TRUE(app->command(QStringLiteral("focus entry")));
        EXPECT_TRUE(waitUntil([&] {
            const auto front = windows.frontmostApplication();
            return front && front->processIdentifier == app->pid;
        }));
        return app;
    }

    void pressShortcut() { keyboard.tap({XK_Control_L, XK_Alt_L, XK_space}); }
    // Presses the shortcut; when its own key event was sent, its modifiers already down.
    FineSource::Clock::time_point pressShortcutAt()
    {
        keyboard.down(XK_Control_L);
        keyboard.down(XK_Alt_L);
        const auto sent = FineSource::Clock::now();
        keyboard.down(XK_space);
        keyboard.up(XK_space);
        keyboard.up(XK_Alt_L);
        keyboard.up(XK_Control_L);
        return sent;
    }

    // Without its logging switches the program tells no phase: a press that came while it still
    // pasted the last text is made again once it has had time to begin a file.
    bool startRecording()
    {
        for (int press = 0; press < 10; ++press) {
            pressShortcut();
            if (waitUntil([&] { return !waves().isEmpty(); }, 2000))
                return waitUntil([&] { return recordedBytes() > 44 + 3200; }, 20000);
        }
        return false;
    }

    QTemporaryDir home;
    QTemporaryDir scratch;
    FakeOutsideService engine{FakeOutsideService::Scheme::http};
    ConnectionStore connections;
    X11WindowSystem windows;
    XTestKeyboard keyboard;
    std::unique_ptr<Program> program;
};

} // namespace

// Twenty spoken dictations, then each page of the window opened once and the window closed, a
// few times over: the memory the program keeps with its window closed.
TEST_F(ProgramBench, memory_after_a_days_use_with_the_window_closed)
{
    // As launched at login: no window, and a second start brings the window forward (a program
    // with the logging switches stands alone), so the waits read its files instead.
    program = std::make_unique<Program>(environment(), QStringLiteral(ONDREL_PROGRAM),
                                        QStringList{"--autostart"});
    ASSERT_TRUE(
        waitUntil([&] { return LocalServiceEndpoint::read(announcement()).has_value(); }, 15000));
    settle(3000);
    std::printf("load %s; after launch: %s\n", qPrintable(load()),
                qPrintable(memoryOf(program->pid())));

    auto app = startTarget();
    const QString speech =
        SpeechPlayback::speechFile(QStringLiteral("Meet me at noon."), scratch.path());
    ASSERT_FALSE(speech.isEmpty());
    for (int round = 1; round <= dictations; ++round) {
        ASSERT_TRUE(startRecording()) << "round " << round << ": not recording";
        ASSERT_TRUE(SpeechPlayback::play(speech));
        pressShortcut();
        ASSERT_TRUE(waitUntil(
            [&] { return app->lastText("entry").count(QStringLiteral("Take")) >= round; }, 30000))
            << "round " << round << ": " << qPrintable(app->lastText("entry"));
        ASSERT_TRUE(waitUntil([&] { return waves().isEmpty(); }, 20000));
    }
    app.reset();
    settle(3000);
    std::printf("load %s; after %d dictations: %s\n", qPrintable(load()), dictations,
                qPrintable(memoryOf(program->pid())));

    AtSpiAccessibility accessibility;
    QList<double> closedOwn;
    QList<double> closedPss;
    for (int cycle = 1; cycle <= windowCycles; ++cycle) {
        // A second start brings the running program's window forward.
        Program second(environment(), QStringLiteral(ONDREL_PROGRAM), {});
        ASSERT_TRUE(second.waitFinished(15000)) << qPrintable(second.lines.join('\n'));
        const QString window = waitForMainWindow();
        ASSERT_FALSE(window.isEmpty()) << "cycle " << cycle << ": no window";
        xdotool({"windowactivate", "--sync", window});
        for (const QString page : {"History", "Words", "Settings", "Meetings", "Dictation"}) {
            ASSERT_TRUE(clickNamed(accessibility, program->pid(), page)) << qPrintable(page);
            settle(800);
        }
        xdotool({"windowactivate", "--sync", window});
        keyboard.tap({XK_Alt_L, XK_F4});
        ASSERT_TRUE(waitUntil([] { return mainWindows().isEmpty(); }, 10000))
            << "cycle " << cycle << ": the window stayed";
        settle(3000);
        closedOwn.append(ownMB(program->pid()));
        closedPss.append(rollupMB(program->pid(), "Pss"));
        std::printf("load %s; window closed, cycle %d: %s\n", qPrintable(load()), cycle,
                    qPrintable(memoryOf(program->pid())));
        // Nothing to read is no figure: the program has gone.
        ASSERT_GT(closedOwn.last(), 0) << "cycle " << cycle << ": no memory to read";
        EXPECT_LE(closedOwn.last(), memoryGoalMB) << "cycle " << cycle;
    }
    std::printf("own with the window closed (MB): %s\n", qPrintable(spread(closedOwn)));
    std::printf("PSS with the window closed (MB): %s\n", qPrintable(spread(closedPss)));
}

// The shortcut's key event to the first sample in the recording file, on a source whose samples
// name the moment they were fed; the same sample placed also by when it reached a recorder of
// 2 ms fragments that listens all along, as the sound server handed it out. A source of 10 ms
// fragments, as the road test has, adds up to 10 ms of its own: the first fragment fed after
// capture began. One of 1 ms fragments leaves the program's share, and holds the goal. (A source
// that falls behind on a busy machine hands over a fragment late, so a sample may date from just
// before the press.)
TEST_F(ProgramBench, press_to_first_captured_sample)
{
    const auto report = [](const char* source, const FirstSamples& delays) {
        std::printf("load %s; press to first captured sample (ms), %s, %d rounds:\n"
                    "  as fed:                    %s\n"
                    "  as a 2 ms recorder had it: %s\n",
                    qPrintable(load()), source, sampleRounds, qPrintable(spread(delays.fed)),
                    qPrintable(spread(delays.reached)));
    };
    FirstSamples coarse;
    {
        FineSource fine;
        ASSERT_TRUE(fine.start());
        firstSampleDelays(fine, coarse);
    }
    ASSERT_FALSE(HasFatalFailure());
    report("10 ms fragments", coarse);
    program.reset();
    FirstSamples fine;
    {
        FineSource source(16);
        ASSERT_TRUE(source.start());
        firstSampleDelays(source, fine);
    }
    ASSERT_FALSE(HasFatalFailure());
    report("1 ms fragments", fine);
    EXPECT_LE(p90(fine.fed), firstSampleGoalMs);
}

// The processor time the program takes while a dictation records from a source of 10 ms
// fragments, as a share of one core: what the microphone's stream and the writer cost.
TEST_F(ProgramBench, processor_while_a_dictation_records)
{
    FineSource fine;
    ASSERT_TRUE(fine.start());
    startProgram(fine.address());
    auto app = startTarget();
    QList<double> shares;
    for (int round = 1; round <= cpuRounds; ++round) {
        ASSERT_TRUE(waitUntil([&] { return waves().isEmpty(); }));
        pressShortcut();
        ASSERT_TRUE(program->waitForLines(QStringLiteral("qa phase=recording"), round, 20000));
        // Past the start's own work.
        settle(500);
        const auto cpuBefore = processorTime(program->pid());
        const auto before = std::chrono::steady_clock::now();
        settle(3000);
        const auto cpu = processorTime(program->pid()) - cpuBefore;
        const auto wall = std::chrono::steady_clock::now() - before;
        shares.append(100.0 * double(cpu.count()) /
                      double(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count()));
        pressShortcut();
        ASSERT_TRUE(program->waitForLines(QStringLiteral("qa phase=ready"), round, 20000));
    }
    std::printf("load %s; processor while recording (%% of a core), %d rounds of 3 s: %s\n",
                qPrintable(load()), cpuRounds, qPrintable(spread(shares)));
}

// What a kill -9 loses of what was said just before it, every round of the release program held
// to the goal (the suite's test lets one round of ten that a loaded machine held back pass).
TEST_F(ProgramBench, audio_lost_at_a_kill)
{
    FineSource fine;
    ASSERT_TRUE(fine.start());
    QList<double> losses;
    // The wait for the recording returns as a block lands: a pause of a fixed length after it
    // would kill at the same phase of the block each run, and a longer block would go unseen.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(0, 299'999); // microseconds
    for (int round = 1; round <= killRounds; ++round) {
        startProgram(fine.address());
        // The launch sends the last round's recording; this round's is then the only one.
        ASSERT_TRUE(waitUntil([&] { return waves().isEmpty(); }, 15000));
        ASSERT_TRUE(startRecording()) << "round " << round;
        ASSERT_TRUE(waitUntil([&] { return recordedBytes() >= 44 + 32000; }, 15000))
            << "round " << round << ": nothing recorded";
        const QString path = pendingFolder() + '/' + waves().value(0);
        // The kill falls at a moment no rhythm of the program's predicts.
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        const auto killed = FineSource::Clock::now();
        program->kill();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray wave = file.readAll();
        ASSERT_GT(wave.size(), 46);
        const qint16 sample = qFromLittleEndian<qint16>(wave.constData() + wave.size() - 2);
        const auto last = FineSource::fragmentOf(sample, fine.fragmentAt(killed));
        ASSERT_TRUE(last) << "round " << round << ": not the source's sample " << sample;
        losses.append(double(std::chrono::duration_cast<std::chrono::microseconds>(
                                 killed - (fine.fedAt(*last) + fine.fragment()))
                                 .count()) /
                      1000);
        program.reset();
    }
    std::printf("load %s; audio lost at kill -9 (ms), 10 ms fragments, %d rounds: %s\n",
                qPrintable(load()), killRounds, qPrintable(spread(losses)));
    EXPECT_LE(*std::max_element(losses.begin(), losses.end()), killLossGoalMs);
}
