#include "platform/LibavPulsePlayback.h"
#include "platform/PulseAudio.h"

#include "support/PlaybackFixture.h"
#include "support/PrivateSoundServer.h"
#include "support/SpeechPlayback.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>

using namespace PlaybackAnalysis;

namespace {

constexpr int rate = PlaybackFixture::rate;
constexpr long ms20 = rate / 50;

class PlaybackIntegration : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        s_fixture = new std::optional<PlaybackFixture>(PlaybackFixture::make(s_dir->path()));
    }
    static void TearDownTestSuite()
    {
        delete s_fixture;
        delete s_dir;
    }

    void SetUp() override
    {
        ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
        ASSERT_TRUE(s_fixture->has_value());
        ASSERT_TRUE(pulse.waitUntilReady());
        // Silence keeps the null sink rendering, so the monitor's samples run with the clock
        // and a pause shows as digital silence.
        silence = std::make_unique<SpeechPlayback::Background>(
            SpeechPlayback::silenceFile(120, s_dir->path()));
        backend = LibavPulsePlayback::open(fixture().path, pulse);
        ASSERT_NE(backend, nullptr);
    }

    static const PlaybackFixture& fixture() { return **s_fixture; }
    static long at(double seconds) { return std::lround(seconds * rate); }

    // Waits until the recording has `seconds` more audio than now.
    static bool recordFor(const MonitorRecording& recording, double seconds)
    {
        const size_t target = recording.size() + size_t(at(seconds));
        return waitUntil([&] { return recording.size() >= target; });
    }

    bool playToTheEnd()
    {
        QSignalSpy finished(backend.get(), &PlaybackBackend::finished);
        if (!backend->play())
            return false;
        return waitUntil([&] { return finished.count() == 1; },
                         int(backend->duration() * 1000) + 5000);
    }

    static inline QTemporaryDir* s_dir = nullptr;
    static inline std::optional<PlaybackFixture>* s_fixture = nullptr;
    PulseAudio pulse;
    std::unique_ptr<SpeechPlayback::Background> silence;
    std::unique_ptr<LibavPulsePlayback> backend;
};

TEST_F(PlaybackIntegration, PlaysTheFileAsDecodedToItsEnd)
{
    EXPECT_NEAR(backend->duration(), double(fixture().decoded.size()) / rate, 0.05);
    MonitorRecording recording(pulse);
    ASSERT_TRUE(recordFor(recording, 0.2));
    ASSERT_TRUE(playToTheEnd());
    EXPECT_FALSE(backend->isPlaying());
    EXPECT_DOUBLE_EQ(backend->currentTime(), backend->duration());
    ASSERT_TRUE(recordFor(recording, 0.3));

    const std::vector<float> heard = recording.samples();
    const auto start = firstSound(heard, 0);
    ASSERT_TRUE(start);
    const auto onsets = toneOnsets(heard, *start);
    const auto expected = toneOnsets(fixture().decoded);
    ASSERT_EQ(expected.size(), fixture().bursts.size());
    ASSERT_EQ(onsets.size(), expected.size());
    for (size_t i = 0; i < onsets.size(); ++i) {
        EXPECT_NEAR(double(onsets[i] - onsets[0]), double(expected[i] - expected[0]), 16) << i;
    }
    // Every quarter second is where it belongs in the decoded file: nothing lost or added.
    const long offset =
        long(*start) - locate(heard, *start, size_t(at(0.25)), fixture().decoded,
                              long(expected[0]) - (long(onsets[0]) - long(*start)), at(0.05));
    // To a fraction of a sample: a lost or added sample moves every later stretch by a whole
    // one. PipeWire, which resamples on the way (its graph runs at 48 kHz), may start a stream
    // a sample apart from where its first stretch alone would put it.
    const long length = long(fixture().decoded.size());
    std::vector<double> shifts;
    for (long position = at(0.1); position + at(0.25) < length; position += at(0.5)) {
        const double found = locateFinely(heard, size_t(position + offset), size_t(at(0.25)),
                                          fixture().decoded, position, at(0.1));
        ASSERT_GE(found, 0) << "at " << double(position) / rate << " s";
        shifts.push_back(found - double(position));
    }
    const auto [least, most] = std::minmax_element(shifts.begin(), shifts.end());
    EXPECT_LT(*most - *least, 0.5) << "from " << *least << " to " << *most << " samples";
    const bool resamplingServer =
        qEnvironmentVariable("ONDREL_SOUND_SERVER") == QLatin1String("pipewire");
    EXPECT_LT(std::abs(*least), resamplingServer ? 1.5 : 0.5) << "the start and the rest are apart";
}

