/*
 * Works out the titles, the home step, the notice and the button actions from one StatusInputs
 * snapshot, without keeping state. The functions are mostly ladders of early returns, so the order
 * of the tests decides which obstacle the user hears of first. The status title, the home step and
 * the popover put sign-in before the microphone, then accessibility, then a secure field;
 * reordering one ladder alone would make them disagree. homeNotice builds on homeStep, and
 * popoverState on setupStatusTitle and targetDescription.
 */
#include "app/StatusTexts.h"

namespace StatusTexts {

namespace {

using Phase = DictationPhase::Kind;

} // namespace

// Written for callers that have found setupIncomplete() true: it does not test the credential, so
// its last answer asks for a sign-in even when one is present. A sign-in under way outranks a
// locked keychain here, while homeStep tests the keychain first.
QString setupStatusTitle(const StatusInputs& in)
{
    if (in.accountState == AccountState::Kind::signingIn) {
        return QStringLiteral("Finish signing in");
    }
    if (in.keychainLocked) {
        return QStringLiteral("Unlock your saved sign-in");
    }
    return QStringLiteral("Sign in to dictate");
}

QString statusTitle(const StatusInputs& in)
{
    // Every phase but `ready` settles the title by itself, even when setup is incomplete. With no
    // default case, compilers can warn when a new phase is left out.
    switch (in.phase.kind()) {
    case Phase::copied:
        return QStringLiteral("Copied");
    case Phase::failed:
        return QStringLiteral("Needs attention");
    case Phase::recording:
        return QStringLiteral("Listening");
    case Phase::transcribing:
        return QStringLiteral("Transcribing");
    case Phase::awaitingPlacement:
        return QStringLiteral("Choose where to insert");
    case Phase::ready:
        break;
    }
    if (in.setupIncomplete()) {
        return setupStatusTitle(in);
    }
    if (!in.microphoneGranted) {
        return QStringLiteral("Microphone access needed");
    }
    if (!in.accessibilityGranted) {
        return QStringLiteral("Finish setup");
    }
    if (in.targetIsSecure) {
        return QStringLiteral("Secure field");
    }
    return in.targetReady ? QStringLiteral("Ready") : QStringLiteral("Ready anywhere");
}

QString transcriptionStatusTitle(const StatusInputs& in)
{
    // A finished check speaks through its own message; only `idle` falls through to the account
    // state.
    switch (in.checkPhase.kind()) {
    case TranscriptionCheckPhase::Kind::ready:
    case TranscriptionCheckPhase::Kind::failed:
        return in.checkPhase.message();
    case TranscriptionCheckPhase::Kind::checking:
        return QStringLiteral("Checking connection…");
    case TranscriptionCheckPhase::Kind::idle:
        break;
    }
    return in.accountState == AccountState::Kind::signedIn ? QStringLiteral("Ondrel")
                                                           : QStringLiteral("Sign in to Ondrel");
}

QString targetDescription(const StatusInputs& in)
{
    if (!in.targetApplicationName) {
        return QStringLiteral("Choose a field after dictation");
    }
    // A name alone is not enough: with neither flag set, the answer is the same as with no name.
    // When both are set, the current target wins, giving “Inserts into” rather than “Returns to”.
    if (in.hasCurrentTarget) {
        return QStringLiteral("Inserts into ") + *in.targetApplicationName;
    }
    if (in.hasRememberedTarget) {
        return QStringLiteral("Returns to ") + *in.targetApplicationName;
    }
    return QStringLiteral("Choose a field after dictation");
}

HomeStep homeStep(const StatusInputs& in)
{
    using K = HomeStep::Kind;
    if (in.phase.kind() == Phase::recording) {
        return HomeStep::of(K::recording);
    }
    if (in.phase.kind() == Phase::transcribing) {
        return HomeStep::of(K::transcribing);
    }
    // Comes before the credential test, so a locked keychain gets its own step whether or not a
    // credential is reported.
    if (in.keychainLocked) {
        return HomeStep::of(K::keychain);
    }
    if (in.hasCredential) {
        if (!in.microphoneGranted) {
            return HomeStep::of(K::microphone);
        }
        if (!in.accessibilityGranted) {
            return HomeStep::of(K::accessibility);
        }
        if (in.targetIsSecure) {
            return HomeStep::of(K::secureField);
        }
        // Placement waits until access is granted and the field is not secure. `copied` and
        // `failed` have no step of their own; with nothing in the way they end in `ready`, and
        // homeNotice carries their message.
        if (in.phase.kind() == Phase::awaitingPlacement) {
            return HomeStep::of(K::placement);
        }
        // Stays empty when no field is ready; a ready field without a known name gets the general
        // wording.
        std::optional<QString> target;
        if (in.targetReady) {
            target = in.targetApplicationName.value_or(QStringLiteral("your app"));
        }
        return HomeStep::ready(in.shortcut, target);
    }
    switch (in.accountState) {
    case AccountState::Kind::signingIn:
        return HomeStep::of(K::waitingForBrowser);
    case AccountState::Kind::unavailable:
        return HomeStep::of(K::signInUnavailable);
    // Also covers an account that counts as signed in but has no credential.
    default:
        return HomeStep::of(K::signIn);
    }
}

std::optional<AccountNotice> homeNotice(const StatusInputs& in)
{
    // Nothing works until it is seen to, and it names the settings' folder too: first, until
    // what it names is mended.
    if (!in.startRefusal.isEmpty()) {
        return AccountNotice::error(in.startRefusal);
    }
    // The phase message outranks a settings refusal: with a failed dictation and unsaved settings,
    // the failure shows first, and the refusal follows once the phase changes.
    if (in.phase.kind() == Phase::copied) {
        return AccountNotice::information(in.phase.message());
    }
    if (in.phase.kind() == Phase::failed) {
        return AccountNotice::error(in.phase.message());
    }
    // Until the user sees to it, every setting they change is lost at quit.
    if (!in.settingsRefusal.isEmpty()) {
        return AccountNotice::error(in.settingsRefusal);
    }
    // The account notice shows only beside the steps that concern signing in; at the microphone
    // step, for example, it is held back.
    switch (homeStep(in).kind) {
    case HomeStep::Kind::signIn:
    case HomeStep::Kind::waitingForBrowser:
    case HomeStep::Kind::signInUnavailable:
    case HomeStep::Kind::keychain:
        return in.accountNotice;
    default:
        return std::nullopt;
    }
}

MenuPopoverState popoverState(const StatusInputs& in)
{
    MenuPopoverState s;
    const Phase phase = in.phase.kind();
    switch (phase) {
    case Phase::recording:
        s.dictateTitle = QStringLiteral("Stop and insert");
        break;
    case Phase::transcribing:
        s.dictateTitle = QStringLiteral("Transcribing…");
        break;
    case Phase::awaitingPlacement:
        s.dictateTitle = QStringLiteral("Place transcript");
        break;
    default:
        s.dictateTitle = QStringLiteral("Dictate");
        break;
    }
    // While a dictation is under way the detail names the destination, and missing setup or access
    // is not mentioned.
    if (phase == Phase::recording || phase == Phase::transcribing ||
        phase == Phase::awaitingPlacement) {
        s.dictateDetail = targetDescription(in);
    } else if (in.setupIncomplete()) {
        s.dictateDetail = setupStatusTitle(in);
    } else if (!in.microphoneGranted) {
        s.dictateDetail = QStringLiteral("Allow microphone access");
    } else if (!in.accessibilityGranted) {
        s.dictateDetail = QStringLiteral("Allow cursor insertion");
    } else if (in.targetIsSecure) {
        s.dictateDetail = QStringLiteral("Not available in password fields");
    } else {
        s.dictateDetail = targetDescription(in);
    }
    // Compares with the exact sentence set above, so both must be reworded together or the button
    // turns on for a secure field. While recording, the detail is the target description, so the
    // button stays enabled for stopping even if the field is secure.
    s.dictateEnabled = s.dictateDetail != QStringLiteral("Not available in password fields") &&
                       phase != Phase::transcribing;
    s.dictateShortcut = in.shortcut;
    s.notesShortcut = in.notesShortcut;
    s.isTranscribing = phase == Phase::transcribing;
    s.isDictating = phase == Phase::recording;
    if (phase == Phase::copied) {
        s.message = in.phase.message();
    } else if (phase == Phase::failed) {
        s.message = in.phase.message();
        s.messageIsError = true;
    }
    return s;
}

HomeAction homePrimaryAction(const HomeStep& step)
{
    switch (step.kind) {
    case HomeStep::Kind::signIn:
    // An unavailable sign-in offers the same action, so the user can try again.
    case HomeStep::Kind::signInUnavailable:
        return HomeAction::signIn;
    case HomeStep::Kind::waitingForBrowser:
        return HomeAction::cancelSignIn;
    case HomeStep::Kind::keychain:
        return HomeAction::authorizeKeychain;
    case HomeStep::Kind::microphone:
        return HomeAction::requestMicrophone;
    case HomeStep::Kind::accessibility:
        return HomeAction::requestCursorInsertion;
    case HomeStep::Kind::placement:
        return HomeAction::chooseTextField;
    case HomeStep::Kind::recording:
        return HomeAction::stopRecording;
    case HomeStep::Kind::ready:
        return HomeAction::startDictation;
    case HomeStep::Kind::secureField:
    case HomeStep::Kind::transcribing:
        break;
    }
    return HomeAction::nothing;
}

PopoverAction dictateFromPopover(const StatusInputs& in)
{
    const Phase phase = in.phase.kind();
    // Tested before setup and access, so a dictation under way can still be acted on after either
    // is lost.
    if (phase == Phase::recording || phase == Phase::awaitingPlacement) {
        return PopoverAction::toggle;
    }
    if (in.setupIncomplete()) {
        // Only a locked keychain leads to the settings; a missing credential leads to the home
        // page.
        return in.keychainLocked ? PopoverAction::openSettings : PopoverAction::openHome;
    }
    if (!in.microphoneGranted) {
        return PopoverAction::requestMicrophone;
    }
    if (!in.accessibilityGranted) {
        return PopoverAction::requestCursorInsertion;
    }
    if (in.targetIsSecure) {
        return PopoverAction::nothing;
    }
    // Transcribing can reach this too; popoverState reports the button as disabled in that phase.
    return PopoverAction::toggle;
}

} // namespace StatusTexts
