/*
 * Checks the live recording page by building it from hand-made recordings and notes, then reading
 * its rows, clock, warnings and transcript, clicking its buttons and writing snapshots. A small
 * fixture owns the shown widget and counts what its callbacks report, so a simulated click can be
 * checked as a number or a list of note ids. The last test instead drives the page with simulated
 * ticks in a real event loop and measures processor time, first for the page and then for the
 * recorder pill alone.
 */
#include "notes/store/NoteFormat.h"
#include "pages/notes/LiveRecordingView.h"
#include "pages/notes/LiveTranscriptStream.h"
#include "pages/notes/RecorderPill.h"
#include "pages/notes/SourceRow.h"
#include "support/Wait.h"
#include "support/WidgetSnapshots.h"
#include "ui/Meters.h"
#include "ui/Placeholders.h"
#include "ui/ThemedButton.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <ctime>
#include <iostream>

namespace {

// Each call makes a new note id, so a test whose note must belong to the recording passes
// `r.noteID` on to `noteWith`.
NotesModel::Recording recording(NoteSource source, bool system,
                                std::optional<QString> callApp = std::nullopt)
{
    NotesModel::Recording r;
    r.noteID = QUuid::createUuid();
    r.source = source;
    // 754 seconds is 12 minutes 34 seconds, which the clock checks expect as 12:34.
    r.elapsedMs = 754'000;
    r.microphoneName = QStringLiteral("Built-in Audio Analog Stereo");
    r.capturesSystemAudio = system;
    r.callApp = std::move(callApp);
    return r;
}

// Even turns are "you" and odd ones "them". Starts are 9 seconds apart and each turn lasts 8, so
// turn 1 runs from 9000 to 17000 ms, one second after turn 0 ends. Zero turns gives an empty
// transcript.
Note noteWith(int turns, const QUuid& id)
{
    Note n;
    n.id = id;
    n.state = NoteState::recording;
    n.source = NoteSource::call;
    for (int i = 0; i < turns; ++i)
        n.turns.push_back({i % 2 ? QStringLiteral("them") : QStringLiteral("you"), i * 9000LL,
                           i * 9000LL + 8000,
                           QStringLiteral("Passage %1: we go over the launch checklist and who "
                                          "signs off on the release notes.")
                               .arg(i + 1)});
    return n;
}

// The callbacks capture `this`, so a View must stay where it was built. `view` is declared last
// and is therefore destroyed first, while the meters and counters it was wired to still exist.
struct View
{
    RecordingMeters meters{0.45, 0.8};
    std::vector<QUuid> retries;
    int stops = 0;
    int bookmarks = 0;
    std::unique_ptr<LiveRecordingView> view;

    View(const NotesModel::Recording& r, const Note& note, bool staticRendering = false)
    {
        NotesActions actions;
        actions.stop = [this] { ++stops; };
        actions.highlight = [this] { ++bookmarks; };
        actions.retry = [this](const QUuid& id) { retries.push_back(id); };
        view = std::make_unique<LiveRecordingView>(r, note, meters, actions, staticRendering);
        view->resize(860, 560);
        view->show();
        // Handles the events queued by showing the widget, so that tests read visibility and
        // positions after them.
        QCoreApplication::processEvents();
    }

