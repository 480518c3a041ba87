#pragma once

#include "app/HomeStep.h"
#include "desktop/MenuPopoverState.h"
#include "records/DictationPhase.h"
#include "records/TranscriptionCheckPhase.h"
#include "service/AccountModel.h"

#include <QString>

#include <optional>

// What the status texts, the home step and the popover are computed from: a copy of the
// application model's state at one moment. Everything here is a pure function of it.
struct StatusInputs
{
    DictationPhase phase;
    TranscriptionCheckPhase checkPhase;
    AccountState::Kind accountState = AccountState::Kind::signedOut;
    std::optional<AccountNotice> accountNotice;
    bool hasCredential = false;
    bool keychainLocked = false;
    bool microphoneGranted = false;
    bool accessibilityGranted = false;
    bool targetIsSecure = false;
    bool targetReady = false;
    std::optional<QString> targetApplicationName;
    bool hasCurrentTarget = false;
    bool hasRememberedTarget = false;
    QString shortcut;      // display name of the dictation shortcut
    QString notesShortcut; // display name of the notes shortcut
    // Why the settings were neither read nor saved; empty when they were.
    QString settingsRefusal;
    // Every place a start needs that others could change, with what mends each; empty when none.
    QString startRefusal;

    // No credential, or the keyring keeps it locked.
    bool setupIncomplete() const { return !hasCredential || keychainLocked; }
};

namespace StatusTexts {

QString statusTitle(const StatusInputs& in);
QString setupStatusTitle(const StatusInputs& in);
QString transcriptionStatusTitle(const StatusInputs& in);
QString targetDescription(const StatusInputs& in);
HomeStep homeStep(const StatusInputs& in);
std::optional<AccountNotice> homeNotice(const StatusInputs& in);
MenuPopoverState popoverState(const StatusInputs& in);

// What the home page's primary button does for a step.
enum class HomeAction
{
    signIn,
    cancelSignIn,
    authorizeKeychain,
    requestMicrophone,
    requestCursorInsertion,
    chooseTextField,
    stopRecording,
    startDictation,
    nothing
};
HomeAction homePrimaryAction(const HomeStep& step);

// What the popover's Dictate button does.
enum class PopoverAction
{
    toggle,
    openSettings,
    openHome,
    requestMicrophone,
    requestCursorInsertion,
    nothing
};
PopoverAction dictateFromPopover(const StatusInputs& in);

} // namespace StatusTexts