TEST_F(PlaybackIntegration, DoubleSpeedTakesHalfTheTimeAndKeepsThePitch)
{
    MonitorRecording recording(pulse);
    backend->setRate(2.0);
    ASSERT_TRUE(playToTheEnd());
    ASSERT_TRUE(recordFor(recording, 0.3));

    const std::vector<float> heard = recording.samples();
    const auto onsets = toneOnsets(heard, 0, size_t(at(0.5)));
    const auto expected = toneOnsets(fixture().decoded);
    ASSERT_EQ(onsets.size(), expected.size());
    const double span = double(onsets.back() - onsets.front());
    const double fileSpan = double(expected.back() - expected.front());
    EXPECT_NEAR(span / fileSpan, 0.5, 0.5 * 0.03);
    for (const size_t onset : onsets) {
        // The burst lasts 100 ms at this speed: its middle is measured.
        EXPECT_NEAR(frequency(heard, onset + size_t(at(0.02)), onset + size_t(at(0.08))),
                    PlaybackFixture::toneHz, PlaybackFixture::toneHz * 0.02);
    }
}

TEST_F(PlaybackIntegration, TheSpeedChangesWhilePlayingWithoutAJump)
{
    MonitorRecording recording(pulse);
    ASSERT_TRUE(recordFor(recording, 0.2));
    ASSERT_TRUE(backend->play());
    ASSERT_TRUE(waitUntil([&] { return backend->currentTime() > 0.4; }));
    // Each reading is taken somewhere between `asked` and `answered`: a busy machine may stop
    // this thread on either side of it.
    struct Reading
    {
        double time;
        MonitorRecording::Clock::time_point asked;
        MonitorRecording::Clock::time_point answered;
    };
    std::vector<Reading> readings;
    // 1 to 2 swaps the filter, 2 to 1.5 tells atempo, 1.5 to 2 again.
    for (const double speed : {2.0, 1.5, 2.0}) {
        backend->setRate(speed);
        const double from = backend->currentTime();
        ASSERT_TRUE(waitUntil([&] {
            const auto asked = MonitorRecording::Clock::now();
            const double time = backend->currentTime();
            readings.push_back({time, asked, MonitorRecording::Clock::now()});
            return time > from + 0.6;
        }));
    }
    // Between two readings the time moves on by at most what 2x plays in the longest wall time
    // that can lie between them: a reading may come late, but only a jump moves it further or back.
    for (size_t i = 1; i < readings.size(); ++i) {
        const double step = readings[i].time - readings[i - 1].time;
        const double played =
            2.0 *
            std::chrono::duration<double>(readings[i].answered - readings[i - 1].asked).count();
        EXPECT_GT(step, -0.1) << "a jump back at " << readings[i].time;
        EXPECT_LT(step, played + 0.1) << "a jump at " << readings[i].time;
    }
    ASSERT_TRUE(waitUntil([&] { return !backend->isPlaying(); }, 8000));
    ASSERT_TRUE(recordFor(recording, 0.2));

    // The bursts that played at 2x are half as far apart as in the file.
    const std::vector<float> heard = recording.samples();
    const auto onsets = toneOnsets(heard, 0, size_t(at(0.5)));
    const auto expected = toneOnsets(fixture().decoded);
    ASSERT_EQ(onsets.size(), expected.size());
    const double lastSpan = double(onsets.back() - onsets[onsets.size() - 2]);
    const double fileSpan = double(expected.back() - expected[expected.size() - 2]);
    EXPECT_NEAR(lastSpan / fileSpan, 0.5, 0.5 * 0.03);
    EXPECT_NEAR(
        frequency(heard, onsets.back() + size_t(at(0.02)), onsets.back() + size_t(at(0.08))),
        PlaybackFixture::toneHz, PlaybackFixture::toneHz * 0.02);
}