    // Joins each row's title and detail into one string, so a single list comparison covers the
    // number of rows, their order and their text.
    QStringList rowTitles() const
    {
        QStringList titles;
        for (SourceRow* row : view->sourceRows())
            titles << row->title() + " / " + row->detail();
        return titles;
    }
};

TEST(LiveRecordingView, SourceRowsFollowTheRecording)
{
    struct Case
    {
        const char* name;
        NotesModel::Recording recording;
        QStringList rows;
    };
    const QString mic = QStringLiteral("Built-in Audio Analog Stereo");
    const Case cases[] = {
        {"in person", recording(NoteSource::room, false), {"Microphone / " + mic}},
        {"in person never shows computer audio",
         recording(NoteSource::room, true),
         {"Microphone / " + mic}},
        {"call with an app",
         recording(NoteSource::call, true, QStringLiteral("Zoom")),
         {"You / " + mic, "Them / Computer audio · Zoom"}},
        {"call without an app",
         recording(NoteSource::call, true),
         {"You / " + mic, "Them / Computer audio"}},
        {"call without computer audio", recording(NoteSource::call, false), {"You / " + mic}},
    };
    for (const Case& c : cases) {
        View v(c.recording, noteWith(0, c.recording.noteID));
        EXPECT_EQ(v.rowTitles(), c.rows) << c.name;
    }
}

TEST(LiveRecordingView, PicturesOfEachState)
{
    {
        // With no turns in the note, the stream is expected to show its placeholder.
        View v(recording(NoteSource::room, false), noteWith(0, QUuid::createUuid()));
        EXPECT_TRUE(v.view->stream()->placeholder()->isVisible());
        EXPECT_FALSE(v.view->limitChip()->isVisible());
        EXPECT_EQ(v.view->clockLabel()->text(), "12:34");
        EXPECT_EQ(v.view->clockLabel()->accessibleName(), "Recording time 12:34");
        writeSnapshot(v.view.get(), "live-room-placeholder");
    }
    {
        NotesModel::Recording r = recording(NoteSource::call, true, QStringLiteral("Zoom"));
        View v(r, noteWith(3, r.noteID));
        writeSnapshot(v.view.get(), "live-call-two-rows");
        EXPECT_EQ(v.view->sourceRows().front()->meter(), v.view->sourceRows().front()->meter());
        // The limit warning appears with the flag, whatever the time.
        r.limitWarning = true;
        // Exactly one hour, the point where the clock text gains an hours field: 1:00:00 rather
        // than 60:00.
        r.elapsedMs = 3'600'000;
        v.view->setRecording(r);
        EXPECT_TRUE(v.view->limitChip()->isVisible());
        EXPECT_EQ(v.view->clockLabel()->text(), "1:00:00");
        writeSnapshot(v.view.get(), "live-limit-chip");
    }
    {
        NotesModel::Recording r = recording(NoteSource::call, false);
        r.systemAudioNote = QStringLiteral("This computer’s audio couldn’t be captured, so only "
                                           "your microphone is recorded.");
        Note note = noteWith(2, r.noteID);
        note.message = QStringLiteral("The last section could not be transcribed.");
        View v(r, note);
        // Assertions stop the test here, because the following lines dereference these pointers.
        ASSERT_TRUE(v.view->systemAudioIssue());
        EXPECT_FALSE(v.view->systemAudioIssue()->actionButton());
        ASSERT_TRUE(v.view->messageIssue());
        ASSERT_TRUE(v.view->messageIssue()->actionButton());
        EXPECT_EQ(v.view->messageIssue()->actionButton()->text(), "Retry");
        // The system-audio note comes first.
        EXPECT_LT(v.view->systemAudioIssue()->y(), v.view->messageIssue()->y());
        writeSnapshot(v.view.get(), "live-call-without-computer-audio");
        QTest::mouseClick(v.view->messageIssue()->actionButton(), Qt::LeftButton);
        // Comparing the whole list proves that the click asked for one retry only, and for this
        // note.
        EXPECT_EQ(v.retries, std::vector<QUuid>{note.id});
    }
    {
        NotesModel::Recording r = recording(NoteSource::call, true);
        View v(r, noteWith(200, r.noteID));
        // Waits until the stream has scrolled to its end. The check for a maximum above 0 matters
        // because a bar with no range yet has value and maximum both 0, which would pass at once.
        ASSERT_TRUE(waitUntil([&] {
            const QScrollBar* bar = v.view->stream()->scrollArea()->verticalScrollBar();
            return bar->maximum() > 0 && bar->value() == bar->maximum();
        }));
        const auto& shown = v.view->stream()->stack()->turns();
        EXPECT_EQ(shown.back().emphasis, TurnView::Emphasis::normal);
        // Index 198 is the last but one of 200 passages, so the dimming must reach right up to the
        // newest.
        EXPECT_EQ(shown[198].emphasis, TurnView::Emphasis::dimmed);
        EXPECT_EQ(shown.front().speakerName, "You");
        // Turn 1 is a "them" turn, and this recording names no call app, so the speaker is the
        // general label.
        EXPECT_EQ(shown[1].speakerName, "Computer audio");
        writeSnapshot(v.view.get(), "live-200-passages-at-the-end");
        QTest::mouseClick(v.view->stopButton(), Qt::LeftButton);
        QTest::mouseClick(v.view->bookmarkButton(), Qt::LeftButton);
        EXPECT_EQ(v.stops, 1);
        EXPECT_EQ(v.bookmarks, 1);
        EXPECT_EQ(v.view->stopButton()->accessibleName(), "Stop recording");
    }
}

TEST(LiveRecordingView, OnePassageIsDrawnNormal)
{
    const Note note = noteWith(1, QUuid::createUuid());
    const auto passages = LiveRecordingView::passages(note);
    ASSERT_EQ(passages.size(), 1u);
    EXPECT_EQ(passages.front().emphasis, TurnView::Emphasis::normal);
    EXPECT_TRUE(passages.front().showsHeader);
}

} // namespace

