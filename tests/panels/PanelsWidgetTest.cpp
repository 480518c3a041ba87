/*
 * Checks the panels' places, texts, looks and callbacks without a real desktop layout. FakeScreens
 * hands the controllers a screen layout and pointer position as callbacks, and in-memory
 * AccessibleTreeNode elements stand for the focused fields. Clicks, drags and keys go straight to
 * the widgets. Overlay coordinates run upward from the primary screen's bottom while widget
 * positions run downward from the top, so most expected places are worked out across that flip. A
 * controller builds its panel on show() and gives it up on hide() or dismiss(), which also resets
 * part of the state. Many tests also write snapshots of the looks they reach.
 */
#include "desktop/AXOverlayGeometry.h"
#include "desktop/AccessibleTree.h"
#include "desktop/TargetProcess.h"
#include "panels/FieldMicrophoneController.h"
#include "panels/FieldMicrophoneGallery.h"
#include "panels/OverlayController.h"
#include "panels/PlacementPrompt.h"
#include "panels/RecordingAlertController.h"
#include "records/DictationShortcut.h"
#include "support/WidgetSnapshots.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Two screens in overlay coordinates: the primary 1000 x 800 with a 30-high bar at its top,
// a second 800 x 600 to its right, bottoms aligned. In Qt's coordinates the second screen runs
// from y = 200 to 800.
struct FakeScreens
{
    // Each pair is the whole frame and the part panels may use. As y runs upward, a usable height
    // of 770 from 0 leaves 770 to 800, the bar at the top.
    QList<OverlayScreen> screens{{QRectF(0, 0, 1000, 800), QRectF(0, 0, 1000, 770)},
                                 {QRectF(1000, 0, 800, 600), QRectF(1000, 0, 800, 600)}};
    // Unset means that the pointer's position is not known.
    std::optional<QPointF> mouse;

    // The callbacks hold this object's address, so it must outlive the controllers built from
    // them. In return, a change to mouse or screens is seen at the next placement.
    ScreenEnvironment environment()
    {
        ScreenEnvironment e;
        e.screens = [this] { return screens; };
        e.mouseLocation = [this] { return mouse; };
        e.mainScreen = [] { return std::optional<qsizetype>(0); };
        return e;
    }
};

constexpr qint32 appPid = 4242;

// Both points are relative to the widget as it lies before the drag; the move's global position is
// worked out before the widget can move. The move is built by hand so that it carries the held
// left button, without which it would be a mere hover.
void drag(QWidget* widget, QPoint from, QPoint to)
{
    QTest::mousePress(widget, Qt::LeftButton, {}, from);
    QMouseEvent move(QEvent::MouseMove, QPointF(to), widget->mapToGlobal(QPointF(to)), Qt::NoButton,
                     Qt::LeftButton, {});
    QApplication::sendEvent(widget, &move);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, to);
}

} // namespace