// A backend runs one thread of its own, the decoder's. A filter that started a thread per core
// each time it was built held up the change of speed on a busy machine until the sound ran dry.
TEST_F(PlaybackIntegration, RunsOneThreadOfItsOwnThroughSpeedChangesAndSeeks)
{
    const auto threads = [] {
        return QDir(QStringLiteral("/proc/self/task"))
            .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
            .size();
    };
    const qsizetype before = threads();
    const auto other = LibavPulsePlayback::open(fixture().path, pulse);
    ASSERT_NE(other, nullptr);
    EXPECT_LE(threads(), before + 1) << "opened";
    ASSERT_TRUE(other->play());
    for (const double speed : {2.0, 1.5, 1.0}) {
        other->setRate(speed);
        const double from = other->currentTime();
        ASSERT_TRUE(waitUntil([&] { return other->currentTime() > from + 0.3; }));
        EXPECT_LE(threads(), before + 1) << "at " << speed << "x";
    }
    other->setCurrentTime(3.0);
    ASSERT_TRUE(waitUntil([&] { return other->currentTime() > 3.2; }));
    EXPECT_LE(threads(), before + 1) << "after a seek";
}

TEST_F(PlaybackIntegration, ASeekLandsOnTheSampleItNames)
{
    MonitorRecording recording(pulse);
    ASSERT_TRUE(backend->play());
    ASSERT_TRUE(waitUntil([&] { return backend->currentTime() > 0.5; }));
    backend->pause();
    const double burst = fixture().bursts[1];
    backend->setCurrentTime(burst);
    EXPECT_DOUBLE_EQ(backend->currentTime(), burst);
    ASSERT_TRUE(recordFor(recording, 0.3));
    const size_t mark = recording.size();
    ASSERT_TRUE(backend->play());
    ASSERT_TRUE(waitUntil([&] { return backend->currentTime() > burst + 0.7; }));
    backend->pause();
    ASSERT_TRUE(recordFor(recording, 0.2));

    const std::vector<float> heard = recording.samples();
    const auto start = firstSound(heard, mark);
    ASSERT_TRUE(start);
    // The first thing heard is the burst's first sample, and then the file from there.
    const long landed =
        locate(heard, *start, size_t(at(0.4)), fixture().decoded, at(burst), at(0.5));
    EXPECT_NEAR(double(landed), double(at(burst)), double(ms20));
    const auto onsets = toneOnsets(heard, mark);
    ASSERT_FALSE(onsets.empty());
    // Two estimates of one moment: the tone's onset may come a few samples before the first
    // sample over the threshold (unsigned, that difference wrapped round).
    EXPECT_NEAR(double(onsets.front()), double(*start), double(ms20));
}

TEST_F(PlaybackIntegration, PauseAndResumeLoseNothing)
{
    MonitorRecording recording(pulse);
    ASSERT_TRUE(backend->play());
    ASSERT_TRUE(waitUntil([&] { return backend->currentTime() > 2.3; }));
    backend->pause();
    EXPECT_FALSE(backend->isPlaying());
    // The server stops a little after it is asked; from then on the time holds still.
    ASSERT_TRUE(waitUntil([&] { return backend->pauseSettled(); }));
    const double pausedAt = backend->currentTime();
    ASSERT_TRUE(recordFor(recording, 0.4));
    EXPECT_DOUBLE_EQ(backend->currentTime(), pausedAt);
    ASSERT_TRUE(backend->play());
    ASSERT_TRUE(waitUntil([&] { return backend->currentTime() > pausedAt + 1.0; }));
    backend->pause();
    ASSERT_TRUE(recordFor(recording, 0.2));

    const std::vector<float> heard = recording.samples();
    const auto start = firstSound(heard, 0);
    ASSERT_TRUE(start);
    const auto gaps = silences(heard, *start, size_t(at(0.15)));
    ASSERT_GE(gaps.size(), 2u); // the pause, then the silence after the last pause
    const auto [gapStart, gapEnd] = gaps.front();
    const long piece = at(0.25);
    const long before = locate(heard, gapStart - size_t(piece), size_t(piece), fixture().decoded,
                               at(pausedAt) - piece, at(0.3));
    const long after =
        locate(heard, gapEnd, size_t(piece), fixture().decoded, at(pausedAt), at(0.3));
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    EXPECT_LT(std::abs(after - (before + piece)), at(0.05));
    // The time the backend reports at the pause is the last one heard.
    EXPECT_LT(std::abs(at(pausedAt) - (before + piece)), at(0.05));
}

