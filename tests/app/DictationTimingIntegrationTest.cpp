// Timing along the dictation road with the real program: how soon the microphone follows the
// press, how little audio a kill loses, and the figures of ten dictations in a row.
#include "DictationRoad.h"

#include <random>

namespace {

class DictationTiming : public DictationRoad
{};

// Speech in the first moment after the press is recorded: the microphone starts with the press,
// not after the start's checks. Measured on a source that delivers 10 ms fragments; the median
// is held to its bound, the worst only reported, since other work on the machine moves it.
TEST_F(DictationTiming, the_first_captured_sample_follows_the_press)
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

// The last sample in a recording file, as a kill at this moment would leave it.
std::optional<qint16> lastSampleIn(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < waveHeaderBytes + 2)
        return std::nullopt;
    const qint64 size = file.size();
    file.seek(size - (size - waveHeaderBytes) % 2 - 2);
    const QByteArray bytes = file.read(2);
    if (bytes.size() != 2)
        return std::nullopt;
    return qFromLittleEndian<qint16>(bytes.constData());
}

// A kill loses little of what was said just before it: the audio waits nowhere for long on its
// way to the file, and the thread that writes it wakes no more often than that needs.
//
// The audio reaches the file a block at a time, so what a kill loses depends on where in a block
// it falls: the kills, and looks at the file between them (what a kill at that moment would
// leave), fall after pauses of random length, at phases no block rhythm predicts. With blocks of
// 20 ms a moment loses -10 to +10 ms (the source hands over each 10 ms fragment whole) plus the
// way to the file: three in four of the 210 moments lost at most 5.0-7.6 ms at a load of 5-20,
// 5.3-10.9 ms beside two busy loops a core (load up to 53). A block of 40 ms spreads the losses to
// +30 ms, and three in four then lost up to 18.9-28.0 ms, a block of 50 ms 24.8-31.8 ms, quiet or
// busy. The ten kills alone, no more than three over 30 ms, caught none of ten runs with blocks of
// 40 ms and two of ten with blocks of 50 ms.
// A few kills may fall on a moment a loaded machine held the sound server or the writer back:
// beside builds at a load of 50, up to two of ten lost 40-95 ms.
TEST_F(DictationTiming, a_kill_loses_at_most_30_ms_of_audio)
{
    constexpr int rounds = 10;
    constexpr int looksPerRound = 20;
    constexpr int lateKillsAllowed = 3;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(1000, 29000); // microseconds
    const auto pauseAtRandom = [&] {
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    };
    FineSource fine;
    ASSERT_TRUE(fine.start());
    // In microseconds.
    const auto lossAt = [&](FineSource::Clock::time_point when,
                            qint16 sample) -> std::optional<qint64> {
        const auto last = FineSource::fragmentOf(sample, fine.fragmentAt(when));
        if (!last)
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   when - (fine.fedAt(*last) + fine.fragment()))
            .count();
    };
    QList<qint64> kills;
    QList<qint64> moments; // the kills and the looks
    for (int round = 1; round <= rounds; ++round) {
        startProgram(fine.address());
        ASSERT_TRUE(startDictation());
        // Under way: the writer is in its rhythm once the start's checks have let it write.
        const QString path = waitForRecording(0.5);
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
        for (int look = 0; look < looksPerRound; ++look) {
            pauseAtRandom();
            const auto when = FineSource::Clock::now();
            const std::optional<qint16> sample = lastSampleIn(path);
            ASSERT_TRUE(sample);
            const std::optional<qint64> lost = lossAt(when, *sample);
            ASSERT_TRUE(lost) << "not the source's sample " << *sample;
            moments.append(*lost);
        }
        pauseAtRandom();
        const auto killed = FineSource::Clock::now();
        program->kill();
        const std::optional<qint16> last = lastSampleIn(path);
        // Measured: the next start finds nothing to send, and its own recording alone.
        QFile::remove(path);
        ASSERT_TRUE(last);
        const std::optional<qint64> lost = lossAt(killed, *last);
        ASSERT_TRUE(lost) << "not the source's sample " << *last;
        kills.append(*lost);
        moments.append(*lost);
    }
    const auto milliseconds = [](qint64 microseconds) { return double(microseconds) / 1000; };
    QStringList each;
    for (const qint64 lost : kills)
        each.append(QString::number(milliseconds(lost), 'f', 1));
    std::sort(kills.begin(), kills.end());
    std::sort(moments.begin(), moments.end());
    const auto quantile = [&](double q) {
        return milliseconds(moments[qsizetype(q * double(moments.size() - 1))]);
    };
    std::printf("audio lost at kill -9, 10 ms fragments: %s ms; worst %.1f ms of %d\n",
                qPrintable(each.join(u' ')), milliseconds(kills.last()), rounds);
    std::printf("audio lost at %lld moments: median %.1f ms, three in four within %.1f ms, worst "
                "%.1f ms\n",
                qint64(moments.size()), quantile(0.5), quantile(0.75), quantile(1.0));
    EXPECT_LE(quantile(0.75), 15.0) << "the audio waits for longer blocks on its way to the file";
    EXPECT_LE(milliseconds(kills[rounds - 1 - lateKillsAllowed]), 30.0)
        << "more than " << lateKillsAllowed << " kills lost over 30 ms";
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

namespace {

TEST_F(DictationTiming, DISABLED_figures_median_of_ten)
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

} // namespace
