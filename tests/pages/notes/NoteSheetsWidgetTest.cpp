/*
 * Drives the transcript edit sheet and the speaker names sheet through their fields, buttons and
 * keys, and reads the outcome from callbacks that write into local variables. The transcript
 * sheet's save callback is a coroutine whose bool decides what follows: false keeps the sheet open
 * with a refusal message. The names sheet reports through a plain callback that returns nothing.
 * The rule for enabling Save is tested first as a static function on strings, then on a live
 * sheet.
 */
#include "pages/notes/SpeakerNamesSheet.h"
#include "pages/notes/TranscriptEditSheet.h"
#include "support/Wait.h"
#include "support/WidgetSnapshots.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

namespace {

TEST(TranscriptEditSheet, SaveEnablingRules)
{
    const QString text = QStringLiteral("We ship on Friday.");
    const QString name = QStringLiteral("You");
    const QString full = QString(12'000, QChar('a'));
    // Combining marks make one character each with their letter.
    QString accented;
    // Each round adds two QChars, so the string is 24,000 units long yet counts as 12,000
    // characters. A limit on QString::size() would refuse it.
    for (int i = 0; i < 12'000; ++i)
        accented += QStringLiteral("e\u0301");
    struct Case
    {
        const char* what;
        QString text;
        QString name;
        bool enabled;
    };
    // Any difference in text or name counts as a change, even a trailing space or an emptied name.
    // A blank text or one over 12,000 characters blocks saving whatever the name is.
    const Case cases[] = {
        {"unchanged", text, name, false},
        {"only white space", QStringLiteral(" \n\n \t"), QStringLiteral("Ann"), false},
        {"12,000 characters", full, name, true},
        {"12,001 characters", full + 'a', name, false},
        {"12,000 accented characters", accented, name, true},
        {"name only", text, QStringLiteral("Ann"), true},
        {"trailing space on the name", text, name + ' ', true},
        {"text with a blank line at its end", text + "\n\n", name, true},
        {"empty name", text, QString(), true},
    };
    // The draft text and name come first, the values the sheet opened with last.
    for (const Case& c : cases)
        EXPECT_EQ(TranscriptEditSheet::canSave(c.text, c.name, text, name), c.enabled) << c.what;

    TranscriptEditSheet sheet(text, name, nullptr, nullptr);
    EXPECT_FALSE(sheet.saveButton()->isEnabled());
    sheet.nameField()->setText(QStringLiteral("Ann"));
    EXPECT_TRUE(sheet.saveButton()->isEnabled());
    // Typing the old name back disables Save again, so the button compares with the opening values
    // and does not just note that something was edited.
    sheet.nameField()->setText(name);
    EXPECT_FALSE(sheet.saveButton()->isEnabled());
}

TEST(TranscriptEditSheet, ReturnTypesALineBreakAndControlReturnSaves)
{
    std::vector<std::pair<QString, QString>> saves;
    // A QCoro task starts running when called and this one never suspends, so the pair is stored
    // before the key click returns and can be checked without waiting.
    TranscriptEditSheet sheet(QStringLiteral("One"), QStringLiteral("You"), nullptr,
                              [&](const QString& t, const QString& n) -> QCoro::Task<bool> {
                                  saves.emplace_back(t, n);
                                  co_return true;
                              });
    sheet.show();
    QPlainTextEdit* editor = sheet.textEditor();
    editor->setFocus();
    // A new editor's cursor stands at the start; without this move the typed text would land
    // before "One".
    editor->moveCursor(QTextCursor::End);
    QTest::keyClick(editor, Qt::Key_Return);
    QTest::keyClick(editor, Qt::Key_Return);
    QTest::keyClicks(editor, QStringLiteral("Two"));
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("One\n\nTwo"));
    EXPECT_TRUE(saves.empty());
    QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].first, QStringLiteral("One\n\nTwo"));
    // The sheet still takes input after an accepted save, so it can save a second time. In the
    // one-line name field plain Return saves, and the added space reaches the callback untrimmed.
    QTest::keyClicks(sheet.nameField(), QStringLiteral(" "));
    QTest::keyClick(sheet.nameField(), Qt::Key_Return);
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(saves[1].second, QStringLiteral("You "));
}

