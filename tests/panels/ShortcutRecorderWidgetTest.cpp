/*
 * Exercises the shortcut recorder from the click that starts listening to the press that ends it.
 * While listening, the recorder has a monitor registered with a KeyMonitor and judges the presses
 * it receives: unusable ones change its message, usable ones go to onSet, whose return value
 * decides whether listening ends. Most steps use a scripted monitor that calls the recorder
 * directly, while one test sends real Qt key events to a neighbouring text field. The last test
 * checks that the texts fit inside a laid-out row.
 */
#include "desktop/TargetProcess.h"
#include "panels/ShortcutRecorder.h"
#include "platform/KeyMonitor.h"
#include "support/WidgetSnapshots.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Delivers presses the test builds, as the application's key monitor would.
class ScriptedKeys final : public KeyMonitor
{
public:
    // Registration cannot fail here, so a token is always returned. Tokens count up from 1 and are
    // not reused, and the map's order by token makes press() ask the monitors in the order they
    // were added.
    std::optional<int> addMonitor(Monitor monitor) override
    {
        monitors[next] = std::move(monitor);
        return next++;
    }
    void removeMonitor(int token) override { monitors.erase(token); }
    // True when a monitor consumed it.
    bool press(quint16 keyCode, quint32 modifiers, const QString& characters, bool repeat = false)
    {
        const KeyPress p{keyCode, modifiers, false, characters, repeat};
        // Iterates over a copy because a monitor may remove itself while it handles the press, as
        // happens when a shortcut is accepted. Erasing from the map being walked would invalidate
        // the iterator and destroy the function while it is still running.
        const auto current = monitors;
        for (const auto& [token, monitor] : current)
            if (monitor(p))
                return true;
        return false;
    }
    std::map<int, Monitor> monitors;
    int next = 1;
};

constexpr quint32 option = DictationShortcut::optionMask;
constexpr quint32 control = DictationShortcut::controlMask;

} // namespace

TEST(ShortcutRecorder, ListensCapturesAndReportsEachOutcome)
{
    ScriptedKeys keys;
    ShortcutRecorder recorder(keys, DictationShortcut::defaultDictation(),
                              QStringLiteral("dictation"));
    int clears = 0;
    QList<DictationShortcut> offered;
    // Returned by onSet through a reference capture, so changing it later switches the caller from
    // refusing to accepting without a new callback.
    bool accept = false;
    recorder.onClearError = [&] { ++clears; };
    recorder.onSet = [&](const DictationShortcut& s) {
        offered.append(s);
        return accept;
    };
    recorder.setError(QStringLiteral("That shortcut is already in use. Choose another one."));
    EXPECT_EQ(recorder.button()->text(), QStringLiteral("Ctrl+Alt+Space"));
    EXPECT_EQ(recorder.button()->accessibleDescription(),
              QStringLiteral("Change the global dictation shortcut."));
    EXPECT_FALSE(keys.press(53, 0, {})); // Escape at rest is not ours

    recorder.button()->click();
    // Starting to listen asks the caller to clear its error. This callback only counts, so the
    // test removes the error itself with setError further down.
    EXPECT_EQ(clears, 1);
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(recorder.button()->text(), QStringLiteral("Press shortcut…"));
    EXPECT_EQ(recorder.captureMessage(),
              QStringLiteral("Hold Super, Alt, or Ctrl with a key, or press a function key."));
    EXPECT_EQ(recorder.button()->accessibleDescription(),
              QStringLiteral("Hold Super, Alt, or Ctrl with a key, or press a function "
                             "key. Press Escape to cancel."));
    recorder.setError(std::nullopt);
    writeSnapshot(&recorder, QStringLiteral("shortcut-recorder-listening"));

    struct Case
    {
        quint16 keyCode;
        quint32 modifiers;
        QString characters;
        std::optional<QString> message;
    } cases[] = {
        {15, 0, QStringLiteral("r"),
         QStringLiteral("R needs Super, Alt, or Ctrl to work globally.")},
        {15, DictationShortcut::shiftMask, QStringLiteral("r"),
         QStringLiteral("R needs Super, Alt, or Ctrl to work globally.")},
        {200, control, QString(),
         QStringLiteral("That key can’t be used. Press a different shortcut.")},
    };
    // Shift alone does not make R usable, so it gets the same message as R without modifiers. Key
    // 200 is turned down even with Control held. In each case the press is consumed and listening
    // goes on, and nothing is offered to onSet.
    for (const Case& c : cases) {
        EXPECT_TRUE(keys.press(c.keyCode, c.modifiers, c.characters));
        EXPECT_EQ(recorder.captureMessage(), c.message) << c.keyCode;
        EXPECT_TRUE(recorder.isRecording());
    }
    EXPECT_TRUE(offered.isEmpty());

    // Refused by the caller: keeps listening with its own line and the caller's error.
    EXPECT_TRUE(keys.press(2, control | option, QStringLiteral("d")));
    // Asserted rather than expected, because the next line reads offered[0].
    ASSERT_EQ(offered.size(), 1);
    EXPECT_EQ(offered[0].displayName(), QStringLiteral("Ctrl+Alt+D"));
    EXPECT_EQ(recorder.captureMessage(), QStringLiteral("Press another shortcut to try again."));
    recorder.setError(QStringLiteral("That shortcut is already in use. Choose another one."));
    EXPECT_FALSE(recorder.errorLabel()->isHidden());
    EXPECT_EQ(recorder.errorLabel()->palette().color(QPalette::WindowText), Theme::warning());
    // A one-line message is one line high: no empty line between it and the error.
    const QLabel* message = recorder.messageLabel();
    EXPECT_LT(message->height(), 2 * message->fontMetrics().lineSpacing()) << message->height();
    writeSnapshot(&recorder, QStringLiteral("shortcut-recorder-refused"));
    // A held key repeats: swallowed, no second offer.
    EXPECT_TRUE(keys.press(2, control | option, QStringLiteral("d"), true));
    EXPECT_EQ(offered.size(), 1);

    // Accepted: listening ends and the monitor goes.
    accept = true;
    EXPECT_TRUE(keys.press(96, 0, {})); // F5 needs no modifier
    // F5 passes with no modifiers where R did not, and onSet now returns true. This is the second
    // offer, after Ctrl+Alt+D.
    ASSERT_EQ(offered.size(), 2);
    EXPECT_EQ(offered[1].keyLabel, QStringLiteral("F5"));
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_TRUE(keys.monitors.empty());
    recorder.setError(std::nullopt);
    // The caller hands the accepted shortcut back to the recorder here, before the button's text
    // is checked.
    recorder.setShortcut(offered[1]);
    EXPECT_EQ(recorder.button()->text(), QStringLiteral("F5"));
    EXPECT_FALSE(recorder.captureMessage());
    writeSnapshot(&recorder, QStringLiteral("shortcut-recorder-at-rest"));

    // Escape while listening keeps the old shortcut and offers nothing.
    recorder.button()->click();
    // The same key returned false before listening began; now it is consumed, and the count of
    // offers stays at 2.
    EXPECT_TRUE(keys.press(53, 0, {}));
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(recorder.button()->text(), QStringLiteral("F5"));
    EXPECT_EQ(offered.size(), 2);
}

