/*
 * Turns the model's state into what the windows, the popover and the recorder pill show, and their
 * buttons into actions. statusInputs() gathers the state, StatusTexts picks an action from it, and
 * the methods here carry that action out. The rest shows the main window and keeps the sign-in
 * state current, with the account questions running as coroutines nobody waits for.
 */
#include "app/AppModel.h"
#include "app/RecorderPillHost.h"
#include "notes/controller/NotesModel.h"
#include "notes/store/NoteFormat.h"

#include <QTimer>

// A copy of the state at this moment, so StatusTexts can decide without access to the model; it
// has to be taken again after a change.
StatusInputs AppModel::statusInputs() const
{
    StatusInputs in;
    in.phase = m_phase;
    in.checkPhase = m_transcriptionCheckPhase;
    in.accountState = m_account->state().kind;
    in.accountNotice = m_account->notice();
    in.hasCredential = m_hasCredential;
    in.keychainLocked = m_account->keychainLocked();
    in.microphoneGranted = m_microphoneGranted;
    in.accessibilityGranted = m_accessibilityGranted;
    in.targetIsSecure = m_targetIsSecure;
    in.targetReady = m_targetReady;
    in.targetApplicationName = m_targetApplicationName;
    in.hasCurrentTarget = m_currentTarget.has_value();
    in.hasRememberedTarget = m_rememberedTarget.has_value();
    in.shortcut = m_shortcut.displayName();
    in.notesShortcut = m_notesShortcut.displayName();
    in.settingsRefusal = m_env.defaults->refusal();
    in.startRefusal = m_account->startRefusal().value_or(QString());
    return in;
}

void AppModel::performHomePrimaryAction()
{
    switch (StatusTexts::homePrimaryAction(homeStep())) {
    case StatusTexts::HomeAction::signIn:
        m_account->signIn();
        break;
    case StatusTexts::HomeAction::cancelSignIn:
        m_account->cancelSignIn();
        break;
    case StatusTexts::HomeAction::authorizeKeychain:
        m_account->authorizeKeychain();
        break;
    case StatusTexts::HomeAction::requestMicrophone:
        requestMicrophone();
        break;
    case StatusTexts::HomeAction::requestCursorInsertion:
        requestCursorInsertion();
        break;
    case StatusTexts::HomeAction::chooseTextField:
        chooseTextField();
        break;
    case StatusTexts::HomeAction::stopRecording:
        // The phase is recording in this step, so the toggle acts as a stop.
        toggle(false);
        break;
    case StatusTexts::HomeAction::startDictation:
        startFromMainWindow();
        break;
    case StatusTexts::HomeAction::nothing:
        break;
    }
}

// Passes true to toggle(), which then puts the popover's window away before it looks for a text
// field.
void AppModel::dictateFromPopover()
{
    switch (StatusTexts::dictateFromPopover(statusInputs())) {
    case StatusTexts::PopoverAction::toggle:
        toggle(true);
        break;
    case StatusTexts::PopoverAction::openSettings:
        showMainWindow(AppSection::settings);
        break;
    case StatusTexts::PopoverAction::openHome:
        showMainWindow(AppSection::home);
        break;
    case StatusTexts::PopoverAction::requestMicrophone:
        requestMicrophone();
        break;
    case StatusTexts::PopoverAction::requestCursorInsertion:
        requestCursorInsertion();
        break;
    case StatusTexts::PopoverAction::nothing:
        break;
    }
}

// Stopping puts the key window away and leaves the main window alone, while starting opens the
// notes section first and then asks for the recording.
void AppModel::toggleNotesRecordingFromPopover()
{
    if (!m_env.notes) {
        return;
    }
    if (isNotesRecording()) {
        if (m_env.shell.orderOutKeyWindow) {
            m_env.shell.orderOutKeyWindow();
        }
        m_env.notes->stopRecording();
        return;
    }
    showMainWindow(AppSection::notes);
    m_env.notes->requestRecording();
}

