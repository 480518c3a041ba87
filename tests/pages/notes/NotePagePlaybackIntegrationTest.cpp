#include "notes/store/NotePlayer.h"
#include "pages/notes/NoteDetailView.h"
#include "pages/notes/NotePageFixture.h"
#include "pages/notes/NoteTranscriptTab.h"
#include "pages/notes/PassageList.h"
#include "pages/notes/PlayerBar.h"
#include "pages/notes/Scrubber.h"
#include "pages/notes/TurnView.h"
#include "platform/LibavPulsePlayback.h"
#include "platform/PulseAudio.h"
#include "support/PlaybackFixture.h"
#include "support/SpeechPlayback.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "desktop/XTestKeyboard.h"

using namespace NotePageTest;

namespace {

constexpr int rate = PlaybackFixture::rate;
constexpr double fileSeconds = 56;
// A passage every two seconds: the burst at 2k + 1 s is heard in the middle of passage k, a
// second from either neighbour.
constexpr qint64 passageMs = 2'000;
// How far the position drawn may be from what is heard, in wall-clock time: the player reads its
// position every 200 ms (so the clock trails the sound by up to one tick), plus 100 ms for a tick
// that comes late on a busy machine and for the monitor's latency. At a speed s the file moves
// s times as far in that time.
constexpr double lagMs = 300;
// What the sound server holds queued when the speed changes (400 ms) still plays at the old
// speed; with the monitor's latency, bursts recorded up to this long after the change may have
// been played at it.
constexpr double oldSpeedSeconds = 0.4 + lagMs / 1000;

// "1:05" or "1:00:05" in milliseconds.
qint64 clockMs(const QString& text)
{
    qint64 seconds = 0;
    for (const QString& part : text.split(u':'))
        seconds = seconds * 60 + part.toLongLong();
    return seconds * 1000;
}

QPoint centreOf(const QWidget* widget)
{
    return widget->mapToGlobal(widget->rect().center());
}

// The tone bursts the sink's monitor plays back, one at a time as they arrive.
class HeardBursts
{
public:
    struct Burst
    {
        size_t onset = 0; // its first sample in the recording
        size_t heard = 0; // samples recorded when it was found
    };

    explicit HeardBursts(const MonitorRecording& recording)
        : m_recording(recording)
        , m_scanned(recording.size())
    {}

    // Samples the monitor has recorded so far.
    size_t recorded()
    {
        m_recording.catchUp(m_samples);
        return m_samples.size();
    }

    // Waits for the next burst.
    std::optional<Burst> next()
    {
        std::optional<Burst> found;
        waitUntil(
            [&] {
                m_recording.catchUp(m_samples);
                // A window that was still arriving at the last look is looked at again.
                const size_t from = m_scanned > overlap ? m_scanned - overlap : 0;
                for (const size_t onset : PlaybackAnalysis::toneOnsets(m_samples, from)) {
                    if (!m_last || onset >= *m_last + gap) {
                        m_last = onset;
                        found = Burst{onset, m_samples.size()};
                        break;
                    }
                }
                m_scanned = m_samples.size();
                return found.has_value();
            },
            8'000);
        return found;
    }

private:
    static constexpr size_t overlap = 400;
    static constexpr size_t gap = rate / 2;
    const MonitorRecording& m_recording;
    std::vector<float> m_samples;
    size_t m_scanned;
    std::optional<size_t> m_last;
};

struct NotePagePlayback : ::testing::Test
{
    void SetUp() override
    {
        TestEnvironment::require("DISPLAY");
        ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
        ASSERT_TRUE(keyboard.isOpen());
        ASSERT_TRUE(pulse.waitUntilReady());
        fixture = PlaybackFixture::make(dir.path(), fileSeconds);
        ASSERT_TRUE(fixture);
        // Silence keeps the null sink rendering, so the monitor's samples run with the clock.
        silence = std::make_unique<SpeechPlayback::Background>(
            SpeechPlayback::silenceFile(120, dir.path()));

        note = readyNote();
        note.durationMs = qint64(fileSeconds * 1000);
        note.turns.clear();
        for (qint64 at = 0; at < note.durationMs; at += passageMs)
            note.turns.push_back(turn(note.turns.size() % 2 ? Note::youSpeaker : Note::themSpeaker,
                                      at, QStringLiteral("Passage at %1 ms.").arg(at)));
        player = std::make_unique<NotePlayer>(LibavPulsePlayback::opener(pulse));
        player->load(note.id, fixture->path, note.durationMs);
        ASSERT_TRUE(player->hasAudio());
    }