// One HUD is kept throughout and only its state changes, which shows that the widget follows the
// state without being built again.
TEST(RecordingHUD, BothLooksAndTheirButtons)
{
    HUDState state;
    state.setShortcut(DictationShortcut::defaultDictation().displayName());
    state.setDestination(QStringLiteral("Mail"));
    state.setElapsed(QStringLiteral("1:07"));
    state.setLevel(0.6);
    RecordingHUD hud(&state, Theme::accent());
    // The height is fixed, while the width may grow beyond 360 to make room for a long shortcut.
    EXPECT_EQ(hud.height(), 58);
    EXPECT_GE(hud.width(), 360);
    // Without callbacks the buttons do nothing (and do not crash).
    hud.finishButton()->click();
    hud.closeButton()->click();

    int finished = 0, cancelled = 0;
    state.onFinish = [&] { ++finished; };
    state.onCancel = [&] { ++cancelled; };
    EXPECT_EQ(hud.finishButton()->text(), QStringLiteral("Press Ctrl+Alt+Space to finish"));
    // The whole instruction shows, also once the clock reads ten minutes and more.
    for (const char* elapsed : {"1:07", "59:59"}) {
        state.setElapsed(QString::fromLatin1(elapsed));
        // Being at least as wide as its size hint means that the layout has not squeezed the
        // button's text.
        EXPECT_GE(hud.finishButton()->width(), hud.finishButton()->sizeHint().width()) << elapsed;
    }
    state.setElapsed(QStringLiteral("1:07"));
    EXPECT_FALSE(hud.finishButton()->isHidden());
    EXPECT_EQ(hud.closeButton()->accessibleName(),
              QStringLiteral("Stop and save dictation to History"));
    EXPECT_EQ(hud.closeButton()->toolTip(), QStringLiteral("Stop and save to History"));
    hud.finishButton()->click();
    writeSnapshot(&hud, QStringLiteral("recording-panel-recording"));

    state.setIsTranscribing(true);
    // While transcribing there is nothing left to finish, so only the close button stays. Its
    // words change, yet it still calls onCancel.
    EXPECT_TRUE(hud.finishButton()->isHidden());
    EXPECT_EQ(hud.closeButton()->accessibleName(),
              QStringLiteral("Close; dictation will keep saving to History"));
    EXPECT_EQ(hud.closeButton()->toolTip(), QStringLiteral("Close. Saving continues in History"));
    hud.closeButton()->click();
    writeSnapshot(&hud, QStringLiteral("recording-panel-transcribing"));
    // One each: the clicks made before the callbacks were set are not counted, and each button was
    // clicked once afterwards.
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(cancelled, 1);

    // The values fit a line from a base of 5: the middle bar adds 18 times the level (5 + 18 x
    // 0.05 = 5.9) and the outermost 7.2 times (5 + 7.2 x 0.05 = 5.36). At full level that makes 23
    // and 12.2, the same at both ends.
    const QList<qreal> quiet = LevelBars::heights(0.05);
    EXPECT_NEAR(quiet[0], 5.36, 1e-9);
    EXPECT_NEAR(quiet[3], 5.9, 1e-9);
    const QList<qreal> loud = LevelBars::heights(1);
    EXPECT_NEAR(loud[3], 23, 1e-9);
    EXPECT_NEAR(loud[0], 12.2, 1e-9);
    EXPECT_NEAR(loud[6], 12.2, 1e-9);
}

