/*
 * Drives the target tracker through fake window and accessibility systems and collects what its
 * callbacks report. A test changes the front application or the focused element, then either posts
 * a notification, emits a termination, captures directly or waits for the poll, and checks the
 * reason and content of the resulting updates. Direct captures and posted notifications report
 * before the call returns; the poll and terminations need the event loop to run.
 */
#include "DesktopFakes.h"

#include "desktop/AppTargetTracker.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr qint32 editorPid = 4100;
constexpr qint32 otherPid = 4200;

struct Tracker : ::testing::Test
{
    FakeWindowSystem windows;
    // Observers remove themselves from this object when destroyed, so it must outlive the tracker;
    // members are destroyed in reverse order, and the tracker is declared last.
    FakeAccessibility accessibility;
    std::shared_ptr<FakeElement> window = fakeElement(editorPid, QStringLiteral("AXWindow"));
    std::shared_ptr<FakeElement> group = fakeElement(editorPid, QStringLiteral("AXGroup"));
    std::shared_ptr<FakeElement> field = fakeElement(editorPid, QStringLiteral("AXTextField"));
    QList<TargetUpdate> updates;
    QList<qint32> ended;
    std::unique_ptr<AppTargetTracker> tracker;

    void SetUp() override
    {
        windows.front = FakeWindowSystem::app(editorPid, QStringLiteral("org.example.editor"));
        windows.running = {*windows.front, FakeWindowSystem::app(otherPid, "org.example.mail")};
        // Gives the field the parent chain group, then window. Its window link is set separately
        // because add() fills in the parent only.
        window->add(group);
        group->add(field);
        field->windowElement = window;
        accessibility.focus[editorPid] = field;
        tracker = makeTracker({});
    }

    // Trackers made here all append to the same two lists, so a test that creates a second one
    // sees the updates of both together.
    std::unique_ptr<AppTargetTracker> makeTracker(const QStringList& arguments)
    {
        auto t = std::make_unique<AppTargetTracker>(windows, accessibility, arguments);
        t->onTargetChanged = [this](const TargetUpdate& u) { updates.append(u); };
        t->onApplicationTerminated = [this](qint32 pid) { ended.append(pid); };
        return t;
    }

    // Runs the queued hops and one poll tick.
    void tick() { QTest::qWait(300); }
};

TEST_F(Tracker, start_observes_the_front_application_and_reports_once_per_call)
{
    // The report is expected before any event is processed, so the first capture happens inside
    // start().
    tracker->start();
    ASSERT_EQ(updates.size(), 1);
    EXPECT_EQ(updates[0].application->processIdentifier, editorPid);
    EXPECT_TRUE(sameElement(updates[0].focusedElement, field));
    EXPECT_EQ(updates[0].reason, TargetUpdateReason::manual);
    EXPECT_EQ(tracker->observedProcessIdentifier(), editorPid);
    // The field, its parent and grandparent; the window is the grandparent, registered once.
    EXPECT_EQ(tracker->observedDynamicElements().size(), 3);

    tracker->start();
    EXPECT_EQ(updates.size(), 2);
    EXPECT_EQ(updates[1].reason, TargetUpdateReason::manual);
    EXPECT_EQ(accessibility.observersCreated, 1) << "a second start observed again";
    tick();
    EXPECT_EQ(updates.size(), 2) << "an unchanged focus was reported by the poll";
}

// The tracker is never started here, so no poll adds updates and each capture accounts for exactly
// one.
TEST_F(Tracker, the_program_itself_in_front_is_no_target_unless_allowed)
{
    const qint32 own = qint32(QCoreApplication::applicationPid());
    windows.front = FakeWindowSystem::app(own, QStringLiteral("ondrel"));
    // With false as the first argument the program's own process is rejected, yet an update
    // without an application is still delivered, so listeners learn that there is no target.
    tracker->captureCurrentTarget(false, std::nullopt, TargetUpdateReason::focusChanged);
    ASSERT_EQ(updates.size(), 1);
    EXPECT_FALSE(updates[0].application);
    EXPECT_EQ(updates[0].reason, TargetUpdateReason::focusChanged);

    // The same front application is accepted once the first argument is true, and it is observed
    // like any other.
    tracker->captureCurrentTarget(true, std::nullopt, TargetUpdateReason::manual);
    EXPECT_EQ(updates[1].application->processIdentifier, own);
    EXPECT_EQ(tracker->observedProcessIdentifier(), own);
}

TEST_F(Tracker, the_poll_reports_focus_changes_and_other_applications)
{
    tracker->start();
    // With no entry for the process the fake answers null, so the poll sees the focus go from the
    // field to nothing while the application stays the same.
    accessibility.focus.erase(editorPid);
    tick();
    ASSERT_EQ(updates.size(), 2);
    EXPECT_EQ(updates[1].reason, TargetUpdateReason::focusChanged);
    EXPECT_FALSE(updates[1].focusedElement);

    // Neither application has a focused element at this point, so the change of process alone must
    // trigger the update. The last update is checked rather than the number of them.
    windows.front = windows.running[1];
    tick();
    EXPECT_EQ(updates.constLast().reason, TargetUpdateReason::applicationChanged);
    EXPECT_EQ(updates.constLast().application->processIdentifier, otherPid);
    EXPECT_EQ(tracker->observedProcessIdentifier(), otherPid);
}

