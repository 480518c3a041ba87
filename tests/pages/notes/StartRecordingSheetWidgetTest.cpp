/*
 * Checks a dialog in which the user picks one of two recording sources and then starts or cancels.
 * Each test builds a `Sheet`, whose callbacks record starts and cancels, drives the real widget
 * with mouse and key events, and reads the outcome back from the widget, its accessible values and
 * those records. `setInputs` supplies the outside state: whether computer audio is supported, a
 * problem text if there is one, and whether a start is under way.
 */
#include "pages/notes/StartRecordingSheet.h"
#include "support/WidgetSnapshots.h"
#include "ui/Placeholders.h"
#include "ui/ThemedButton.h"

#include <QAccessible>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

namespace {

const QString unsupported = QStringLiteral("This computer’s audio cannot be recorded here, so "
                                           "only your microphone is recorded.");

// The callbacks capture `this`, so a `Sheet` has to stay where it was built. `starts` and
// `cancels` are declared before the widget so that they exist before it can call back and outlive
// it on destruction.
struct Sheet
{
    std::vector<NoteSource> starts;
    int cancels = 0;
    StartRecordingSheet sheet;

    explicit Sheet(NoteSource preselected)
        : sheet(
              preselected, unsupported, [this](NoteSource s) { starts.push_back(s); },
              [this] { ++cancels; })
    {
        sheet.show();
    }
};

// Reads the selection as a screen reader would get it. The interface is used unchecked, so
// `widget` must not be null.
QString value(QWidget* widget)
{
    return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Value);
}

TEST(StartRecordingSheet, PreselectionAndChoosing)
{
    for (NoteSource preselected : {NoteSource::call, NoteSource::room}) {
        Sheet s(preselected);
        EXPECT_EQ(s.sheet.source(), preselected);
        const NoteSource other =
            preselected == NoteSource::call ? NoteSource::room : NoteSource::call;
        SourceChoice* chosen = s.sheet.choice(preselected);
        SourceChoice* notChosen = s.sheet.choice(other);
        QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(chosen);
        EXPECT_EQ(a11y->role(), QAccessible::RadioButton);
        EXPECT_EQ(a11y->text(QAccessible::Name),
                  preselected == NoteSource::call ? "A call on this computer" : "This room");
        EXPECT_EQ(value(chosen), "Selected");
        EXPECT_EQ(value(notChosen), "Not selected");
        writeSnapshot(&s.sheet,
                      preselected == NoteSource::call ? "start-sheet-call" : "start-sheet-room");
        // Choosing the selected one changes nothing; choosing the other moves the selection.
        QTest::mouseClick(chosen, Qt::LeftButton);
        EXPECT_EQ(s.sheet.source(), preselected);
        // Aims 4 pixels in from the top right corner, so the card has to take clicks near its edge
        // and not just on its text or centre.
        QTest::mouseClick(notChosen, Qt::LeftButton, {}, QPoint(notChosen->width() - 4, 4));
        EXPECT_EQ(s.sheet.source(), other);
        EXPECT_EQ(value(chosen), "Not selected");
        QTest::keyClick(&s.sheet, Qt::Key_Return);
        EXPECT_EQ(s.starts, std::vector<NoteSource>{other});
    }
}

TEST(StartRecordingSheet, ArrowKeysMoveTheChoice)
{
    Sheet s(NoteSource::call);
    // On the sheet, then on the card that has the focus.
    const struct
    {
        Qt::Key key;
        NoteSource expected;
    } presses[] = {{Qt::Key_Down, NoteSource::room},
                   {Qt::Key_Up, NoteSource::call},
                   {Qt::Key_Right, NoteSource::room},
                   {Qt::Key_Left, NoteSource::call}};
    // Both rounds begin at the call choice because the last press, Left, returns to it. The second
    // round sends the keys to the call card even while the room is selected, so handling must not
    // depend on the receiving card being the selected one.
    for (QWidget* target :
         {static_cast<QWidget*>(&s.sheet), static_cast<QWidget*>(s.sheet.choice(NoteSource::call))})
        for (const auto& p : presses) {
            QTest::keyClick(target, p.key);
            EXPECT_EQ(s.sheet.source(), p.expected) << p.key;
            EXPECT_EQ(value(s.sheet.choice(p.expected)), "Selected");
        }
    // The rounds above end on call, so Down makes the started source differ from the preselected
    // one: Return must report the room, once.
    QTest::keyClick(&s.sheet, Qt::Key_Down);
    QTest::keyClick(&s.sheet, Qt::Key_Return);
    EXPECT_EQ(s.starts, std::vector<NoteSource>{NoteSource::room});
}

TEST(StartRecordingSheet, UnsupportedAudioKeepsTheCallChoice)
{
    Sheet s(NoteSource::room);
    s.sheet.setInputs({false, std::nullopt, false});
    EXPECT_EQ(s.sheet.choice(NoteSource::call)->detailLabel()->text(), unsupported);
    EXPECT_FALSE(s.sheet.problemView());
    writeSnapshot(&s.sheet, "start-sheet-unsupported");
    // The room was preselected, so this click is what proves that the call card still takes a
    // choice when the audio is unsupported.
    QTest::mouseClick(s.sheet.choice(NoteSource::call), Qt::LeftButton);
    QTest::mouseClick(s.sheet.startButton(), Qt::LeftButton);
    EXPECT_EQ(s.starts, std::vector<NoteSource>{NoteSource::call});
}

TEST(StartRecordingSheet, StartingDisablesBothWaysOutAndAProblemShows)
{
    Sheet s(NoteSource::room);
    s.sheet.setInputs({true, std::nullopt, true});
    EXPECT_EQ(s.sheet.startButton()->text(), "Starting…");
    EXPECT_FALSE(s.sheet.startButton()->isEnabled());
    EXPECT_FALSE(s.sheet.cancelButton()->isEnabled());
    writeSnapshot(&s.sheet, "start-sheet-starting");
    // Neither key nor the window's close button does anything while starting.
    QTest::keyClick(&s.sheet, Qt::Key_Return);
    QTest::keyClick(&s.sheet, Qt::Key_Escape);
    s.sheet.close();
    EXPECT_TRUE(s.starts.empty());
    EXPECT_EQ(s.cancels, 0);
    EXPECT_TRUE(s.sheet.isVisible());

    const QString problem =
        QStringLiteral("There is less than 1 GB free on this computer. Free up some space, then "
                       "record.");
    s.sheet.setInputs({true, problem, false});
    ASSERT_TRUE(s.sheet.problemView());
    EXPECT_FALSE(s.sheet.problemView()->actionButton());
    EXPECT_EQ(s.sheet.startButton()->text(), "Start recording");
    EXPECT_TRUE(s.sheet.cancelButton()->isEnabled());
    writeSnapshot(&s.sheet, "start-sheet-problem");
    // Escape and the close button ask to cancel; the sheet waits for the controller to close it.
    QTest::keyClick(&s.sheet, Qt::Key_Escape);
    s.sheet.close();
    // One from Escape and one from `close()`. The callback here only counts, so the sheet staying
    // visible shows that it does not close itself.
    EXPECT_EQ(s.cancels, 2);
    EXPECT_TRUE(s.sheet.isVisible());
    s.sheet.setInputs({true, std::nullopt, false});
    EXPECT_FALSE(s.sheet.problemView());
}

} // namespace
