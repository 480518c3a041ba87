#include "notes/store/NotePlayer.h"
#include "platform/LibavPulsePlayback.h"
#include "platform/PulseAudio.h"

#include "support/PlaybackFixture.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(NotePlayerIntegration, PlaysANotesFileToItsEndAndThenFromTheStart)
{
    ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
    QTemporaryDir dir;
    const auto fixture = PlaybackFixture::make(dir.path());
    ASSERT_TRUE(fixture);
    PulseAudio pulse;
    ASSERT_TRUE(pulse.waitUntilReady());
    NotePlayer player(LibavPulsePlayback::opener(pulse));

    player.load(QUuid::createUuid(), fixture->path, 1);
    ASSERT_TRUE(player.hasAudio());
    const qint64 length = player.durationMs();
    EXPECT_NEAR(double(length), 1000.0 * double(fixture->decoded.size()) / PlaybackFixture::rate,
                50);

    // The last second and a half, to the end.
    player.play(length - 1'500);
    EXPECT_TRUE(player.isPlaying());
    ASSERT_TRUE(waitUntil([&] { return player.positionMs() > length - 1'300; }));
    EXPECT_TRUE(player.isPlaying());
    ASSERT_TRUE(waitUntil([&] { return !player.isPlaying(); }, 5'000));
    EXPECT_EQ(player.positionMs(), length);

    // Played out: the next toggle starts again from the beginning. The position then moves on
    // from zero no faster than the clock (and the little the server buffers), however late a
    // busy machine lets this thread look.
    QElapsedTimer sinceToggle;
    sinceToggle.start();
    player.toggle();
    EXPECT_TRUE(player.isPlaying());
    ASSERT_TRUE(waitUntil([&] { return player.positionMs() > 0 && player.positionMs() < length; }));
    const qint64 seen = player.positionMs();
    const qint64 elapsed = sinceToggle.elapsed();
    EXPECT_LE(seen, elapsed + 300) << "after " << elapsed << " ms";
    player.toggle();
    EXPECT_FALSE(player.isPlaying());
}

// A pause shows where the server stopped, not the estimate read as it was asked for.
TEST(NotePlayerIntegration, APauseShowsTheSettledTime)
{
    ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
    QTemporaryDir dir;
    const auto fixture = PlaybackFixture::make(dir.path());
    ASSERT_TRUE(fixture);
    PulseAudio pulse;
    ASSERT_TRUE(pulse.waitUntilReady());
    LibavPulsePlayback* backend = nullptr;
    NotePlayer player([&](const QString& path) -> std::unique_ptr<PlaybackBackend> {
        auto opened = LibavPulsePlayback::open(path, pulse);
        backend = opened.get();
        return opened;
    });
    player.load(QUuid::createUuid(), fixture->path, 1);
    ASSERT_NE(backend, nullptr);

    player.play(0);
    ASSERT_TRUE(waitUntil([&] { return player.positionMs() > 500; }));
    player.toggle();
    ASSERT_FALSE(player.isPlaying());
    ASSERT_TRUE(waitUntil([&] { return backend->pauseSettled(); }));
    const qint64 settled = qint64(backend->currentTime() * 1000.0 + 1e-6);
    EXPECT_TRUE(waitUntil([&] { return player.positionMs() == settled; }, 2'000))
        << "shows " << player.positionMs() << " ms, stopped at " << settled << " ms";
}

} // namespace
