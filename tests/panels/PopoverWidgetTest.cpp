/*
 * Checks that the tray popover and the status bar controller turn plain state values into the
 * right texts, symbols, colours, sizes and positions. The popover content is built from a state
 * and a set of callbacks, then handed changed states through setState. The controller instead
 * pulls its state through model functions, so a test changes the local variable behind them, calls
 * modelChanged and waits until the result shows. Snapshots are written at several stages of the
 * popover tests, next to the assertions.
 */
#include "desktop/TargetProcess.h"
#include "panels/MenuPopoverView.h"
#include "panels/StatusBarController.h"
#include "support/WidgetSnapshots.h"
#include "ui/Theme.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Only the three texts are set here; the remaining fields keep their defaults. Those defaults must
// leave the dictation row enabled, because a test below clicks it in this state and expects the
// callback to run.
MenuPopoverState readyState()
{
    MenuPopoverState s;
    s.dictateTitle = QStringLiteral("Start dictation");
    s.dictateShortcut = QStringLiteral("Ctrl+Alt+Space");
    s.notesShortcut = QStringLiteral("Alt+Shift+R");
    return s;
}

} // namespace

TEST(MenuPopover, RowsFollowTheState)
{
    // The callbacks capture these counters by reference, so they are declared before the content
    // and outlive it.
    int dictations = 0, recordings = 0, opens = 0;
    MenuPopoverActions actions{[&] { ++dictations; }, [&] { ++recordings; }, [&] { ++opens; }};
    MenuPopoverState s = readyState();
    s.dictateDetail = QString();
    MenuPopoverContent content(s, actions);
    EXPECT_EQ(content.width(), 300);
    EXPECT_EQ(content.dictationRow()->content().symbol, QStringLiteral("mic"));
    EXPECT_FALSE(content.dictationRow()->showsDetail());
    // A row without a detail line is 32 high. The transcribing state further down adds a detail
    // and expects 40, so the height depends on whether that second line is shown.
    EXPECT_EQ(content.dictationRow()->height(), 32);
    EXPECT_EQ(
        content.dictationRow()->accessibleDescription(),
        QStringLiteral("Starts dictation now; if needed, choose a text field after transcription"));
    EXPECT_EQ(content.notesRow()->text(), QStringLiteral("New recording"));
    EXPECT_EQ(content.notesRow()->content().symbol, QStringLiteral("waveform"));
    EXPECT_EQ(content.notesRow()->symbolColor(), Theme::muted());
    EXPECT_EQ(content.notesRow()->trailingColor(), Theme::quiet());
    EXPECT_FALSE(content.messageLine());
    EXPECT_EQ(content.openRow()->text(), QStringLiteral("Open Ondrel"));
    content.dictationRow()->click();
    content.notesRow()->click();
    content.openRow()->click();
    // One click on each of three rows gives 1 + 1 + 1. The dictation counter is checked by itself
    // later, where it must still be 1 after a click on the disabled row.
    EXPECT_EQ(dictations + recordings + opens, 3);
    writeSnapshot(&content, QStringLiteral("popover-ready"));

    // Transcribing and not enabled: spinner in place of the shortcut, dimmed, deaf.
    s.isTranscribing = true;
    s.dictateEnabled = false;
    s.dictateDetail = QStringLiteral("Transcribing your last dictation");
    // The same content object goes through the successive states, so what an earlier state showed
    // must be undone by the next. Rows are fetched again through their accessors for each check,
    // which keeps the test independent of whether setState reuses them.
    content.setState(s);
    EXPECT_EQ(content.dictationRow()->content().symbol, QStringLiteral("mic"));
    EXPECT_TRUE(content.dictationRow()->content().showsProgress);
    EXPECT_FALSE(content.dictationRow()->showsTrailing());
    EXPECT_FALSE(content.dictationRow()->isEnabled());
    EXPECT_EQ(content.dictationRow()->height(), 40);
    QTest::mouseClick(content.dictationRow(), Qt::LeftButton);
    EXPECT_EQ(dictations, 1);
    writeSnapshot(&content, QStringLiteral("popover-transcribing"));

    // Dictating while a note records; a long error message wraps.
    s = readyState();
    s.isDictating = true;
    s.recordingElapsed = QStringLiteral("1:05");
    s.message = QStringLiteral("Couldn’t reach the transcription service. Your recording is kept "
                               "in History; try again from there.");
    s.messageIsError = true;
    content.setState(s);
    EXPECT_EQ(content.dictationRow()->content().symbol, QStringLiteral("stop.fill"));
    EXPECT_TRUE(content.dictationRow()->showsTrailing());
    EXPECT_EQ(content.notesRow()->text(), QStringLiteral("Stop recording"));
    // The state still carries the Alt+Shift+R shortcut from readyState(), so this shows that the
    // elapsed time takes the shortcut's place while a note records.
    EXPECT_EQ(content.notesRow()->content().trailing, QStringLiteral("1:05"));
    EXPECT_EQ(content.notesRow()->symbolColor(), Theme::recording());
    EXPECT_EQ(content.notesRow()->trailingColor(), Theme::recording());
    ASSERT_TRUE(content.messageLine());
    EXPECT_EQ(content.messageSymbol(), QStringLiteral("exclamationmark.triangle.fill"));
    // The bound works out to two line heights of the 11.5 font plus 10. It is computed from the
    // font's metrics because the line height differs between systems.
    EXPECT_GT(content.messageLine()->height(),
              14 + 2 * QFontMetrics(Theme::font(11.5)).height() - 4);
    EXPECT_EQ(content.width(), 300);
    writeSnapshot(&content, QStringLiteral("popover-recording-with-error"));

    // The dictating flag stays set from the state before; only the message and the notes fields
    // change. The symbol therefore follows messageIsError and not the mere presence of a message.
    s.messageIsError = false;
    s.message = QStringLiteral("Transcript copied. Paste it where you want it.");
    // The row's trailing text can come from the shortcut or from the elapsed time, so both are
    // cleared before the test expects nothing there.
    s.notesShortcut = QString();
    s.recordingElapsed.reset();
    content.setState(s);
    EXPECT_EQ(content.messageSymbol(), QStringLiteral("doc.on.clipboard"));
    EXPECT_FALSE(content.notesRow()->showsTrailing());
    writeSnapshot(&content, QStringLiteral("popover-copied"));
}

