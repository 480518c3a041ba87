/*
 * Checks the player bar against made-up player snapshots: what its clocks, scrubber and buttons
 * show, and what it asks of the player in return. Data comes in through setPlayer and requests go
 * out through the callbacks from controls(), which only count or record them. No audio is played,
 * so the position changes only when a test sets it.
 */
#include "pages/notes/PlayerBar.h"
#include "pages/notes/Scrubber.h"
#include "support/WidgetSnapshots.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace {

struct PlayerBarTest : ::testing::Test
{
    Note note;
    // What the bar asked of the player.
    std::vector<qint64> seeks;
    int toggles = 0;
    int speedCycles = 0;
    // What the bar gets when it asks for the position at the moment of a click; kept apart from
    // the snapshot's positionMs so the two can disagree.
    qint64 playerPosition = 0;

    PlayerBarTest()
    {
        note.id = QUuid::createUuid();
        note.durationMs = 60'000;
        note.audioFile = QStringLiteral("audio.m4a");
        // The last highlight, at 90 s, lies past the 60 s note on purpose, to show that its marker
        // is held at the end.
        for (qint64 at : {0, 15'000, 45'000, 90'000})
            note.highlights.push_back({QUuid::createUuid(), at, QString()});
    }

    // The callbacks write into the fixture, so a bar built with them must not outlive it.
    PlayerBar::Controls controls()
    {
        return {[this] { ++toggles; }, [this](qint64 ms) { seeks.push_back(ms); },
                [this] { ++speedCycles; }, [this] { return playerPosition; }};
    }

    PlayerSnapshot holding(const QUuid& id, qint64 position, qint64 duration, bool playing = false)
    {
        PlayerSnapshot player;
        player.noteID = id;
        player.hasAudio = true;
        player.isPlaying = playing;
        player.positionMs = position;
        player.durationMs = duration;
        return player;
    }
};

// The position counts only if the player holds this note; the length is the player's when it has
// one, else the note's. So "another note" shows 0:00 but 2:00. Past the end nothing is clamped: 75
// s of 60 s gives 1:15 and a fraction of 1.25.
TEST_F(PlayerBarTest, ValuesFollowTheNoteThePlayerHolds)
{
    struct Case
    {
        const char* what;
        std::optional<QUuid> noteID;
        qint64 position;
        qint64 playerDuration;
        qint64 noteDuration;
        QString positionClock;
        QString durationClock;
        double fraction;
    };
    const QUuid other = QUuid::createUuid();
    const Case cases[] = {
        {"nothing loaded", std::nullopt, 0, 0, 60'000, "0:00", "1:00", 0.0},
        {"this note", note.id, 5'000, 60'000, 60'000, "0:05", "1:00", 5.0 / 60},
        {"another note", other, 30'000, 120'000, 60'000, "0:00", "2:00", 0.0},
        {"zero duration", note.id, 0, 0, 0, "0:00", "0:00", 0.0},
        {"past the end", note.id, 75'000, 60'000, 60'000, "1:15", "1:00", 1.25},
        {"an hour", note.id, 3'600'000, 3'600'000, 3'600'000, "1:00:00", "1:00:00", 1.0},
    };
    for (const Case& c : cases) {
        Note shown = note;
        shown.durationMs = c.noteDuration;
        PlayerSnapshot player = holding(QUuid(), c.position, c.playerDuration);
        // Replaces the null id given to holding(), so that "nothing loaded" has no id at all.
        player.noteID = c.noteID;
        PlayerBar bar(shown, controls());
        bar.setPlayer(player);
        EXPECT_EQ(bar.positionClock()->text(), c.positionClock) << c.what;
        EXPECT_EQ(bar.durationClock()->text(), c.durationClock) << c.what;
        EXPECT_DOUBLE_EQ(bar.scrubber()->fraction(), c.fraction) << c.what;
        EXPECT_EQ(bar.scrubber()->valueText(), c.positionClock + " of " + c.durationClock)
            << c.what;
    }
}

// The total is at least 1 ms, so dividing by it is always possible. With 1 the highlights at 15,
// 45 and 90 s all land beyond the end and are held at 1; with 60'000 they give 0.25, 0.75 and 1.5,
// the last again held at 1.
TEST_F(PlayerBarTest, ZeroDurationMarksBookmarksAtTheEnds)
{
    note.durationMs = 0;
    EXPECT_EQ(PlayerBar::total(note, {}), 1);
    EXPECT_EQ(PlayerBar::markers(note, 1), (std::vector<double>{0, 1, 1, 1}));
    EXPECT_EQ(PlayerBar::markers(note, 60'000), (std::vector<double>{0, 0.25, 0.75, 1}));
}

TEST_F(PlayerBarTest, ControlsActOnThePlayersOwnPosition)
{
    PlayerBar bar(note, controls());
    bar.resize(700, 56);
    bar.show();
    // The bar last drew 0:10, but the player has moved on to 0:12.
    bar.setPlayer(holding(note.id, 10'000, 60'000, true));
    playerPosition = 12'000;
    QTest::mouseClick(bar.backButton(), Qt::LeftButton);
    QTest::mouseClick(bar.forwardButton(), Qt::LeftButton);
    // Both jumps are 15 s from 12'000, since recording a seek doesn't move the position. The drawn
    // 10'000 would have given -5'000 and 25'000. The bar passes the negative target on as it is.
    EXPECT_EQ(seeks, (std::vector<qint64>{-3'000, 27'000}));

    seeks.clear();
    Scrubber* scrubber = bar.scrubber();
    QTest::mouseClick(scrubber, Qt::LeftButton, {}, QPoint(scrubber->width() / 2, 8));
    QTest::mouseClick(scrubber, Qt::LeftButton, {}, QPoint(0, 8));
    ASSERT_EQ(seeks.size(), 2u);
    // A click can only be as exact as one pixel of the track, so that much time is allowed either
    // way.
    EXPECT_NEAR(double(seeks[0]), 30'000, 60'000.0 / scrubber->trackWidth());
    EXPECT_EQ(seeks[1], 0);
    // Cut toward zero, never rounded up past what was clicked.
    EXPECT_EQ(PlayerBar::seekTarget(0.99999, 1000), 999);

    seeks.clear();
    // Assistive technology steps the scrubber by the same 15 s, from the same live position, as
    // the two buttons.
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(scrubber);
    element->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    element->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
    EXPECT_EQ(seeks, (std::vector<qint64>{27'000, -3'000}));

    QTest::mouseClick(bar.playButton(), Qt::LeftButton);
    EXPECT_EQ(toggles, 1);
    // The name follows the last snapshot, which was playing; the click alone doesn't change it.
    EXPECT_EQ(bar.playButton()->accessibleName(), QStringLiteral("Pause"));
    for (int i = 0; i < 4; ++i)
        QTest::mouseClick(bar.speedButton(), Qt::LeftButton);
    EXPECT_EQ(speedCycles, 4);
    // This snapshot isn't playing, which is why the play button reads "Play" again below.
    PlayerSnapshot faster = holding(note.id, 10'000, 60'000);
    faster.speedLabel = QStringLiteral("1.25×");
    bar.setPlayer(faster);
    EXPECT_EQ(bar.speedButton()->text(), QStringLiteral("1.25×"));
    EXPECT_EQ(bar.speedButton()->accessibleName(), QStringLiteral("Playback speed 1.25×"));
    EXPECT_EQ(bar.playButton()->accessibleName(), QStringLiteral("Play"));
}

// Writes one picture per state and checks no values itself.
TEST_F(PlayerBarTest, Pictures)
{
    struct Case
    {
        const char* name;
        PlayerSnapshot player;
        qint64 noteDuration;
    };
    const Case cases[] = {
        {"player-bar-playing", holding(note.id, 20'000, 60'000, true), 60'000},
        {"player-bar-other-note", holding(QUuid::createUuid(), 20'000, 120'000, true), 60'000},
        {"player-bar-zero-duration", holding(note.id, 0, 0), 0},
        {"player-bar-past-end", holding(note.id, 75'000, 60'000), 60'000},
        {"player-bar-hours", holding(note.id, 3'725'000, 10'800'000), 10'800'000},
    };
    for (const Case& c : cases) {
        Note shown = note;
        shown.durationMs = c.noteDuration;
        PlayerBar bar(shown, controls());
        bar.resize(720, 56);
        bar.setPlayer(c.player);
        bar.show();
        writeSnapshot(&bar, c.name);
    }
}

} // namespace