TEST_F(PlaybackIntegration, ASeekAfterTheLastBlockWasQueuedIsNoEnd)
{
    QSignalSpy finished(backend.get(), &PlaybackBackend::finished);
    const double end = backend->duration();
    backend->setCurrentTime(end - 0.4);
    ASSERT_TRUE(backend->play());
    // Everything is queued by now and the stream drains toward the end.
    ASSERT_TRUE(waitUntil([&] { return backend->currentTime() > end - 0.15; }));
    backend->setCurrentTime(1.0);
    ASSERT_TRUE(waitUntil([&] { return backend->currentTime() > 1.5; }));
    EXPECT_TRUE(backend->isPlaying());
    EXPECT_EQ(finished.count(), 0);
    EXPECT_LT(backend->currentTime(), 2.5);
}

TEST_F(PlaybackIntegration, Figures)
{
    MonitorRecording recording(pulse);
    std::vector<float> heard; // brought up to date by each wait
    const auto since = [](MonitorRecording::Clock::time_point from,
                          MonitorRecording::Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    std::vector<double> starts;
    std::vector<double> seeks;
    for (int i = 0; i < 10; ++i) {
        backend->setCurrentTime(fixture().bursts[0] - 0.3);
        ASSERT_TRUE(recordFor(recording, 0.15));
        size_t mark = recording.size();
        auto asked = MonitorRecording::Clock::now();
        ASSERT_TRUE(backend->play());
        std::optional<size_t> sound;
        ASSERT_TRUE(waitUntil([&] {
            recording.catchUp(heard);
            return (sound = firstSound(heard, mark)).has_value();
        }));
        starts.push_back(since(asked, recording.arrival(*sound)));

        // While playing, a seek to a burst: until the tone is heard.
        ASSERT_TRUE(recordFor(recording, 0.1));
        mark = recording.size();
        asked = MonitorRecording::Clock::now();
        backend->setCurrentTime(fixture().bursts[2]);
        std::vector<size_t> onsets;
        ASSERT_TRUE(waitUntil([&] {
            recording.catchUp(heard);
            return !(onsets = toneOnsets(heard, mark)).empty();
        }));
        seeks.push_back(since(asked, recording.arrival(onsets.front())));
        backend->pause();
    }
    backend->pause();
    // The first play of a file just opened: the stream is connected then.
    std::vector<double> firstStarts;
    for (int i = 0; i < 10; ++i) {
        const auto opened = LibavPulsePlayback::open(fixture().path, pulse);
        ASSERT_NE(opened, nullptr);
        ASSERT_TRUE(recordFor(recording, 0.15));
        const size_t mark = recording.size();
        const auto asked = MonitorRecording::Clock::now();
        ASSERT_TRUE(opened->play());
        std::optional<size_t> sound;
        ASSERT_TRUE(waitUntil([&] {
            recording.catchUp(heard);
            return (sound = firstSound(heard, mark)).has_value();
        }));
        firstStarts.push_back(since(asked, recording.arrival(*sound)));
    }
    for (auto* figures : {&starts, &seeks, &firstStarts})
        std::sort(figures->begin(), figures->end());

    backend->setCurrentTime(0);
    backend->setRate(2.0);
    timespec cpu0{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    const auto wall0 = MonitorRecording::Clock::now();
    // QSignalSpy::wait sleeps in the event loop: waitUntil would spin this thread.
    QSignalSpy finished(backend.get(), &PlaybackBackend::finished);
    ASSERT_TRUE(backend->play());
    ASSERT_TRUE(finished.wait(int(backend->duration() * 1000) + 5000));
    timespec cpu1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    const double cpuMs = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
    const double wallMs = since(wall0, MonitorRecording::Clock::now());

    std::cout << "playback start latency, median of 10: " << (starts[4] + starts[5]) / 2
              << " ms (min " << starts.front() << ", max " << starts.back() << ")\n"
              << "first play of a file just opened, median of 10: "
              << (firstStarts[4] + firstStarts[5]) / 2 << " ms (min " << firstStarts.front()
              << ", max " << firstStarts.back() << ")\n"
              << "seek latency while playing, median of 10: " << (seeks[4] + seeks[5]) / 2
              << " ms (min " << seeks.front() << ", max " << seeks.back() << ")\n"
              << "process CPU at 2x (with the monitor recording): " << 100 * cpuMs / wallMs
              << " % of one core over " << wallMs << " ms\n";
}

// The middle of each tone burst heard from `from` on, in samples: the middle stays put when the
// tempo filter smears a burst's edges.
std::vector<double> burstMiddles(const std::vector<float>& heard, size_t from, size_t to)
{
    std::vector<double> middles;
    size_t first = 0;
    size_t last = 0;
    bool inBurst = false;
    for (size_t onset : toneOnsets(heard, from, 1)) {
        if (onset >= to)
            break;
        if (inBurst && onset > last + 400) {
            middles.push_back((double(first) + double(last) + 160) / 2);
            inBurst = false;
        }
        if (!inBurst)
            first = onset;
        inBurst = true;
        last = onset;
    }
    if (inBurst)
        middles.push_back((double(first) + double(last) + 160) / 2);
    return middles;
}

// What the backend reports at a pause minus the file time last heard, for speed changes made
// before playing on (the first speed) and then while playing, each after half a second. The
// median of five pauses: the server's latency reports move single ones by a sink block or two.
TEST_F(PlaybackIntegration, TheTimeReportedAtAPauseIsTheTimeHeard)
{
    QTemporaryDir longerDir;
    const auto longer = PlaybackFixture::make(longerDir.path(), 40);
    ASSERT_TRUE(longer);
    // Plays `speeds` from `start` and pauses; the offset and the time reported at the pause.
    const auto measure = [&](const std::vector<double>& speeds,
                             double start) -> std::optional<std::pair<double, double>> {
        backend = LibavPulsePlayback::open(longer->path, pulse);
        MonitorRecording recording(pulse);
        backend->setCurrentTime(start);
        if (!backend->play() || !waitUntil([&] { return backend->currentTime() > start + 0.5; }))
            return std::nullopt;
        backend->pause();
        for (size_t i = 0; i < speeds.size(); ++i) {
            backend->setRate(speeds[i]);
            if (i == 0 && !backend->play())
                return std::nullopt;
            const double from = backend->currentTime();
            if (!waitUntil([&] { return backend->currentTime() > from + 0.5; }))
                return std::nullopt;
        }
        // Pause 0.45 s of file after the middle of the next burst, all played at the last speed.
        const size_t lastChange = recording.size();
        const double now = backend->currentTime();
        const auto next = std::find_if(longer->bursts.begin(), longer->bursts.end(),
                                       [&](double at) { return at > now + 0.3; });
        if (next == longer->bursts.end() ||
            !waitUntil([&] { return backend->currentTime() > *next + 0.55; }, 8000))
            return std::nullopt;
        backend->pause();
        if (!waitUntil([&] { return backend->pauseSettled(); }))
            return std::nullopt;
        const double reported = backend->currentTime();
        if (!recordFor(recording, 0.4))
            return std::nullopt;
        const std::vector<float> heard = recording.samples();
        const auto gaps = silences(heard, lastChange, size_t(at(0.15)));
        // The pause is the silence that lasts to the end; a short underrun may come before it.
        if (gaps.empty() || gaps.back().second != heard.size())
            return std::nullopt;
        const size_t pausedAt = gaps.back().first;
        const auto middles = burstMiddles(heard, lastChange, pausedAt);
        if (middles.empty())
            return std::nullopt;
        const double heardTime = *next + PlaybackFixture::burstSeconds / 2 +
                                 (double(pausedAt) - middles.back()) / rate * speeds.back();
        return std::pair(reported - heardTime, reported);
    };
    struct Case
    {
        const char* name;
        std::vector<double> speeds;
    };
    const Case cases[] = {
        {"1x from where it stands", {1.0}},
        {"1.25x from where it stands", {1.25}},
        {"1.5x from where it stands", {1.5}},
        {"2x from where it stands", {2.0}},
        {"1x then 2x while playing", {1.0, 2.0}},
        {"four changes while playing", {1.0, 1.25, 1.5, 2.0, 1.0}},
    };
    double start = 1.5;
    for (const Case& c : cases) {
        std::vector<double> offsets;
        for (int round = 0; round < 5; ++round) {
            const auto measured = measure(c.speeds, start);
            ASSERT_TRUE(measured) << c.name;
            offsets.push_back(measured->first);
            start =
                measured->second + 2.0 < longer->bursts.back() - 8 ? measured->second + 2.0 : 1.5;
        }
        std::sort(offsets.begin(), offsets.end());
        std::cout << c.name
                  << ": reported minus heard, median of 5: " << std::lround(offsets[2] * 1000)
                  << " ms (" << std::lround(offsets[0] * 1000) << " to "
                  << std::lround(offsets[4] * 1000) << ")\n";
        EXPECT_LT(std::abs(offsets[2]), 0.030) << c.name;
    }
}

TEST_F(PlaybackIntegration, AStereoFileAtAnotherRatePlaysWhole)
{
    // 44.1 kHz stereo: the server converts for the 16 kHz mono sink.
    const QString path = s_dir->filePath("stereo.wav");
    ASSERT_TRUE(SpeechPlayback::runTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", path,
                                                "synth", "1.5", "sine", "440", "vol", "0.5"}));
    const auto stereo = LibavPulsePlayback::open(path, pulse);
    ASSERT_NE(stereo, nullptr);
    EXPECT_NEAR(stereo->duration(), 1.5, 0.001);
    MonitorRecording recording(pulse);
    ASSERT_TRUE(recordFor(recording, 0.2));
    QSignalSpy finished(stereo.get(), &PlaybackBackend::finished);
    ASSERT_TRUE(stereo->play());
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, 6000));
    EXPECT_DOUBLE_EQ(stereo->currentTime(), 1.5);
    ASSERT_TRUE(recordFor(recording, 0.3));

    const std::vector<float> heard = recording.samples();
    const auto start = firstSound(heard, 0);
    ASSERT_TRUE(start);
    const auto quiet = silences(heard, *start, size_t(at(0.1)));
    ASSERT_FALSE(quiet.empty());
    EXPECT_NEAR(double(quiet.front().first - *start) / rate, 1.5, 0.02);
    EXPECT_NEAR(frequency(heard, *start + size_t(at(0.5)), *start + size_t(at(1.0))), 440,
                440 * 0.01);
}