// Beside the default shortcut the dictation row's detail shows whole; the trailing text is the
// system font, whose digits keep one width as a clock runs.
TEST(MenuPopover, TheDictationRowsTextsShowWholeBesideTheShortcut)
{
    MenuPopoverState s = readyState();
    s.dictateTitle = QStringLiteral("Dictate");
    s.dictateDetail = QStringLiteral("Allow microphone access");
    MenuPopoverContent content(s, MenuPopoverActions{});
    // The content is never shown before it is measured, so its layout has to be run by hand.
    // Without this the row might not have its final width when the checks below read it.
    content.layout()->activate();
    const PopoverRow* row = content.dictationRow();
    EXPECT_EQ(row->width(), 284);
    // Compares the room left for text with the measured width of the detail string, so a wider
    // shortcut or larger margins fail here before the text gets cut.
    EXPECT_GE(row->textWidth(), QFontMetrics(Theme::font(11)).horizontalAdvance(*s.dictateDetail));
    const QFont trailing = PopoverRow::trailingFont();
    EXPECT_EQ(trailing.family(), Theme::font(12).family());
    const QFontMetricsF digits(trailing);
    for (QChar digit : QStringLiteral("123456789"))
        EXPECT_EQ(digits.horizontalAdvance(digit), digits.horizontalAdvance(QChar('0')));
    writeSnapshot(&content, QStringLiteral("popover-microphone"));
}

