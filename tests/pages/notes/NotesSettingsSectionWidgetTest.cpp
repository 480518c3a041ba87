/*
 * Checks that the notes settings can change the recording shortcut, by calling the recorder's
 * callbacks instead of pressing keys. onSet says whether the model took the shortcut: the
 * dictation shortcut is refused and changes nothing, while a free one reaches both the model and
 * the stored defaults.
 */
#include "app/AppModelFixture.h"
#include "pages/notes/NotesSettingsSection.h"
#include "panels/ShortcutRecorder.h"
#include "platform/Defaults.h"
#include "support/WidgetSnapshots.h"

#include <QLabel>
#include <gtest/gtest.h>

using namespace AppModelTest;

namespace {

struct NotesSettings : Fixture
{};

TEST_F(NotesSettings, TheRecordingShortcutIsSetAndItsClashShown)
{
    make();
    NotesSettingsSection section(*model, keyMonitor);
    section.resize(640, section.sizeHint().height());
    section.show();
    ShortcutRecorder* recorder = section.recorder();
    ASSERT_TRUE(recorder);
    // Proves below that a refusal changes nothing, and serves as the base for the new shortcut.
    const DictationShortcut before = model->notesShortcut();

    // The dictation shortcut is refused with the model's sentence; the shortcut stays.
    EXPECT_FALSE(recorder->onSet(model->shortcut()));
    EXPECT_EQ(recorder->errorLabel()->text(),
              "That shortcut already starts dictation. Choose another one.");
    EXPECT_EQ(model->notesShortcut(), before);
    writeSnapshot(&section, "notes-settings-clash");
    // A new capture clears it.
    recorder->onClearError();
    EXPECT_EQ(model->notesHotKeyError(), std::nullopt);

    // Another shortcut is taken and stored.
    DictationShortcut other = before;
    // Only the key and its label differ from the current shortcut.
    other.keyCode = 0x2D; // N
    other.keyLabel = QStringLiteral("N");
    EXPECT_TRUE(recorder->onSet(other));
    EXPECT_EQ(model->notesShortcut(), other);
    // Checks that something was stored, not what.
    EXPECT_TRUE(defaults->data(AppModel::notesShortcutKey).has_value());
    writeSnapshot(&section, "notes-settings");
}

} // namespace
