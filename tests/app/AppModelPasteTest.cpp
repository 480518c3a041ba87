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

// The next dictation, begun while the last paste's application may still wait for its text,
// asks that application nothing until it has fetched it: not for the field to record for, its
// text around the caret, nor the field to deliver to.
TEST_F(Paste, the_next_dictation_asks_the_field_nothing_until_the_paste_is_fetched)
{
    windows.keysAvailable = true;
    AppModel& m = make();
    const auto first = dictate();
    ASSERT_TRUE(first);
    first->answer(QStringLiteral("Hello there"));
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::ready; }))
        << m.phase().message().toStdString();
    ASSERT_TRUE(m.insertion().awaitsFetch());

    bool waiting = true;
    int questions = 0;
    field->asked = [&] { questions += waiting ? 1 : 0; };
    QTimer::singleShot(InsertionService::pasteReadBackBound + std::chrono::milliseconds(500),
                       &clipboard, [&] {
                           waiting = false;
                           clipboard.fetchedBy(editorPid);
                       });
    const auto second = dictate();
    ASSERT_TRUE(second);
    second->answer(QStringLiteral("And again"));
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::ready; }))
        << m.phase().message().toStdString();
    EXPECT_EQ(questions, 0);
    EXPECT_FALSE(waiting);
}

// A placement cancelled while its insertion runs still pastes. A dictation begun then asks the
// field nothing until that paste is fetched: its checks wait in between their questions, so
// looking once at their start is not enough.
TEST_F(Paste,
       a_start_during_a_cancelled_placement_asks_the_field_nothing_until_its_paste_is_fetched)
{
    windows.keysAvailable = true;
    AppModel& m = make();
    const auto call = dictate();
    ASSERT_TRUE(call);
    accessibility.focus.erase(editorPid);
    call->answer(QStringLiteral("Place me."));
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::awaitingPlacement; }));

    int unfetched = 0;
    int questions = 0;
    field->asked = [&] { questions += unfetched > 0 ? 1 : 0; };
    windows.onPaste = [&] {
        ++unfetched;
        QTimer::singleShot(InsertionService::pasteReadBackBound, &clipboard, [&] {
            --unfetched;
            clipboard.fetchedBy(editorPid);
        });
    };
    accessibility.focus[editorPid] = field;
    m.targetTracker().onTargetChanged({windows.front, field, TargetUpdateReason::focusChanged});
    m.cancel();
    ASSERT_EQ(m.phase().kind(), Kind::ready);
    startRecording();
    EXPECT_EQ(windows.pasteKeys.size(), 1); // the cancelled placement did paste
    EXPECT_EQ(unfetched, 0);
    EXPECT_EQ(questions, 0);
}

} // namespace