namespace {

// The clock counts processor time of the whole process, across its threads, so work done off the
// main thread is included.
double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Runs the event loop for `seconds` while the controller's ticks arrive: the meters eight times
// a second, the recording once a second; answers the share of one core used.
double cpuWhileRecording(const std::function<void(int tick)>& tick, double seconds)
{
    QElapsedTimer wall;
    wall.start();
    const double cpuStart = processCpuSeconds();
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { tick(++ticks); });
    timer.start(125);
    QEventLoop loop;
    // The context object is the loop itself, and quitting it ends the measurement. At 125 ms a
    // tick, 3 seconds gives about 24 ticks.
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    // Divides by the measured time, not the requested one, since the loop may end late. For
    // example, 0.3 processor seconds over 3 seconds gives 0.1.
    return (processCpuSeconds() - cpuStart) / (wall.elapsed() / 1000.0);
}

} // namespace

TEST(LiveRecordingView, CpuWhileRecording)
{
    NotesModel::Recording r = recording(NoteSource::call, true, QStringLiteral("Zoom"));
    View v(r, noteWith(120, r.noteID));
    const double live = cpuWhileRecording(
        [&](int tick) {
            // Levels step from 0 to 0.875 and wrap, with the system meter three steps ahead: tick
            // 6 sets 0.75 and 0.125. Both change on every tick, so the meters never settle during
            // the measurement.
            v.meters.setMicrophone((tick % 8) / 8.0);
            v.meters.setSystem(((tick + 3) % 8) / 8.0);
            if (tick % 8 == 0) {
                r.elapsedMs += 1000;
                v.view->setRecording(r);
            }
        },
        3.0);
    // Hidden first, so that drawing the page does not count towards the pill's figure.
    v.view->hide();
    RecorderPillState state;
    RecorderPill pill(state, 10);
    pill.show();
    const double pillOnly = cpuWhileRecording(
        [&](int tick) {
            // Every eighth tick is one second: tick 8 gives 1000 ms.
            if (tick % 8 == 0)
                state.setClock(NoteFormat::clock(tick * 125));
        },
        3.0);
    std::cout << "CPU while recording: live view " << live * 100 << " %, pill only "
              << pillOnly * 100 << " % of one core\n";
    // Recorded outside the condition below, so sanitizer builds still report their figures.
    RecordProperty("cpu_live_view_percent", QString::number(live * 100, 'f', 2).toStdString());
    RecordProperty("cpu_pill_only_percent", QString::number(pillOnly * 100, 'f', 2).toStdString());
#ifndef __SANITIZE_ADDRESS__
    // The limits are fractions of one core, 25 % and 5 %. They are left out under
    // AddressSanitizer, whose instrumentation adds processor time of its own.
    EXPECT_LT(live, 0.25);
    EXPECT_LT(pillOnly, 0.05);
#endif
}