// One panel is followed through several drags, each starting where the last one ended, so the
// expected places build on each other and the order of the steps matters.
TEST(OverlayController, PlacesOnceDragsWithinScreensAndForgetsOnHide)
{
    FakeScreens fake;
    OverlayController controller(fake.environment());
    // A short shortcut keeps the panel at its 360 on any system font.
    controller.state()->setShortcut(QStringLiteral("F5"));
    auto onSecond =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXTextField"), QRectF(1200, 500, 100, 20));
    auto onFirst =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXTextField"), QRectF(10, 10, 100, 20));

    controller.show(onSecond);
    ASSERT_TRUE(controller.panel());
    // Overlay origin (1422, 530) is Qt (1422, 800 - 530 - 58).
    const QPoint corner(1422, 212);
    // From the right, 1800 - 18 - 360 = 1422; from the second screen's top at y = 200, 12 below is
    // 212.
    EXPECT_EQ(controller.panel()->pos(), corner);
    // The flag refuses the focus when the panel is clicked, the attribute below keeps it from
    // being activated when shown. Both are needed for typing to go on in the field.
    EXPECT_TRUE(controller.panel()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(controller.panel()->testAttribute(Qt::WA_ShowWithoutActivating));
    // A field on the other screen does not move a panel that is already up: the place is chosen
    // once per showing.
    controller.show(onFirst);
    EXPECT_EQ(controller.panel()->pos(), corner);

    // A drag shorter than 2 does not move it; a longer one does.
    RecordingHUD* panel = controller.panel();
    drag(panel, QPoint(100, 20), QPoint(101, 20));
    EXPECT_EQ(panel->pos(), corner);
    drag(panel, QPoint(100, 20), QPoint(50, 70));
    EXPECT_EQ(panel->pos(), corner + QPoint(-50, 50));
    // Past the second screen's right and bottom edges: 8 inside.
    drag(panel, QPoint(100, 20), QPoint(900, 900));
    // The drag asks for (1372 + 800, 262 + 880) = (2172, 1142) and ends at (1432, 734), with the
    // whole panel inside the screen.
    EXPECT_EQ(panel->pos(), QPoint(1800 - 360 - 8, 800 - 58 - 8));
    // Wholly off every screen: kept on its own screen.
    drag(panel, QPoint(100, 20), QPoint(100 - 1500, 20 - 920));
    // From (1432, 734) this asks for (-68, -186), which is above all screens. The panel comes back
    // to the nearest corner of the second screen, 8 inside.
    EXPECT_EQ(panel->pos(), QPoint(1000 + 8, 208));
    // Its centre onto the first screen: clamped into that screen's visible frame.
    drag(panel, QPoint(100, 20), QPoint(100 - 1108, 20 + 92));
    // From (1008, 208) this asks for (-100, 300). The centre (80, 329) lies on the first screen,
    // so x is held at 8 and y stays as asked.
    EXPECT_EQ(panel->pos(), QPoint(8, 300));
    // Transcribing keeps the dragged place.
    controller.state()->setIsTranscribing(true);
    controller.show(onSecond);
    EXPECT_EQ(controller.panel(), panel);
    EXPECT_EQ(panel->pos(), QPoint(8, 300));

    controller.state()->setElapsed(QStringLiteral("2:00"));
    controller.state()->setLevel(0.8);
    controller.state()->setDestination(QStringLiteral("Notes"));
    controller.hide();
    // Hiding clears what belongs to one recording: the transcribing look, the clock and the level,
    // which goes back to 0.05. The destination outlives it.
    EXPECT_FALSE(controller.panel());
    EXPECT_FALSE(controller.state()->isTranscribing());
    EXPECT_EQ(controller.state()->elapsed(), QStringLiteral("0:00"));
    EXPECT_EQ(controller.state()->level(), 0.05);
    EXPECT_EQ(controller.state()->destination(), QStringLiteral("Notes"));
    controller.hide(); // without a panel: only the reset

    // The dragged place went with the panel, so the field's screen decides again.
    controller.show(onSecond);
    EXPECT_EQ(controller.panel()->pos(), corner);
}

TEST(OverlayController, FirstPlacedClearOfTheTrayIcon)
{
    FakeScreens fake;
    auto field =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXTextField"), QRectF(1200, 500, 100, 20));
    const QPoint corner(1422, 212); // as placed with nothing in the way
    // The panel covers x 1422 to 1782 and y 212 to 270. The icon at (1760, 204) overlaps it and
    // ends at 228, so the panel goes 8 below, to 236. The icon at x = 1784 only comes within 2 of
    // its edge, which is also too near: 212 + 16 + 8 = 236 again.
    const struct
    {
        const char* name;
        std::optional<QRect> icon;
        QPoint position;
    } cases[] = {
        {"no tray", std::nullopt, corner},
        {"icon elsewhere", QRect(1000, 770, 24, 24), corner},
        {"icon under the corner", QRect(1760, 204, 24, 24), QPoint(1422, 204 + 24 + 8)},
        {"icon just beside it", QRect(1784, 212, 16, 16), QPoint(1422, 212 + 16 + 8)},
    };
    // A panel that is up keeps its place, so each case needs a controller of its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayController controller(fake.environment());
        controller.state()->setShortcut(QStringLiteral("F5"));
        // Set before show(), because that is where the place is chosen. With no rectangle there is
        // nothing to avoid.
        controller.keepClearOf = [&c] { return c.icon; };
        controller.show(field);
        ASSERT_TRUE(controller.panel());
        EXPECT_EQ(controller.panel()->pos(), c.position);
    }
}

// The flip between the two directions of y depends on where the primary screen lies, so the
// layouts put it below, beside and at the origin of the desktop. The panel must land in its usable
// top right corner each time.
TEST(OverlayController, PlacesOnThePrimaryScreenWhereverItLiesOnTheDesktop)
{
    // Qt's frames, y downward from the top of all screens, the primary first; elements are
    // reported in the same coordinates.
    const struct
    {
        const char* layout;
        QList<std::pair<QRect, QRect>> screens;
    } layouts[] = {
        {"primary below another",
         {{QRect(0, 1080, 1920, 1080), QRect(0, 1110, 1920, 1050)},
          {QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1080)}}},
        {"primary right of a taller one, lower",
         {{QRect(2560, 360, 1920, 1080), QRect(2560, 390, 1920, 1050)},
          {QRect(0, 0, 2560, 1440), QRect(0, 0, 2560, 1440)}}},
        {"primary at the top left",
         {{QRect(0, 0, 1920, 1080), QRect(0, 30, 1920, 1050)},
          {QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 1024)}}},
    };
    for (const auto& l : layouts) {
        // Turns Qt's frames into overlay coordinates and keeps their order, so index 0 below is
        // still the primary screen.
        const QList<OverlayScreen> screens = ScreenEnvironment::overlayScreens(l.screens);
        const QRect primary = l.screens[0].first;
        const QRect available = l.screens[0].second;
        auto field =
            AccessibleTreeNode::make(appPid, QStringLiteral("AXTextField"),
                                     QRectF(primary.x() + 100, primary.y() + 400, 200, 30));
        // The field is given in desktop coordinates and the screens in overlay ones: finding it on
        // screen 0 shows that both are flipped about the same line.
        EXPECT_EQ(AXOverlayGeometry::screenContaining(AccessibleRef(field), screens), 0)
            << l.layout;

        ScreenEnvironment environment;
        environment.screens = [&] { return screens; };
        environment.mouseLocation = [] { return std::optional<QPointF>(); };
        environment.mainScreen = [] { return std::optional<qsizetype>(0); };
        OverlayController controller(environment);
        controller.state()->setShortcut(QStringLiteral("F5"));
        controller.show(field);
        ASSERT_TRUE(controller.panel());
        // For the first layout this is 1920 - 18 - 360 = 1542 and 1110 + 12 = 1122. The 1 makes up
        // for QRect::right() being the last column inside.
        EXPECT_EQ(controller.panel()->pos(),
                  QPoint(available.right() + 1 - 18 - 360, available.top() + 12))
            << l.layout;
        // A drag step keeps it where the pointer takes it.
        drag(controller.panel(), QPoint(100, 20), QPoint(60, 50));
        // The pointer goes 40 left and 30 down: in the first layout from (1542, 1122) to (1502,
        // 1152). A wrong flip would make the clamping throw the panel elsewhere.
        EXPECT_EQ(controller.panel()->pos(),
                  QPoint(available.right() + 1 - 18 - 360 - 40, available.top() + 12 + 30))
            << l.layout;
    }
}