TEST(PlaybackWithoutServer, OpensTheHeaderAndDoesNotPlay)
{
    QTemporaryDir dir;
    const auto fixture = PlaybackFixture::make(dir.path());
    ASSERT_TRUE(fixture);
    PulseAudio pulse(QStringLiteral("Ondrel"), QStringLiteral("unix:") + dir.filePath("none"));
    const auto backend = LibavPulsePlayback::open(fixture->path, pulse);
    ASSERT_NE(backend, nullptr);
    EXPECT_NEAR(backend->duration(), double(fixture->decoded.size()) / rate, 0.05);
    EXPECT_FALSE(backend->play());
    EXPECT_FALSE(backend->isPlaying());

    QFile text(dir.filePath("note.m4a"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not audio at all");
    text.close();
    EXPECT_EQ(LibavPulsePlayback::open(text.fileName(), pulse), nullptr);
    EXPECT_EQ(LibavPulsePlayback::open(dir.filePath("missing.m4a"), pulse), nullptr);
}

// The private server's output (its speakers), as the connection sees it.
void outputOn(const PulseAudio& pulse)
{
    ASSERT_TRUE(waitUntil([&] { return !pulse.defaultSinkName().isEmpty(); }));
}

TEST(PlaybackLostServer, PausesAndPlaysOnOnceItIsBack)
{
    QTemporaryDir dir;
    const auto fixture = PlaybackFixture::make(dir.path());
    ASSERT_TRUE(fixture);
    PrivateSoundServer server;
    ASSERT_TRUE(server.start());
    PulseAudio pulse(QStringLiteral("Ondrel"), server.address());
    ASSERT_TRUE(pulse.waitUntilReady());
    outputOn(pulse);
    const auto backend = LibavPulsePlayback::open(fixture->path, pulse);
    ASSERT_NE(backend, nullptr);
    QSignalSpy finished(backend.get(), &PlaybackBackend::finished);
    ASSERT_TRUE(backend->play());
    ASSERT_TRUE(waitUntil([&] { return backend->currentTime() > 0.5; }));

    server.stop();
    ASSERT_TRUE(waitUntil([&] { return !backend->isPlaying(); }));
    const double lostAt = backend->currentTime();
    EXPECT_GT(lostAt, 0.4);
    EXPECT_LT(lostAt, backend->duration());
    EXPECT_FALSE(backend->play()); // nothing to play on yet
    EXPECT_EQ(finished.count(), 0);

    ASSERT_TRUE(server.start());
    ASSERT_TRUE(pulse.waitUntilReady());
    outputOn(pulse);
    ASSERT_TRUE(backend->play());
    ASSERT_TRUE(waitUntil([&] { return backend->currentTime() > lostAt + 0.3; }));
    EXPECT_EQ(finished.count(), 0);
}

} // namespace