TEST(ShortcutRecorder, ConsumesKeysOnlyWhileListeningAndStopsWhenHidden)
{
    // Declared before the window, so it is destroyed after it. The recorder is a child of the
    // window and refers to this monitor until it goes.
    QtKeyMonitor monitor;
    QWidget window;
    auto* field = new QLineEdit(&window);
    auto* recorder = new ShortcutRecorder(monitor, DictationShortcut::defaultDictation(),
                                          QStringLiteral("dictation"), &window);
    recorder->move(0, 40);
    recorder->onSet = [](const DictationShortcut&) { return false; };
    window.show();
    field->setFocus();

    recorder->button()->click();
    // The event is sent to the text field, not to the recorder. The field staying empty shows that
    // the monitor catches the key before the focused widget gets it.
    QTest::keyClick(field, Qt::Key_R);
    EXPECT_EQ(field->text(), QString());
    EXPECT_EQ(recorder->captureMessage(),
              QStringLiteral("R needs Super, Alt, or Ctrl to work globally."));

    // Hiding must end listening without Escape or an accepted shortcut, otherwise the recorder
    // would go on swallowing keys unseen. The same key press now reaches the field and types r.
    recorder->hide();
    EXPECT_FALSE(recorder->isRecording());
    QTest::keyClick(field, Qt::Key_R);
    EXPECT_EQ(field->text(), QStringLiteral("r"));
}

TEST(ShortcutRecorder, InASettingsRowItsTitleAndMessagesShowWhole)
{
    ScriptedKeys keys;
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    layout->addWidget(new QLabel(QStringLiteral("Dictation shortcut")));
    layout->addStretch();
    auto* recorder = new ShortcutRecorder(keys, DictationShortcut::defaultDictation(),
                                          QStringLiteral("dictation"));
    // The layout makes the recorder a child of the row, which then owns and deletes it.
    layout->addWidget(recorder, 0, Qt::AlignTop);
    row.resize(620, 60);
    row.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    recorder->button()->click();
    recorder->setError(QStringLiteral("That shortcut is already in use. Choose another one."));
    // Setting the error and starting to listen change the size hints, and the layout catches up
    // only once events are processed, hence the waiting. A button at least as wide as its hint has
    // room for its whole title.
    EXPECT_TRUE(waitUntil(
        [&] { return recorder->button()->width() >= recorder->button()->sizeHint().width(); }));
    // The height a label needs depends on the width it was given, so each is compared with
    // heightForWidth at its current width; anything less would cut off a wrapped line.
    for (QLabel* label : {recorder->messageLabel(), recorder->errorLabel()})
        EXPECT_TRUE(
            waitUntil([&] { return label->height() >= label->heightForWidth(label->width()); }));
    writeSnapshot(&row, QStringLiteral("shortcut-recorder-in-row"));
}