TEST(PlacementPrompt, WaitingAndInsertingLooks)
{
    FakeScreens fake;
    // The prompt has no field to go by, so the screen under the pointer decides; in overlay
    // coordinates this point is on the second one.
    fake.mouse = QPointF(1500, 100);
    PlacementOverlayController controller(fake.environment());
    controller.show(QStringLiteral("Click a text field to insert your transcript."));
    PlacementPrompt* prompt = controller.panel();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->size(), QSize(370, 58));
    // 1800 - 370 - 18 = 1412 across and 200 + 12 = 212 down, the same margins as the recording
    // panel's.
    EXPECT_EQ(prompt->pos(), QPoint(1800 - 370 - 18, 200 + 12));
    // The whole sentence shows, on two lines where one is too narrow for it.
    EXPECT_EQ(prompt->shownText().simplified(),
              QStringLiteral("Click a text field to insert your transcript."));
    prompt->copyButton()->click(); // no callbacks: nothing
    prompt->dismissButton()->click();
    int copies = 0, cancels = 0;
    // Set after the prompt was built and still reached by its buttons, so the callback is looked
    // up at the click and not when the prompt is made.
    controller.state()->onCopy = [&] { ++copies; };
    controller.state()->onCancel = [&] { ++cancels; };
    prompt->copyButton()->click();
    prompt->dismissButton()->click();
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(prompt->dismissButton()->accessibleName(),
              QStringLiteral("Dismiss transcript placement"));
    writeSnapshot(prompt, QStringLiteral("placement-prompt-waiting"));

    // A new message while shown: placed again on the screen now under the pointer.
    fake.mouse = QPointF(100, 100);
    controller.show(
        QStringLiteral("Password fields are excluded. Choose another field. ").repeated(3));
    // The widget is kept and only its text and place change. On the first screen that is 1000 -
    // 370 - 18 = 612 and 42, just below the bar.
    EXPECT_EQ(controller.panel(), prompt);
    EXPECT_EQ(prompt->pos(), QPoint(1000 - 370 - 18, 30 + 12));
    // Three repeats are more than the prompt can hold: the start stays readable and an ellipsis
    // ends the text.
    EXPECT_TRUE(prompt->shownText().endsWith(QStringLiteral("…")));
    EXPECT_TRUE(prompt->shownText().startsWith(QStringLiteral("Password fields")));
    writeSnapshot(prompt, QStringLiteral("placement-prompt-long-message"));

    controller.state()->setIsInserting(true);
    EXPECT_EQ(prompt->shownText(), QStringLiteral("Inserting…"));
    // With both buttons gone, the user can neither copy nor dismiss from the prompt while the text
    // is being inserted.
    EXPECT_TRUE(prompt->copyButton()->isHidden());
    EXPECT_TRUE(prompt->dismissButton()->isHidden());
    writeSnapshot(prompt, QStringLiteral("placement-prompt-inserting"));

    controller.hide();
    EXPECT_FALSE(controller.panel());
    // Hiding ends the inserting look but leaves the last message in the state.
    EXPECT_FALSE(controller.state()->isInserting());
    EXPECT_TRUE(controller.state()->message().startsWith(QStringLiteral("Password fields")));
}