    // Burst `k` was just heard at `speed`: the page shows where the sound is.
    void expectPageFollows(size_t k, const HeardBursts::Burst& burst, double speed,
                           const char* step)
    {
        SCOPED_TRACE(step);
        const double heardMs =
            1000 * (fixture->bursts[k] + double(burst.heard - burst.onset) / rate * speed);
        const qint64 clock = clockMs(page->playerBar()->positionClock()->text());
        const double tolerance = lagMs * speed;
        // The clock shows whole seconds: the position lies in [clock, clock + 1 s).
        EXPECT_LE(double(clock), heardMs + tolerance) << "heard " << heardMs << " ms";
        EXPECT_GT(double(clock + 1000), heardMs - tolerance) << "heard " << heardMs << " ms";
        lags.push_back((heardMs - double(player->positionMs())) / speed);

        PassageList* passages = page->transcriptTab()->passages();
        for (size_t i = 0; i < note.turns.size(); ++i) {
            TurnView* view = passages->turnAt(qsizetype(i));
            ASSERT_NE(view, nullptr) << i;
            EXPECT_EQ(view->content().emphasis,
                      i == k ? TurnView::Emphasis::playing : TurnView::Emphasis::dimmed)
                << "passage " << i << " while burst " << k << " is heard";
        }
    }

    QTemporaryDir dir;
    PulseAudio pulse;
    std::optional<PlaybackFixture> fixture;
    std::unique_ptr<SpeechPlayback::Background> silence;
    Note note;
    std::unique_ptr<NotePlayer> player;
    std::unique_ptr<NoteDetailView> page;
    std::vector<double> lags; // wall-clock ms the player's position trailed the sound
    XTestKeyboard keyboard;
    XTestPointer pointer{keyboard.display()};
};

TEST_F(NotePagePlayback, TheClockAndTheHighlightFollowWhatTheSpeakersPlay)
{
    QElapsedTimer running;
    running.start();
    RecordedActions recorded;
    NoteDetailView::Services services;
    services.player = player.get();
    page = std::make_unique<NoteDetailView>(
        NoteDetailView::Snapshot{
            note, NoteTab::transcript, false, std::nullopt, note.createdAt, {}},
        recorded.actions(), services, nullptr, nullptr);
    page->resize(1000, 760);
    page->show();
    ASSERT_TRUE(pointer.placed(page->windowHandle()));
    page->transcriptTab()->passages()->buildAll();
    PlayerBar* bar = page->playerBar();
    MonitorRecording recording(pulse);
    HeardBursts heard(recording);

    pointer.click(centreOf(bar->playButton()));
    ASSERT_TRUE(waitUntil([&] { return player->isPlaying(); })) << "the click did not play";
    auto burst = heard.next();
    ASSERT_TRUE(burst) << "nothing was heard";
    expectPageFollows(0, *burst, 1, "play");

    // Half way along the scrubber: the next burst heard is the first after half the file.
    Scrubber* scrubber = bar->scrubber();
    const QPoint half(scrubber->width() / 2, scrubber->height() / 2);
    const double target =
        (half.x() - Scrubber::knobRadius) / scrubber->trackWidth() * double(player->durationMs());
    const auto after = std::find_if(fixture->bursts.begin(), fixture->bursts.end(),
                                    [&](double at) { return at * 1000 > target; });
    ASSERT_NE(after, fixture->bursts.end());
    ASSERT_GT(*after * 1000 - target, 500) << "a burst too near the target tells nothing";
    size_t k = size_t(after - fixture->bursts.begin());
    pointer.click(scrubber->mapToGlobal(half));
    burst = heard.next();
    ASSERT_TRUE(burst);
    expectPageFollows(k, *burst, 1, "scrubber at 50 %");

    // Four times the speed button: through every speed and back to the first. Two bursts at each
    // speed, heard as far apart as the speed makes them.
    const std::pair<QString, double> speeds[] = {{QStringLiteral("1.25×"), 1.25},
                                                 {QStringLiteral("1.5×"), 1.5},
                                                 {QStringLiteral("2×"), 2.0},
                                                 {QStringLiteral("1×"), 1.0}};
    for (const auto& [label, speed] : speeds) {
        SCOPED_TRACE(label.toStdString());
        pointer.click(centreOf(bar->speedButton()));
        ASSERT_TRUE(waitUntil([&] { return bar->speedButton()->text() == label; }));
        // The first burst counted is one played wholly at the new speed.
        const size_t changed = heard.recorded() + size_t(oldSpeedSeconds * rate);
        auto first = heard.next();
        ASSERT_TRUE(first);
        for (++k; first->onset < changed; ++k) {
            first = heard.next();
            ASSERT_TRUE(first);
        }
        expectPageFollows(k, *first, speed, "speed");
        const auto second = heard.next();
        ASSERT_TRUE(second);
        expectPageFollows(++k, *second, speed, "speed");
        const double spacing = double(second->onset - first->onset) / rate;
        const double fileSpacing = fixture->bursts[k] - fixture->bursts[k - 1];
        EXPECT_NEAR(spacing, fileSpacing / speed, 0.03 * fileSpacing / speed);
    }
    EXPECT_TRUE(player->isPlaying());
    const auto [least, most] = std::minmax_element(lags.begin(), lags.end());
    std::printf("the player's position trailed the sound by %.0f to %.0f ms (wall clock) over "
                "%zu bursts; test ran %.1f s\n",
                *least, *most, lags.size(), running.elapsed() / 1000.0);
}

} // namespace