// The popover is centred on the icon, 4 pixels away from it. QRect(500, 0, 22, 22) has its integer
// centre at x = 510, so the left edge is 510 - 150 = 360 and the top is 22 + 4 = 26. With the icon
// at y = 778, below would start at 804, past the 800 high screen, so it goes above. With the icon
// at x = 990, centring would give 844 and run off the right, so x is held at 1000 - 300 = 700.
TEST(MenuPopover, PlacedUnderTheIconOrAboveItInsideTheScreen)
{
    const QSize size(300, 150);
    const QRect screen(0, 0, 1000, 800);
    EXPECT_EQ(MenuPopoverView::placement(size, QRect(500, 0, 22, 22), screen), QPoint(360, 26));
    EXPECT_EQ(MenuPopoverView::placement(size, QRect(500, 778, 22, 22), screen),
              QPoint(360, 778 - 4 - 150));
    EXPECT_EQ(MenuPopoverView::placement(size, QRect(990, 0, 10, 22), screen), QPoint(700, 26));
}

TEST(StatusBarController, SymbolsTooltipsAndPopoverFollowTheModel)
{
    // The model functions read this variable by reference. It is declared before the controller so
    // that it is still alive for as long as the controller can call them.
    StatusBarState state{DictationPhase::ready(), QStringLiteral("Ready"), std::nullopt};
    int prepared = 0;
    StatusBarController::Model model;
    model.state = [&] { return state; };
    model.popoverState = [] { return readyState(); };
    model.prepareTarget = [&] { ++prepared; };
    StatusBarController controller(model);
    ASSERT_TRUE(controller.statusItem());
    EXPECT_EQ(controller.symbolName(), QStringLiteral("mic.circle.fill"));
    EXPECT_TRUE(controller.isTemplate());
    EXPECT_EQ(controller.title(), QStringLiteral("Ondrel"));
    EXPECT_EQ(controller.statusItem()->toolTip(), QStringLiteral("Ondrel - Ready"));
    controller.installStatusItem(); // a second installation adds nothing
    // Kept to compare after the state changes: the same tray item must be updated in place, not
    // replaced by a new one.
    const QSystemTrayIcon* item = controller.statusItem();

    // A notes recording at 65 s: red record symbol, clock.
    state.notesElapsedMs = 65'400;
    controller.modelChanged();
    // The refresh may run after modelChanged has returned, so the test waits for the symbol first.
    // The checks that follow rely on the same refresh having set the title, tooltip and colour
    // mode too.
    EXPECT_TRUE(waitUntil([&] {
        return controller.symbolName() == QStringLiteral("record.circle.fill");
    })) << controller.symbolName().toStdString();
    EXPECT_FALSE(controller.isTemplate());
    EXPECT_EQ(controller.title(), QStringLiteral("1:05"));
    EXPECT_EQ(controller.statusText(), QStringLiteral("Recording a note, 1:05"));
    EXPECT_EQ(controller.statusItem()->toolTip(),
              QStringLiteral("Ondrel - Recording a note, 1:05"));
    EXPECT_EQ(controller.statusItem(), item);

    // The popover opens on the toggle, preparing the target; it stays open for copied.
    controller.togglePopover();
    EXPECT_GE(prepared, 1);
    ASSERT_TRUE(controller.popover());
    EXPECT_TRUE(waitUntil([&] { return controller.popover()->isVisible(); }));
    state.phase = DictationPhase::copied(QStringLiteral("Copied"));
    state.notesElapsedMs = 66'400; // shows when the refresh has run
    controller.modelChanged();
    // The popover was already visible, so checking it straight away would prove nothing about the
    // copied phase. The title moving from 1:05 to 1:06 shows that the new state has been taken in.
    EXPECT_TRUE(waitUntil([&] { return controller.title() == QStringLiteral("1:06"); }));
    EXPECT_TRUE(controller.popover()->isVisible());

    // A dictation during the note: waveform, still red, clock kept; the popover closes.
    state.phase = DictationPhase::recording();
    controller.modelChanged();
    EXPECT_TRUE(waitUntil([&] {
        return controller.symbolName() == QStringLiteral("waveform.circle.fill");
    })) << controller.symbolName().toStdString();
    EXPECT_FALSE(controller.isTemplate());
    EXPECT_EQ(controller.title(), QStringLiteral("1:06"));
    // Closing hides the popover but keeps the object, since popover() is still dereferenced here.
    EXPECT_FALSE(controller.popover()->isVisible());

    state.phase = DictationPhase::ready();
    state.notesElapsedMs.reset();
    controller.modelChanged();
    EXPECT_TRUE(waitUntil([&] {
        return controller.symbolName() == QStringLiteral("mic.circle.fill");
    })) << controller.symbolName().toStdString();
    EXPECT_TRUE(controller.isTemplate());
    EXPECT_EQ(controller.title(), QStringLiteral("Ondrel"));

    // Milliseconds are cut down to whole seconds, not rounded: 59'999 stays at 0:59. Hours appear
    // only from 3'600'000 on, and minutes are then padded to two digits, so 3'725'000, which is
    // 3600 + 120 + 5 seconds, reads 1:02:05.
    const struct
    {
        qint64 ms;
        const char* text;
    } clocks[] = {{0, "0:00"},
                  {59'999, "0:59"},
                  {3'599'000, "59:59"},
                  {3'600'000, "1:00:00"},
                  {3'725'000, "1:02:05"}};
    for (const auto& c : clocks)
        EXPECT_EQ(StatusBarController::clock(c.ms), QString::fromLatin1(c.text)) << c.ms;
}

// The tray icon reads on any panel: in the colour the tray's host asks for when it says, else
// light with a dark rim, so it shows on a light panel as on a dark one.
TEST(StatusBarController, TheIconFollowsTheTrayHostsColourOrCarriesARim)
{
    // Counts the clearly dark and clearly light pixels of an icon drawn at 22 by 22. Pixels with
    // alpha below 200 are skipped, as soft edges would blur the result, and lightness from 90 to
    // 170 counts as neither. A pixel of (40, 40, 40) has lightness 40 and is counted as dark.
    const auto darkAndLight = [](const QIcon& icon) {
        const QImage image = icon.pixmap(QSize(22, 22)).toImage();
        int dark = 0, light = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() < 200)
                    continue;
                if (pixel.lightness() < 90)
                    ++dark;
                else if (pixel.lightness() > 170)
                    ++light;
            }
        return std::pair{dark, light};
    };
    StatusBarState state{DictationPhase::ready(), QStringLiteral("Ready"), std::nullopt};
    std::optional<QColor> host;
    StatusBarController::Model model;
    model.state = [&] { return state; };
    model.popoverState = [] { return readyState(); };
    model.trayForeground = [&] { return host; };

    // With no colour from the host, the icon must hold both kinds of pixel: a dark rim and a light
    // glyph.
    StatusBarController unknown(model);
    EXPECT_TRUE(unknown.isIconOutlined());
    const auto [rim, glyph] = darkAndLight(unknown.statusItem()->icon());
    EXPECT_GT(rim, 10);
    EXPECT_GT(glyph, 10);

    host = QColor(40, 40, 40); // a light panel's dark foreground
    // A second controller is built after the host colour is set, so it has the colour from its
    // first drawing. No light pixels may remain, which rules out a leftover light glyph.
    StatusBarController told(model);
    EXPECT_FALSE(told.isIconOutlined());
    EXPECT_EQ(told.iconColor(), QColor(40, 40, 40));
    EXPECT_EQ(darkAndLight(told.statusItem()->icon()).second, 0);

    // A notes recording stays red whatever the host says.
    state.notesElapsedMs = 1000;
    told.modelChanged();
    // Leaving template mode is the sign that the refresh has run; before that, iconColor() would
    // still give the host's grey.
    EXPECT_TRUE(waitUntil([&] { return !told.isTemplate(); }));
    EXPECT_EQ(told.iconColor(), QColor(255, 59, 48));
}

TEST(MenuPopover, WithoutNotesThereIsNoRecordingRow)
{
    // The second callback is left empty while the state is the usual ready one, so it is the
    // missing action that removes the row. notesRow() then returns null, and callers have to check
    // it before use.
    MenuPopoverActions actions{[] {}, {}, [] {}};
    MenuPopoverContent content(readyState(), actions);
    EXPECT_FALSE(content.notesRow());
    EXPECT_EQ(content.openRow()->text(), QStringLiteral("Open Ondrel"));
}