// One controller shows a row of alerts, each replacing the one before. The beep is a callback that
// notes the time, so the test can count beeps and measure the gap between them without any sound.
TEST(RecordingAlertController, OneAlertItsActionAndItsLooks)
{
    FakeScreens fake;
    QList<qint64> beeps;
    QElapsedTimer clock;
    clock.start();
    RecordingAlertController alerts(fake.environment(), [&] { beeps.append(clock.elapsed()); });
    int history = 0;
    alerts.onOpenHistory = [&] { ++history; };

    const QUuid entry = QUuid::createUuid();
    alerts.show(QStringLiteral("Recording stopped"), QStringLiteral("The microphone went away."),
                false, QStringLiteral("Open History"), entry);
    // A QPointer turns null when the widget is deleted, which lets the test see the replaced alert
    // go.
    QPointer<RecordingAlertView> first = alerts.panel();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width(), 350);
    EXPECT_GE(first->height(), 156);
    // Right edge 16 inside, top 16 below the bar of the main screen.
    EXPECT_EQ(first->pos(), QPoint(1000 - 366, 30 + 16));
    EXPECT_EQ(first->statusSymbol(), QStringLiteral("mic.slash.fill"));
    writeSnapshot(first, QStringLiteral("recording-alert-with-action"));
    EXPECT_EQ(alerts.entryID(), entry);

    alerts.show(QStringLiteral("Copied"), QStringLiteral("Paste it where you want it."), false,
                std::nullopt, std::nullopt, false, true);
    // Off the screen at once, deleted once back in the event loop.
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isHidden());
    EXPECT_TRUE(waitUntil([&] {
        // A widget given to deleteLater() waits for a DeferredDelete event, which processEvents()
        // does not deliver, so the event is sent by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !first;
    }));
    ASSERT_TRUE(alerts.panel());
    // Without an action button the alert shrinks from at least 156 to 96.
    EXPECT_EQ(alerts.panel()->height(), 96);
    EXPECT_FALSE(alerts.panel()->actionButton());
    EXPECT_EQ(alerts.panel()->statusSymbol(), QStringLiteral("checkmark.circle.fill"));
    writeSnapshot(alerts.panel(), QStringLiteral("recording-alert-success"));
    alerts.show(QStringLiteral("Transcribing"), QStringLiteral("Your saved recording."), false,
                std::nullopt, std::nullopt, true);
    EXPECT_EQ(alerts.panel()->statusSymbol(), QString());
    writeSnapshot(alerts.panel(), QStringLiteral("recording-alert-working"));

    // No action given: the button opens History after dismissing.
    alerts.show(QStringLiteral("Failed"), QStringLiteral("Try again."), false,
                QStringLiteral("Open History"), entry);
    alerts.panel()->actionButton()->click();
    EXPECT_EQ(history, 1);
    EXPECT_FALSE(alerts.panel());
    // Dismissing clears the entry and the action title, so a later reader finds no alert to act
    // on, while the title stays as it was last shown.
    EXPECT_FALSE(alerts.entryID());
    EXPECT_FALSE(alerts.actionTitle());
    EXPECT_EQ(alerts.title(), QStringLiteral("Failed"));

    // Neither an action nor History: the button only dismisses.
    alerts.onOpenHistory = nullptr;
    alerts.show(QStringLiteral("Failed"), QStringLiteral("Try again."), false,
                QStringLiteral("OK"));
    alerts.panel()->actionButton()->click();
    EXPECT_FALSE(alerts.panel());

    // An action that shows a new alert: the new one stays.
    alerts.show(QStringLiteral("Failed"), QStringLiteral("Try again."), false,
                QStringLiteral("Retry"), entry, false, false,
                [&] { alerts.show(QStringLiteral("Retrying"), QStringLiteral("…"), false); });
    // The old alert has to be dismissed before its action runs. The other way round, the dismissal
    // would close the alert that the action has just shown.
    alerts.panel()->actionButton()->click();
    ASSERT_TRUE(alerts.panel());
    EXPECT_EQ(alerts.title(), QStringLiteral("Retrying"));

    // Escape closes; Return runs the action.
    int retried = 0;
    alerts.show(QStringLiteral("Failed"), QString(), false, QStringLiteral("Retry"), entry, false,
                false, [&] { ++retried; });
    // Keys go straight to the panel here; whether it gets the keyboard on a real desktop is for
    // PanelsIntegrationTest to check.
    QTest::keyClick(alerts.panel(), Qt::Key_Return);
    EXPECT_EQ(retried, 1);
    alerts.show(QStringLiteral("Failed"), QString(), false, QStringLiteral("Retry"));
    QTest::keyClick(alerts.panel(), Qt::Key_Escape);
    EXPECT_FALSE(alerts.panel());
    // All alerts so far passed false as their third argument.
    EXPECT_TRUE(beeps.isEmpty());

    // Two beeps 0.25 s apart, even when the alert is closed at once.
    alerts.show(QStringLiteral("Limit reached"), QString(), true);
    // The second beep is still due when the alert closes, so it must not hang on the panel's life.
    alerts.dismiss();
    ASSERT_TRUE(waitUntil([&] { return beeps.size() == 2; })) << beeps.size() << " beeps";
    // The lower bound is the intended gap; the upper one is wide, so a busy machine does not fail
    // the test.
    EXPECT_GE(beeps[1] - beeps[0], 250);
    EXPECT_LT(beeps[1] - beeps[0], 1000);
}

