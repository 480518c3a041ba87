#include "AppModelFixture.h"

using namespace AppModelTest;

namespace {

using Kind = DictationPhase::Kind;

class Paste : public Fixture
{};

// The field's application fetches a paste from our clipboard and answers no accessibility call
// meanwhile: placing the field's button then would hold the main thread until the clipboard had
// gone back to the user's content, which would be pasted in place of the dictation.
TEST_F(Paste, the_field_button_is_placed_only_once_the_field_has_fetched_the_paste)
{
    windows.keysAvailable = true;
    AppModel& m = make();
    const auto call = dictate();
    ASSERT_TRUE(call);
    panels.microphoneShown = false;
    call->answer(QStringLiteral("Hello there"));
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::ready; }))
        << m.phase().message().toStdString();
    ASSERT_TRUE(m.insertion().isRestorePending());

    waitUntil([] { return false; }, 3 * AppModel::pasteSettleInterval.count());
    EXPECT_FALSE(panels.microphoneShown);

    clipboard.fetchedBy(editorPid);
    EXPECT_TRUE(waitUntil([&] { return panels.microphoneShown; }, 2000));
    EXPECT_EQ(clipboard.restores, 1);
}

} // namespace
