/*
 * Drives the note player with a fake playback backend, so time moves and files end when a test
 * says so. The player keeps positions in whole milliseconds, the backend in seconds, and a timer
 * in the player copies the backend's time over while it plays. Tests that depend on that timer
 * therefore wait for a condition instead of checking at once. The fixture registers three paths
 * with the fake opener, and the tests load them, act on the player and compare its state with the
 * calls the backend recorded.
 */
#include "notes/store/NotePlayer.h"

#include "support/FakePlaybackBackend.h"
#include "support/Wait.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

const QString tenSeconds = QStringLiteral("/notes/a/audio.m4a");
const QString otherFile = QStringLiteral("/notes/b/audio.m4a");
const QString tooShort = QStringLiteral("/notes/c/audio.m4a");

class NotePlayerTest : public testing::Test
{
protected:
    NotePlayerTest()
    {
        // Lengths are in seconds. 4.5678 tells cutting from rounding, and 0.0004 is less than one
        // millisecond, so it becomes 0 in the player's unit.
        files.addFile(tenSeconds, 10.0);
        files.addFile(otherFile, 4.5678);
        files.addFile(tooShort, 0.0004);
    }

    // Loads the ten-second file for `note` and returns its backend.
    FakePlaybackBackend* loadTenSeconds(const QUuid& note = QUuid::createUuid())
    {
        // The 9,000 differs from the file's own 10,000 ms, so a test can tell which length the
        // player took.
        player.load(note, tenSeconds, 9'000);
        // The player lets go of this backend when it loads another file or unloads, so the pointer
        // must not be used after that.
        return files.last();
    }

    // Declared before the player, which takes its opener from here. Members are destroyed in
    // reverse order, so this also outlives the player.
    FakePlaybackOpener files;
    NotePlayer player{files.opener()};
};

TEST(NotePlayerSpeed, CycleAndLabels)
{
    struct Case
    {
        float speed;
        float next;
        const char* label;
    };
    // 1.75 is not a step of the cycle and goes on to 1.25. These floats have exact binary forms,
    // so comparing them with EXPECT_EQ works.
    const Case cases[] = {{1.0f, 1.25f, "1×"},
                          {1.25f, 1.5f, "1.25×"},
                          {1.5f, 2.0f, "1.5×"},
                          {2.0f, 1.0f, "2×"},
                          {1.75f, 1.25f, "1.75×"}};
    for (const auto& c : cases) {
        EXPECT_EQ(NotePlayer::nextSpeed(c.speed), c.next) << c.speed;
        EXPECT_EQ(NotePlayer::speedLabel(c.speed), QString::fromUtf8(c.label)) << c.speed;
    }
}

TEST_F(NotePlayerTest, StartsEmpty)
{
    EXPECT_EQ(player.noteID(), std::nullopt);
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(player.positionMs(), 0);
    EXPECT_EQ(player.durationMs(), 0);
    EXPECT_EQ(player.speed(), 1.0f);
    EXPECT_FALSE(player.hasAudio());
    EXPECT_EQ(player.speedLabel(), QString::fromUtf8("1×"));
}

TEST_F(NotePlayerTest, LoadTakesTheFileLengthAndPublishesEachChange)
{
    // The spies must exist before the load, since they count just the signals sent after they were
    // made.
    QSignalSpy note(&player, &NotePlayer::noteIDChanged);
    QSignalSpy duration(&player, &NotePlayer::durationMsChanged);
    QSignalSpy audio(&player, &NotePlayer::hasAudioChanged);
    const QUuid id = QUuid::createUuid();
    player.load(id, otherFile, 9'000);
    EXPECT_EQ(player.noteID(), id);
    EXPECT_TRUE(player.hasAudio());
    EXPECT_EQ(player.durationMs(), 4'567); // truncated, not rounded
    EXPECT_EQ(note.count(), 1);
    // The length may be published more than once during a load, while the note and the audio flag
    // change a single time.
    EXPECT_GE(duration.count(), 1);
    EXPECT_EQ(audio.count(), 1);
}

TEST_F(NotePlayerTest, AFileUnderOneMillisecondKeepsTheGivenLength)
{
    // 0.4 ms is cut to 0, which is no usable length, so the length passed in stands. The file
    // still counts as audio.
    player.load(QUuid::createUuid(), tooShort, 7'000);
    EXPECT_TRUE(player.hasAudio());
    EXPECT_EQ(player.durationMs(), 7'000);
}

TEST_F(NotePlayerTest, AFileThatCannotBeOpenedLeavesTheNoteWithoutAudio)
{
    const QUuid id = QUuid::createUuid();
    // The note is selected and keeps the length passed in even though no file opens. Without a
    // backend, toggle has nothing to start.
    player.load(id, QStringLiteral("/notes/missing.m4a"), 3'000);
    EXPECT_EQ(player.noteID(), id);
    EXPECT_FALSE(player.hasAudio());
    EXPECT_EQ(player.durationMs(), 3'000);
    player.toggle();
    EXPECT_FALSE(player.isPlaying());
}

TEST_F(NotePlayerTest, LoadingTheSameNoteAndFileAgainKeepsPlaying)
{
    const QUuid id = QUuid::createUuid();
    FakePlaybackBackend* backend = loadTenSeconds(id);
    player.play(4'000);
    // Same note and path: the file is not opened again, playback goes on, and the 1,000 passed
    // here does not replace the file's length.
    player.load(id, tenSeconds, 1'000);
    EXPECT_EQ(files.openCount(), 1);
    EXPECT_EQ(files.last(), backend);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(player.positionMs(), 4'000);
    EXPECT_EQ(player.durationMs(), 10'000);
    EXPECT_EQ(backend->stopCalls(), 0);
}

TEST_F(NotePlayerTest, ANoteWithoutAFileOnlyFollowsItsGrowingLength)
{
    const QUuid id = QUuid::createUuid();
    // Without a path there is no file to take a length from, so each load just passes on the new
    // one and the note does not change.
    player.load(id, std::nullopt, 1'000);
    QSignalSpy note(&player, &NotePlayer::noteIDChanged);
    player.load(id, std::nullopt, 2'500);
    EXPECT_EQ(player.durationMs(), 2'500);
    EXPECT_EQ(note.count(), 0);
    EXPECT_EQ(files.openCount(), 0);

    // Its joined file appears: now it is opened.
    player.load(id, tenSeconds, 2'500);
    EXPECT_TRUE(player.hasAudio());
    EXPECT_EQ(player.durationMs(), 10'000);
}

TEST_F(NotePlayerTest, SeekStaysWithinTheNote)
{
    FakePlaybackBackend* backend = loadTenSeconds();
    const std::pair<qint64, qint64> cases[] = {
        {-500, 0}, {0, 0}, {3'217, 3'217}, {10'000, 10'000}, {25'000, 10'000}};
    for (const auto& [to, expected] : cases) {
        player.seek(to);
        EXPECT_EQ(player.positionMs(), expected) << to;
        // The backend receives the clamped target in seconds: 25,000 ms become 10.0.
        EXPECT_DOUBLE_EQ(backend->seeks().last(), expected / 1000.0) << to;
    }
    EXPECT_FALSE(player.isPlaying());
}

TEST_F(NotePlayerTest, ToggleNearTheEndStartsAgain)
{
    // Within the last 50 ms a start goes back to zero: 9,950 restarts, while 9,940 resumes at 9.94
    // s.
    const std::pair<qint64, double> cases[] = {
        {9'960, 0.0}, {9'950, 0.0}, {9'940, 9.94}, {1'001, 1.001}};
    for (const auto& [at, resumesAt] : cases) {
        // The default argument makes a new note id, so each case opens the file afresh instead of
        // keeping the last backend.
        FakePlaybackBackend* backend = loadTenSeconds();
        player.seek(at);
        player.toggle();
        EXPECT_TRUE(player.isPlaying()) << at;
        EXPECT_DOUBLE_EQ(backend->currentTime(), resumesAt) << at;
        player.toggle();
        EXPECT_FALSE(player.isPlaying()) << at;
        EXPECT_EQ(player.positionMs(), resumesAt == 0.0 ? 0 : at) << at;
    }
}

TEST_F(NotePlayerTest, TicksFollowTheHeardTimeUntilTheBackendStops)
{
    FakePlaybackBackend* backend = loadTenSeconds();
    player.toggle();
    backend->advance(1.5);
    ASSERT_TRUE(waitUntil([&] { return player.positionMs() == 1'500; }));
    EXPECT_TRUE(player.isPlaying());

    // A lost sound server pauses the backend: the player notices at the next tick.
    backend->pause();
    // The tick that notices the stop also takes over the backend's last time, so the player ends
    // at 2,250 and not at 1,500.
    backend->setCurrentTime(2.25);
    ASSERT_TRUE(waitUntil([&] { return !player.isPlaying(); }));
    EXPECT_EQ(player.positionMs(), 2'250);
}

TEST_F(NotePlayerTest, TicksNeverPassTheLength)
{
    // A header that gives no usable length: the note's own length bounds the position.
    player.load(QUuid::createUuid(), tooShort, 700);
    FakePlaybackBackend* backend = files.last();
    player.toggle();
    // Two seconds are past the 700 ms of the note, so the next tick must cut the position down to
    // 700.
    backend->setCurrentTime(2.0);
    ASSERT_TRUE(waitUntil([&] { return player.positionMs() != 0; }));
    EXPECT_EQ(player.positionMs(), 700);
}

TEST_F(NotePlayerTest, ARefusedStartLeavesItStopped)
{
    FakePlaybackBackend* backend = loadTenSeconds();
    backend->refusePlay = true;
    player.toggle();
    EXPECT_FALSE(player.isPlaying());
    // The seek happens even though the start is refused, which leaves the position at 2,000.
    player.play(2'000);
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(backend->playCalls(), 2);
    // No timer runs: the position stays where the seek put it.
    backend->setCurrentTime(5.0);
    // Three tick lengths give a timer left running the chance to move the position to 5,000.
    QTest::qWait(3 * NotePlayer::tickIntervalMs);
    EXPECT_EQ(player.positionMs(), 2'000);
}

TEST_F(NotePlayerTest, PlayFromJumpsWhilePlaying)
{
    FakePlaybackBackend* backend = loadTenSeconds();
    player.play(1'000);
    player.play(6'000);
    EXPECT_TRUE(player.isPlaying());
    // A jump during playback is a seek alone; the backend is not asked to play a second time.
    EXPECT_EQ(backend->playCalls(), 1);
    EXPECT_DOUBLE_EQ(backend->currentTime(), 6.0);
    EXPECT_EQ(player.positionMs(), 6'000);
}

TEST_F(NotePlayerTest, SpeedIsAppliedAtOnceAndSurvivesUnload)
{
    FakePlaybackBackend* first = loadTenSeconds();
    player.toggle();
    // Two steps lead from 1× over 1.25× to 1.5×, and the running backend gets the new rate without
    // a restart.
    player.cycleSpeed();
    player.cycleSpeed();
    EXPECT_EQ(player.speed(), 1.5f);
    EXPECT_DOUBLE_EQ(first->rate(), 1.5);

    player.unload();
    EXPECT_EQ(player.speed(), 1.5f);
    EXPECT_EQ(player.noteID(), std::nullopt);
    EXPECT_FALSE(player.hasAudio());
    EXPECT_EQ(player.durationMs(), 0);
    EXPECT_TRUE(files.opened().first().isNull()); // the old file is closed

    player.load(QUuid::createUuid(), otherFile, 0);
    // A new backend receives the kept speed while loading, before anything is played.
    EXPECT_DOUBLE_EQ(files.last()->rate(), 1.5);
}

TEST_F(NotePlayerTest, TheEndLeavesThePositionAtTheLengthAndThenStartsAgain)
{
    FakePlaybackBackend* backend = loadTenSeconds();
    player.play(8'000);
    backend->reachEnd();
    ASSERT_TRUE(waitUntil([&] { return !player.isPlaying(); }));
    // The end sets the position to the full length, whatever time the last tick had read.
    EXPECT_EQ(player.positionMs(), player.durationMs());

    player.toggle();
    EXPECT_TRUE(player.isPlaying());
    EXPECT_DOUBLE_EQ(backend->currentTime(), 0.0);
}

TEST_F(NotePlayerTest, AReplacedFilesLateEndIsIgnored)
{
    FakePlaybackBackend* old = loadTenSeconds();
    player.play(9'000);
    // The old file's end is reported, but another note is selected before it arrives.
    old->reachEnd();
    player.load(QUuid::createUuid(), otherFile, 0);
    player.play(1'000);
    // Both calls deliver what is still queued, such as the old file's end. If the player accepted
    // it, the new file would stop here.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(player.positionMs(), 1'000);
}

} // namespace