// A title longer than its row wraps whole, and what follows moves down to make room.
TEST(RecordingAlertController, ALongTitleWrapsAndPushesTheRestDown)
{
    FakeScreens fake;
    RecordingAlertController alerts(fake.environment(), [] {});
    const QString detail = QStringLiteral(
        "The microphone went away while you were speaking. What was recorded until then is "
        "saved in History, where you can transcribe it again.");
    // An alert with a short title gives the height to compare with. The detail is the same
    // throughout, so only the title can make a difference.
    alerts.show(QStringLiteral("Stopped"), detail, false);
    ASSERT_TRUE(alerts.panel());
    const int oneLine = alerts.panel()->height();
    const QString titles[] = {
        QStringLiteral("Recording stopped unexpectedly"),
        QStringLiteral("Recording stopped unexpectedly while the microphone was in use"),
    };
    for (const QString& title : titles) {
        alerts.show(title, detail, false);
        RecordingAlertView* view = alerts.panel();
        ASSERT_TRUE(view);
        // Found by its exact text, so a title cut short in the label would not be found at all.
        QLabel* shown = nullptr;
        for (QLabel* label : view->findChildren<QLabel*>())
            if (label->text() == title)
                shown = label;
        ASSERT_TRUE(shown) << "no label shows \"" << title.toStdString() << "\" whole";
        // The title's row ends before the close button, so even a long title cannot run under it.
        EXPECT_LE(shown->geometry().right(), view->closeButton()->x());
        // 24 stands for the title row of the short alert: a label 48 high must make the alert at
        // least 48 - 24 = 24 higher.
        EXPECT_GE(view->height(), oneLine + shown->height() - 24) << title.toStdString();
        // The loop variable is a reference into the array, so its address tells the first title
        // from the second.
        writeSnapshot(view, &title == &titles[0] ? QStringLiteral("recording-alert-title")
                                                 : QStringLiteral("recording-alert-long-title"));
    }
}

// The failure alert's button reads as it is drawn: the "&" of "Retry & copy" is no mnemonic, so a
// screen reader gets the words as written and the button has no Alt+Space shortcut.
TEST(RecordingAlertController, AnActionTitleWithAnAmpersandIsReadAsWritten)
{
    FakeScreens fake;
    RecordingAlertController alerts(fake.environment(), [] {});
    int retried = 0;
    alerts.show(QStringLiteral("Dictation wasn’t transcribed"), QStringLiteral("No connection."),
                false, QStringLiteral("Retry & copy"), QUuid::createUuid(), false, false,
                [&] { ++retried; });
    ASSERT_TRUE(alerts.panel());
    QAbstractButton* button = alerts.panel()->actionButton();
    ASSERT_TRUE(button);
    // Qt keeps this interface in its own cache, so it is not deleted here.
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(button);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text(QAccessible::Name).toStdString(), "Retry & copy");
    EXPECT_EQ(read->text(QAccessible::Accelerator).toStdString(), "");
    EXPECT_TRUE(button->shortcut().isEmpty()) << button->shortcut().toString().toStdString();
    // QAbstractButton::text() is not virtual, so the cast decides whose text() is called.
    EXPECT_EQ(static_cast<ThemedButton*>(button)->text(), QStringLiteral("Retry & copy"));
    // Drawn whole: the button is as wide as the words with the ampersand.
    EXPECT_GE(button->width(),
              QFontMetrics(button->font()).horizontalAdvance(QStringLiteral("Retry & copy")));
    // The click still reaches the action, so the literal ampersand costs nothing but the mnemonic.
    button->click();
    EXPECT_EQ(retried, 1);
}