TEST_F(Tracker, notifications_report_geometry_or_capture_again)
{
    tracker->start();
    // A move keeps the known element and reports only new geometry.
    accessibility.post(editorPid, QStringLiteral("AXMoved"));
    ASSERT_EQ(updates.size(), 2);
    EXPECT_EQ(updates[1].reason, TargetUpdateReason::geometryChanged);
    EXPECT_TRUE(sameElement(updates[1].focusedElement, field));

    auto other = fakeElement(editorPid, QStringLiteral("AXTextArea"));
    // The focus is switched before the notification is posted, because the tracker asks for the
    // focused element again while handling it.
    accessibility.focus[editorPid] = other;
    accessibility.post(editorPid, QStringLiteral("AXUIElementDestroyed"));
    EXPECT_EQ(updates[2].reason, TargetUpdateReason::focusChanged);
    EXPECT_TRUE(sameElement(updates[2].focusedElement, other));
    // The observed elements start with the new field, so registrations follow the focus. value(0)
    // gives a null element instead of asserting if the list is empty.
    EXPECT_TRUE(sameElement(tracker->observedDynamicElements().value(0), other));
}

// An application fetching a paste from our clipboard answers nothing until we serve it.
TEST_F(Tracker, while_paused_neither_the_poll_nor_a_notification_calls_into_the_application)
{
    tracker->start();
    bool paused = true;
    // The tracker consults this function each time, so flipping the local flag pauses and resumes
    // it.
    tracker->isPaused = [&paused] { return paused; };
    // Taken after start(), whose own capture already read the focus; any later read while paused
    // would raise the counter.
    const int reads = accessibility.focusReads;
    auto other = fakeElement(editorPid, QStringLiteral("AXTextArea"));
    accessibility.focus[editorPid] = other;
    accessibility.post(editorPid, QStringLiteral("AXUIElementDestroyed"));
    accessibility.post(editorPid, QStringLiteral("AXMoved"));
    tick();
    EXPECT_EQ(accessibility.focusReads, reads);
    EXPECT_EQ(updates.size(), 1);

    // The poll catches up afterwards.
    paused = false;
    // Notifications posted during the pause are not replayed. The poll notices the new focus by
    // itself, which gives one update in place of the two skipped ones.
    tick();
    ASSERT_EQ(updates.size(), 2);
    EXPECT_TRUE(sameElement(updates[1].focusedElement, other));
}

TEST_F(Tracker, terminations_end_the_observation_only_of_the_observed_application)
{
    tracker->start();
    emit windows.applicationTerminated(otherPid);
    // The termination is handled through the event queue, so it must be processed before the lists
    // are checked.
    QCoreApplication::processEvents();
    // An application that is not observed is still announced as ended, but causes no target
    // update.
    EXPECT_EQ(ended, QList<qint32>{otherPid});
    EXPECT_EQ(updates.size(), 1);

    emit windows.applicationTerminated(editorPid);
    QCoreApplication::processEvents();
    EXPECT_EQ(ended, (QList<qint32>{otherPid, editorPid}));
    ASSERT_EQ(updates.size(), 2);
    EXPECT_FALSE(updates[1].application);
    EXPECT_EQ(updates[1].reason, TargetUpdateReason::applicationChanged);
    EXPECT_FALSE(tracker->observedProcessIdentifier());
    // The list is empty only if the observer object was really destroyed, as its destructor is
    // what removes it.
    EXPECT_TRUE(accessibility.observers.empty());
}

TEST_F(Tracker, a_running_application_named_on_the_command_line_is_the_target)
{
    // The editor is in front, so getting the other process proves that the argument takes
    // precedence.
    auto named = makeTracker({QStringLiteral("--qa-target-bundle=org.example.mail")});
    named->captureCurrentTarget(false, std::nullopt, TargetUpdateReason::manual);
    EXPECT_EQ(named->targetApplication()->processIdentifier, otherPid);

    // No running application has this bundle, so the tracker falls back to the front one.
    auto missing = makeTracker({QStringLiteral("--qa-target-bundle=org.example.absent")});
    missing->captureCurrentTarget(false, std::nullopt, TargetUpdateReason::manual);
    EXPECT_EQ(missing->targetApplication()->processIdentifier, editorPid);
}

TEST_F(Tracker, without_trust_the_application_comes_without_element_or_observer)
{
    // The field is still entered as focused, so its absence below comes from the missing trust and
    // not from missing data. The application is known from the window system, which needs no such
    // permission here.
    accessibility.trusted = false;
    tracker->start();
    EXPECT_EQ(updates[0].application->processIdentifier, editorPid);
    EXPECT_FALSE(updates[0].focusedElement);
    EXPECT_EQ(accessibility.observersCreated, 0);
}

} // namespace
