/*
 * Checks the wording and actions that StatusTexts derives from a StatusInputs value: the status
 * title, the home step and its notice, the popover and the connection line. Each call gets its
 * state as an argument, so a test changes plain fields and asks again, with no window or service
 * involved. The table test builds a fresh ready state for each row. The two tests after it carry
 * one state through their checks, so the order of their assignments matters. The last loop takes a
 * home step alone and checks its primary action.
 */
#include "app/StatusTexts.h"

#include <gtest/gtest.h>

namespace {

using S = HomeStep::Kind;
using Account = AccountState::Kind;

// A signed-in, fully set-up state with a ready field in "Editor".
StatusInputs readyState()
{
    // Fields not set here keep their defaults, so a new field of StatusInputs must default to a
    // value that still counts as ready, or the rows below shift.
    StatusInputs in;
    in.accountState = Account::signedIn;
    in.hasCredential = true;
    in.microphoneGranted = true;
    in.accessibilityGranted = true;
    in.targetReady = true;
    in.targetApplicationName = QStringLiteral("Editor");
    in.hasCurrentTarget = true;
    // The two shortcuts differ, so a mix-up between dictation and notes shows in the popover
    // checks.
    in.shortcut = QStringLiteral("Ctrl+Alt+Space");
    in.notesShortcut = QStringLiteral("Alt+Shift+R");
    return in;
}

// One row of the table: `change` edits a ready state, and the remaining fields are what the four
// StatusTexts calls must then return. A row therefore states just its difference from the ready
// state.
struct Case
{
    const char* name;
    std::function<void(StatusInputs&)> change;
    QString status;
    HomeStep step;
    QString detail; // the popover's dictate detail
    bool dictateEnabled;
    // What dictating from the popover must do. It is checked apart from `dictateEnabled`, since
    // the transcribing row is disabled and still expects toggle.
    StatusTexts::PopoverAction popover;
};

TEST(StatusTexts, every_state_has_its_texts_step_and_popover_action)
{
    using P = StatusTexts::PopoverAction;
    // Rows that set two conditions at once pin which one wins. The others change a single
    // condition, or the few fields that describe one target.
    const std::vector<Case> cases = {
        {"ready in a field", [](StatusInputs&) {}, "Ready",
         HomeStep::ready("Ctrl+Alt+Space", QStringLiteral("Editor")), "Inserts into Editor", true,
         P::toggle},
        {"ready, no field",
         [](StatusInputs& in) {
             // All three target fields go together here; the row "a name but no target" keeps the
             // name to show that it is then ignored.
             in.targetReady = false;
             in.targetApplicationName.reset();
             in.hasCurrentTarget = false;
         },
         "Ready anywhere", HomeStep::ready("Ctrl+Alt+Space", std::nullopt),
         "Choose a field after dictation", true, P::toggle},
        {"remembered field without a name",
         [](StatusInputs& in) {
             // The target is still ready but no longer current, so the detail says "Returns to"
             // where the ready row says "Inserts into".
             in.hasCurrentTarget = false;
             in.hasRememberedTarget = true;
             in.targetApplicationName = QStringLiteral("your app");
         },
         "Ready", HomeStep::ready("Ctrl+Alt+Space", QStringLiteral("your app")),
         "Returns to your app", true, P::toggle},
        {"a name but no target",
         [](StatusInputs& in) {
             // The name "Editor" stays set from the ready state, yet neither the step nor the
             // detail may mention it.
             in.hasCurrentTarget = false;
             in.targetReady = false;
         },
         "Ready anywhere", HomeStep::ready("Ctrl+Alt+Space", std::nullopt),
         "Choose a field after dictation", true, P::toggle},
        {"no credential", [](StatusInputs& in) { in.hasCredential = false; }, "Sign in to dictate",
         HomeStep::of(S::signIn), "Sign in to dictate", true, P::openHome},
        {"signing in",
         [](StatusInputs& in) {
             // The account state picks the sign-in step while the credential is missing: signingIn
             // waits for the browser, unavailable has a step of its own, and the signedIn left by
             // the previous row's state still asks for a sign-in.
             in.hasCredential = false;
             in.accountState = Account::signingIn;
         },
         "Finish signing in", HomeStep::of(S::waitingForBrowser), "Finish signing in", true,
         P::openHome},
        {"accounts unavailable",
         [](StatusInputs& in) {
             in.hasCredential = false;
             in.accountState = Account::unavailable;
         },
         "Sign in to dictate", HomeStep::of(S::signInUnavailable), "Sign in to dictate", true,
         P::openHome},
        {"keyring locked, even without a credential",
         [](StatusInputs& in) {
             // A locked keyring outranks the missing credential: the user is sent to the settings
             // to unlock it, not home to sign in again.
             in.keychainLocked = true;
             in.hasCredential = false;
         },
         "Unlock your saved sign-in", HomeStep::of(S::keychain), "Unlock your saved sign-in", true,
         P::openSettings},
        {"no microphone", [](StatusInputs& in) { in.microphoneGranted = false; },
         "Microphone access needed", HomeStep::of(S::microphone), "Allow microphone access", true,
         P::requestMicrophone},
        {"no accessibility", [](StatusInputs& in) { in.accessibilityGranted = false; },
         "Finish setup", HomeStep::of(S::accessibility), "Allow cursor insertion", true,
         P::requestCursorInsertion},
        {"secure field",
         [](StatusInputs& in) {
             in.targetIsSecure = true;
             in.targetReady = false;
         },
         "Secure field", HomeStep::of(S::secureField), "Not available in password fields", false,
         P::nothing},
        {"recording, keyring locked",
         [](StatusInputs& in) {
             // A running recording outranks the locked keyring, so the popover still offers the
             // toggle that stops it.
             in.phase = DictationPhase::recording();
             in.keychainLocked = true;
         },
         "Listening", HomeStep::of(S::recording), "Inserts into Editor", true, P::toggle},
        {"transcribing", [](StatusInputs& in) { in.phase = DictationPhase::transcribing(); },
         "Transcribing", HomeStep::of(S::transcribing), "Inserts into Editor", false, P::toggle},
        {"awaiting placement",
         [](StatusInputs& in) { in.phase = DictationPhase::awaitingPlacement(); },
         "Choose where to insert", HomeStep::of(S::placement), "Inserts into Editor", true,
         P::toggle},
        {"failed", [](StatusInputs& in) { in.phase = DictationPhase::failed("Broke."); },
         "Needs attention", HomeStep::ready("Ctrl+Alt+Space", QStringLiteral("Editor")),
         "Inserts into Editor", true, P::toggle},
        {"copied", [](StatusInputs& in) { in.phase = DictationPhase::copied("Copied it."); },
         "Copied", HomeStep::ready("Ctrl+Alt+Space", QStringLiteral("Editor")),
         "Inserts into Editor", true, P::toggle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each row keeps one row's change from leaking into the next.
        StatusInputs in = readyState();
        c.change(in);
        EXPECT_EQ(StatusTexts::statusTitle(in), c.status);
        EXPECT_EQ(StatusTexts::homeStep(in), c.step);
        const MenuPopoverState popover = StatusTexts::popoverState(in);
        EXPECT_EQ(popover.dictateDetail, c.detail);
        EXPECT_EQ(popover.dictateEnabled, c.dictateEnabled);
        EXPECT_EQ(StatusTexts::dictateFromPopover(in), c.popover);
    }
}

TEST(StatusTexts, popover_titles_messages_and_home_notices_follow_the_phase)
{
    // This state is carried through the whole test, so what one step sets holds until a later line
    // replaces or clears it.
    StatusInputs in = readyState();
    in.phase = DictationPhase::recording();
    EXPECT_EQ(StatusTexts::popoverState(in).dictateTitle, "Stop and insert");
    EXPECT_TRUE(StatusTexts::popoverState(in).isDictating);
    in.phase = DictationPhase::transcribing();
    EXPECT_EQ(StatusTexts::popoverState(in).dictateTitle, "Transcribing…");
    in.phase = DictationPhase::awaitingPlacement();
    EXPECT_EQ(StatusTexts::popoverState(in).dictateTitle, "Place transcript");

    // The popover returns to its "Dictate" title after a failure, with the reason carried word for
    // word in the message.
    in.phase = DictationPhase::failed("Broke.");
    MenuPopoverState failed = StatusTexts::popoverState(in);
    EXPECT_EQ(failed.dictateTitle, "Dictate");
    EXPECT_EQ(failed.message, "Broke.");
    EXPECT_TRUE(failed.messageIsError);
    EXPECT_EQ(StatusTexts::homeNotice(in), AccountNotice::error("Broke."));

    // A copied transcript uses the same notice slot as a failure, but as information and not as an
    // error.
    in.phase = DictationPhase::copied("Copied it.");
    EXPECT_EQ(StatusTexts::homeNotice(in), AccountNotice::information("Copied it."));
    EXPECT_FALSE(StatusTexts::popoverState(in).messageIsError);

    // The account's notice shows only on the sign-in steps.
    in.phase = DictationPhase::ready();
    in.accountNotice = AccountNotice::error("Sign-in failed.");
    EXPECT_EQ(StatusTexts::homeNotice(in), std::nullopt);
    // Without the credential the home step becomes signIn, and the notice set above now appears.
    in.hasCredential = false;
    EXPECT_EQ(StatusTexts::homeNotice(in), AccountNotice::error("Sign-in failed."));
    // Settings neither read nor saved are said on every step until the user sees to them.
    in.settingsRefusal = "Ondrel did not read its settings.";
    // The account's notice is still set here, so this also shows that the settings refusal comes
    // before it.
    EXPECT_EQ(StatusTexts::homeNotice(in),
              AccountNotice::error("Ondrel did not read its settings."));
    in.hasCredential = true;
    EXPECT_EQ(StatusTexts::homeNotice(in),
              AccountNotice::error("Ondrel did not read its settings."));
    // The places a start needs come first, over a failed dictation and the settings: the same
    // places, with the one command that mends them all.
    in.startRefusal = "Could not use the program's folders: (chmod go-w /h/.config /h/.local).";
    // Three reasons compete from here on: the start refusal, the failed dictation and the settings
    // refusal. Taking away the start refusal brings up "Broke.", which places the failure above
    // the settings.
    in.phase = DictationPhase::failed("Broke.");
    EXPECT_EQ(StatusTexts::homeNotice(in), AccountNotice::error(in.startRefusal));
    in.startRefusal.clear();
    EXPECT_EQ(StatusTexts::homeNotice(in), AccountNotice::error("Broke."));
    in.phase = DictationPhase::ready();
    in.settingsRefusal.clear();

    // The account's error is still stored, but with the credential back it must not turn into a
    // suggestion.
    EXPECT_EQ(StatusTexts::popoverState(in).dictateShortcut, "Ctrl+Alt+Space");
    EXPECT_EQ(StatusTexts::popoverState(in).notesShortcut, "Alt+Shift+R");
    EXPECT_FALSE(StatusTexts::popoverState(in).suggestion);
}

TEST(StatusTexts, the_connection_line_and_the_home_actions)
{
    StatusInputs in = readyState();
    EXPECT_EQ(StatusTexts::transcriptionStatusTitle(in), "Ondrel");
    in.accountState = Account::signedOut;
    EXPECT_EQ(StatusTexts::transcriptionStatusTitle(in), "Sign in to Ondrel");
    // The account stays signed out from here on, so these checks show that a running or failed
    // connection check replaces the sign-in text.
    in.checkPhase = TranscriptionCheckPhase::checking();
    EXPECT_EQ(StatusTexts::transcriptionStatusTitle(in), "Checking connection…");
    in.checkPhase = TranscriptionCheckPhase::failed("Offline.");
    EXPECT_EQ(StatusTexts::transcriptionStatusTitle(in), "Offline.");

    using A = StatusTexts::HomeAction;
    // The action follows from the step alone. Both signIn and signInUnavailable lead to signIn,
    // while secureField and transcribing offer nothing to do.
    const std::vector<std::pair<HomeStep, A>> actions = {
        {HomeStep::of(S::signIn), A::signIn},
        {HomeStep::of(S::signInUnavailable), A::signIn},
        {HomeStep::of(S::waitingForBrowser), A::cancelSignIn},
        {HomeStep::of(S::keychain), A::authorizeKeychain},
        {HomeStep::of(S::microphone), A::requestMicrophone},
        {HomeStep::of(S::accessibility), A::requestCursorInsertion},
        {HomeStep::of(S::secureField), A::nothing},
        {HomeStep::of(S::transcribing), A::nothing},
        {HomeStep::of(S::placement), A::chooseTextField},
        {HomeStep::of(S::recording), A::stopRecording},
        {HomeStep::ready("x", std::nullopt), A::startDictation},
    };
    for (const auto& [step, action] : actions) {
        EXPECT_EQ(StatusTexts::homePrimaryAction(step), action);
    }
}

} // namespace