TEST(FieldMicrophone, PlacedBesideTheFieldMovedAndHidden)
{
    FakeScreens fake;
    FieldMicrophoneController controller(fake.environment());
    // Nothing interactive under any candidate.
    controller.hitTestFor = [](const AccessibleRef&) {
        return AXOverlayGeometry::HitTest(
            [](const QPointF&) { return std::optional<AccessibleRef>(AccessibleRef()); });
    };
    auto window =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXWindow"), QRectF(0, 0, 1000, 700));
    auto field =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXTextField"), QRectF(300, 100, 200, 44));
    auto other =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXTextField"), QRectF(300, 300, 200, 44));
    // Both fields hang under one window, which is how the controller can come to know of
    // neighbouring elements.
    window->add(field);
    window->add(other);

    controller.show(field);
    FieldMicrophoneButton* button = controller.panel();
    ASSERT_TRUE(button);
    // The field ends at 300 + 200 = 500 and the button stands 6 further. Both are 44 high, so
    // their tops agree.
    EXPECT_EQ(button->pos(), QPoint(506, 100));
    controller.show(other);
    // Moving to another field reuses the button instead of building a second one.
    EXPECT_EQ(controller.panel(), button);
    EXPECT_EQ(button->pos(), QPoint(506, 300));

    // A control right of the field sends the button left.
    auto send =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXButton"), QRectF(510, 300, 30, 44));
    window->add(send);
    controller.show(other);
    // At 506 to 550 the button would cover the control at 510 to 540. On the left it starts at 300
    // - 6 - 44 = 250.
    EXPECT_EQ(button->pos(), QPoint(250, 300));

    // A field 1 high: no place, the panel goes; the next show makes a new one.
    auto thin =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXTextField"), QRectF(300, 500, 200, 1));
    controller.show(thin);
    EXPECT_FALSE(controller.panel());
    controller.show(field);
    ASSERT_TRUE(controller.panel());

    int toggles = 0;
    controller.state()->onToggle = [&] { ++toggles; };
    EXPECT_EQ(controller.panel()->accessibleName(), QStringLiteral("Start dictation"));
    EXPECT_EQ(controller.panel()->symbol(), QStringLiteral("mic.fill"));
    writeSnapshot(controller.panel(), QStringLiteral("field-microphone-idle"));
    controller.state()->setIsRecording(true);
    EXPECT_EQ(controller.panel()->symbol(), QStringLiteral("stop.fill"));
    EXPECT_EQ(controller.panel()->accessibleName(), QStringLiteral("Stop dictation"));
    EXPECT_EQ(controller.panel()->accessibleDescription(),
              QStringLiteral("Stops recording and inserts into the focused text field"));
    // The colour does not have to be there at once after the state changes, so it is polled before
    // the snapshot is taken.
    EXPECT_TRUE(waitUntil([&] { return controller.panel()->fillColor() == Theme::recording(); }));
    writeSnapshot(controller.panel(), QStringLiteral("field-microphone-recording"));
    QTest::mouseClick(controller.panel(), Qt::LeftButton, {}, QPoint(22, 22));
    // The corner lies outside the round hit area.
    QTest::mouseClick(controller.panel(), Qt::LeftButton, {}, QPoint(1, 1));
    // Two clicks were made and one counted: the click in the middle.
    EXPECT_EQ(toggles, 1);
}