TEST(TranscriptEditSheet, RefusalStaysUntilClosedAndEscapeCancels)
{
    int cancels = 0;
    int attempts = 0;
    TranscriptEditSheet sheet(
        QStringLiteral("We ship on Friday."), QStringLiteral("Computer audio"), [&] { ++cancels; },
        [&](const QString&, const QString&) -> QCoro::Task<bool> {
            ++attempts;
            co_return false;
        });
    sheet.show();
    EXPECT_FALSE(sheet.problem());
    // The text has to differ from the opening one, or Save would be disabled and the click would
    // do nothing.
    sheet.textEditor()->setPlainText(QStringLiteral("We ship on Friday.\n\nThen we rest."));
    QTest::mouseClick(sheet.saveButton(), Qt::LeftButton);
    EXPECT_EQ(attempts, 1);
    ASSERT_TRUE(waitUntil([&] { return sheet.problem().has_value(); }));
    EXPECT_EQ(sheet.problem(), TranscriptEditSheet::refusal);
    // Spelled out in full so that a change to the constant's wording fails here; the comparison
    // above would still pass.
    EXPECT_EQ(TranscriptEditSheet::refusal,
              QStringLiteral("Could not save this change. The recording may still be processing. "
                             "Try again."));
    // What was typed stays, and typing more does not clear the message.
    sheet.textEditor()->appendPlainText(QStringLiteral("More."));
    EXPECT_EQ(sheet.problem(), TranscriptEditSheet::refusal);
    EXPECT_TRUE(sheet.isVisible());
    writeSnapshot(&sheet, QStringLiteral("edit-sheet-refused"));
    // Escape cancels at once although there are unsaved edits, and makes no further save attempt.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(attempts, 1);
}

TEST(TranscriptEditSheet, RoomSpeakerOpensWithThePlaceholder)
{
    // An empty opening name stays empty in the field; the hint is just a placeholder and is not
    // part of the name.
    TranscriptEditSheet sheet(QStringLiteral("Hello there."), QString(), nullptr, nullptr);
    sheet.show();
    EXPECT_TRUE(sheet.nameField()->text().isEmpty());
    EXPECT_EQ(sheet.nameField()->placeholderText(), QStringLiteral("Speaker name (optional)"));
    EXPECT_EQ(sheet.width(), 560);
    EXPECT_TRUE(sheet.isModal() || sheet.windowModality() == Qt::WindowModal);
    writeSnapshot(&sheet, QStringLiteral("edit-sheet"));
}

TEST(SpeakerNamesSheet, SavesBothFieldsAsTheyStandAndEscapeDropsThem)
{
    std::vector<std::pair<QString, QString>> saves;
    int cancels = 0;
    {
        // The inner block destroys this sheet before the second one is made. Both count into the
        // same variables, so the single cancel expected at the end also shows that saving and
        // closing this one counted none.
        SpeakerNamesSheet sheet(
            QString(), QString(), [&] { ++cancels; },
            [&](const QString& you, const QString& them) { saves.emplace_back(you, them); });
        sheet.show();
        EXPECT_EQ(sheet.youField()->placeholderText(), QStringLiteral("You"));
        EXPECT_EQ(sheet.themField()->placeholderText(), QStringLiteral("Computer audio"));
        // Save is enabled here with nothing typed, unlike on the transcript sheet, which needs a
        // change first.
        EXPECT_TRUE(sheet.saveButton()->isEnabled());
        EXPECT_EQ(sheet.width(), 400);
        writeSnapshot(&sheet, QStringLiteral("speaker-names-sheet"));
        QTest::keyClicks(sheet.youField(), QStringLiteral("  Ann   Lee "));
        // Return in a field and the button are two ways to save, so the same pair is expected
        // twice.
        QTest::keyClick(sheet.youField(), Qt::Key_Return);
        QTest::mouseClick(sheet.saveButton(), Qt::LeftButton);
    }
    EXPECT_EQ(saves, (std::vector<std::pair<QString, QString>>{{"  Ann   Lee ", ""},
                                                               {"  Ann   Lee ", ""}}));
    SpeakerNamesSheet sheet(
        QStringLiteral("Ann"), QStringLiteral("Bo"), [&] { ++cancels; },
        [&](const QString& you, const QString& them) { saves.emplace_back(you, them); });
    sheet.show();
    EXPECT_EQ(sheet.themField()->text(), QStringLiteral("Bo"));
    // The field now differs from "Bo", so Escape has a real edit to drop; the count of saves stays
    // at two.
    QTest::keyClicks(sheet.themField(), QStringLiteral("b"));
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(saves.size(), 2u);
}

} // namespace