// The id alone is not enough, as runStart() stores it shortly before the phase becomes recording.
bool AppModel::isRecordingHistoryEntry(const QUuid& id) const
{
    return m_recordingEntryID == id && m_phase.kind() == DictationPhase::Kind::recording;
}

// Runs on recording changes and when the main window is put away. During a recording the pill is
// hidden only if the app is active and its main window is visible and not minimised; a visible
// window behind another program still gets the pill.
void AppModel::updateRecorderPill()
{
    RecorderPillHost* pill = m_env.recorderPill;
    if (!m_live || !pill) {
        return;
    }
    const std::optional<NotesModel::Recording> recording =
        m_env.notes ? m_env.notes->recording() : std::nullopt;
    if (!recording) {
        pill->hide();
        return;
    }
    pill->setClock(NoteFormat::clock(recording->elapsedMs));
    // The pill stands in for the main window while the user looks elsewhere.
    const bool active = m_env.shell.applicationActive && m_env.shell.applicationActive();
    if (active && m_mainWindowController && m_mainWindowController->isVisible() &&
        !m_mainWindowController->isMiniaturized()) {
        pill->hide();
    } else {
        pill->show();
    }
}

// Before the model is live this only remembers the section. Afterwards the window is made on first
// use and kept for later calls.
void AppModel::showMainWindow(AppSection section)
{
    if (!m_live) {
        setSelectedSection(section);
        return;
    }
    if (m_env.shell.orderOutKeyWindow) {
        m_env.shell.orderOutKeyWindow();
    }
    setSelectedSection(section);
    if (!m_mainWindowController && m_env.shell.makeMainWindow) {
        m_mainWindowController = m_env.shell.makeMainWindow();
    }
    if (m_mainWindowController) {
        m_mainWindowController->show(section);
    }
    refreshAccount(false);
    lookAgainAtOwnFiles();
}

void AppModel::startFromMainWindow()
{
    if (m_mainWindowController) {
        m_mainWindowController->orderOut();
        updateRecorderPill();
    }
    // The delay lets the window leave before toggle() looks for a field. It passes false because
    // the window has been put away already.
    QTimer::singleShot(120, this, [this] { toggle(false); });
}

void AppModel::signedInInteractively()
{
    if (m_live) {
        refreshAccount(false);
    }
}

// Callers drop the task, so a failure ends here as a warning instead of being lost.
QCoro::Task<void> AppModel::refreshAccount(bool force)
{
    // The account model outlives the model; nothing of the model is touched afterwards.
    AccountModel* account = m_account;
    try {
        co_await account->refresh(force);
    } catch (const std::exception& e) {
        qWarning("account refresh: %s", e.what());
    }
}

// A read that throws counts as no stored sign-in.
QCoro::Task<void> AppModel::readCredential()
{
    QPointer<AppModel> self(this);
    bool stored = false;
    try {
        stored = co_await m_account->hasCredential();
    } catch (const std::exception& e) {
        qWarning("credential read: %s", e.what());
    }
    if (!self) {
        co_return;
    }
    if (stored != m_hasCredential) {
        m_hasCredential = stored;
        emit hasCredentialChanged();
    }
    // A failed dictation clears once a usable sign-in is stored.
    if (m_phase.kind() == DictationPhase::Kind::failed && m_hasCredential &&
        !m_account->keychainLocked()) {
        // Clears the failed phase whatever caused it; other phases, such as a running recording,
        // stay as they are.
        setPhase(DictationPhase::ready());
    }
}

// Returns before the keyring has answered, so m_hasCredential may still hold the old value right
// after the call.
void AppModel::accountCredentialChanged()
{
    // A finished check spoke of the old sign-in; one still running reads the new one as it ends.
    if (m_transcriptionCheckPhase.kind() != TranscriptionCheckPhase::Kind::checking &&
        !(m_transcriptionCheckPhase == TranscriptionCheckPhase::idle())) {
        setTranscriptionCheckPhase(TranscriptionCheckPhase::idle());
    }
    // The keyring answers off the main thread; the phase follows once it has.
    readCredential();
}