TEST(FieldMicrophone, WithoutACompositorTheWindowIsRound)
{
    FakeScreens fake;
    auto window =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXWindow"), QRectF(0, 0, 1000, 700));
    auto field =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXTextField"), QRectF(300, 100, 200, 44));
    window->add(field);
    for (const bool compositing : {true, false}) {
        SCOPED_TRACE(compositing ? "compositing" : "no compositor");
        // A new controller for each round, because compositing is set before the panel is built
        // and the panel takes its form from it.
        FieldMicrophoneController controller(fake.environment());
        controller.hitTestFor = [](const AccessibleRef&) {
            return AXOverlayGeometry::HitTest(
                [](const QPointF&) { return std::optional<AccessibleRef>(AccessibleRef()); });
        };
        controller.compositing = [compositing] { return compositing; };
        controller.show(field);
        ASSERT_TRUE(controller.panel());
        const QRegion mask = controller.panel()->mask();
        // A translucent background needs a compositor to blend it; without one the window is
        // opaque and the mask gives it its shape.
        EXPECT_EQ(controller.panel()->testAttribute(Qt::WA_TranslucentBackground), compositing);
        if (compositing) {
            EXPECT_TRUE(mask.isEmpty());
            continue;
        }
        // The corners would show as a black square: they are outside the window.
        EXPECT_FALSE(mask.contains(QPoint(3, 3)));
        // Measured from the centre (22, 22), (3, 3) is about 27 away and (40, 40) about 25, both
        // beyond the radius of 22, while (22, 6) is only 16 away.
        EXPECT_FALSE(mask.contains(QPoint(40, 40)));
        EXPECT_TRUE(mask.contains(QPoint(22, 22)));
        EXPECT_TRUE(mask.contains(QPoint(22, 6)));
    }
}

// The recording panel, the placement prompt and the alert are drawn with round corners, which
// only a compositor blends: without one each window takes its rounded shape.
TEST(FloatingPanels, WithoutACompositorTheRoundedPanelsTakeTheirShape)
{
    FakeScreens fake;
    for (const bool compositing : {true, false}) {
        SCOPED_TRACE(compositing ? "compositing" : "no compositor");
        // Copies the flag, so each controller can keep the callback on its own.
        const auto composited = [compositing] { return compositing; };
        OverlayController hud(fake.environment());
        hud.compositing = composited;
        hud.show(nullptr);
        PlacementOverlayController placement(fake.environment());
        placement.compositing = composited;
        placement.show(QStringLiteral("Click a text field to insert your transcript."));
        RecordingAlertController alerts(fake.environment(), [] {});
        alerts.compositing = composited;
        alerts.show(QStringLiteral("Recording stopped unexpectedly"),
                    QStringLiteral("The microphone went away."), false,
                    QStringLiteral("Open History"));
        // The number beside each panel is its corner radius, used below to find a point just past
        // the curve.
        const std::pair<QWidget*, int> panels[] = {
            {hud.panel(), 15}, {placement.panel(), 15}, {alerts.panel(), 14}};
        for (const auto& [panel, radius] : panels) {
            ASSERT_TRUE(panel);
            SCOPED_TRACE(panel->windowTitle().toStdString());
            EXPECT_EQ(panel->testAttribute(Qt::WA_TranslucentBackground), compositing);
            const QRegion mask = panel->mask();
            if (compositing) {
                // QWidget::mask() is an empty region when no mask is set: the window then keeps
                // its full rectangle and blending makes the corners.
                EXPECT_TRUE(mask.isEmpty());
                continue;
            }
            // With a radius of 15 the curve's centre is (15, 15). The point (1, 1) is about 19.8
            // from it and so outside, while (16, 1) is past the curve on the straight top edge and
            // must belong to the window.
            const int w = panel->width(), h = panel->height();
            // Off in each corner, a pixel in from both edges; on along every edge and within.
            for (const QPoint corner :
                 {QPoint(1, 1), QPoint(w - 2, 1), QPoint(1, h - 2), QPoint(w - 2, h - 2)})
                EXPECT_FALSE(mask.contains(corner)) << corner.x() << "," << corner.y();
            for (const QPoint on :
                 {QPoint(w / 2, 0), QPoint(w / 2, h - 1), QPoint(0, h / 2), QPoint(w - 1, h / 2),
                  QPoint(radius + 1, 1), QPoint(w / 2, h / 2)})
                EXPECT_TRUE(mask.contains(on)) << on.x() << "," << on.y();
        }
    }
}

TEST(FieldMicrophone, GalleryShowsBothLooks)
{
    // Both states are handed over by address, so they are declared before the gallery and outlive
    // it.
    FieldMicrophoneState idle, recording;
    recording.setIsRecording(true);
    FieldMicrophoneGallery gallery(&idle, &recording);
    EXPECT_EQ(gallery.size(), QSize(420, 170));
    // findChildren() lists children in the order they were added, so the idle button comes before
    // the recording one.
    const auto buttons = gallery.findChildren<FieldMicrophoneButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->symbol(), QStringLiteral("mic.fill"));
    EXPECT_EQ(buttons[1]->symbol(), QStringLiteral("stop.fill"));
    writeSnapshot(&gallery, QStringLiteral("field-microphone-gallery"));
}
