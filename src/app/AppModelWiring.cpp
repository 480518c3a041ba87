/*
 * Connects the app model to the account, shortcuts, recorder, panels and target tracker, then
 * starts the launch work. wireAccount forwards account signals and keeps messages about a service
 * start in step with the current failure. wireComponents installs callbacks that test a QPointer
 * first, so a component that outlives the model calls into nothing. After that it registers the
 * shortcut and starts the tracker, and launchTask continues from the event loop with the account
 * refresh and the pending recordings.
 */
#include "app/AppModel.h"
#include "notes/controller/NotesModel.h"

#include "sync/ReviewArchive.h"

#include "desktop/FieldMicrophoneState.h"
#include "desktop/HUDState.h"
#include "desktop/PlacementState.h"

#include "platform/Defaults.h"

#include <qcoro/qcorotimer.h>

void AppModel::wireAccount()
{
    const auto forward = [this] { emit accountChanged(); };
    connect(m_account, &AccountModel::stateChanged, this, forward);
    connect(m_account, &AccountModel::noticeChanged, this, forward);
    connect(m_account, &AccountModel::startRefusalChanged, this, [this] {
        // Redrawn before accountChanged goes out, so listeners that read the phase find the
        // current message.
        redrawServiceFailure();
        // The settings' folder may be named with the rest, or mended with it.
        lookAgainAtOwnFiles();
        emit accountChanged();
    });
    // Starting a sign-in is also taken as a moment to see whether the user has mended the settings
    // or the launch entry.
    connect(m_account, &AccountModel::stateChanged, this, [this] {
        if (m_account->state().kind == AccountState::Kind::signingIn) {
            lookAgainAtOwnFiles();
        }
    });
    connect(m_account, &AccountModel::keychainLockedChanged, this, forward);
    connect(m_account, &AccountModel::isWorkingChanged, this, forward);
    connect(m_account, &AccountModel::workspaceEnabledChanged, this, forward);
    connect(m_account, &AccountModel::workspaceStatusChanged, this, forward);
    readCredential();
}

// Updates the three places that can show a service start failure: the dictation phase, the
// connection check and the alert. Each is touched only if its marker says the message came from
// such a failure, so unrelated errors stay.
void AppModel::redrawServiceFailure()
{
    const std::optional<HostedError>& failure = m_account->startFailure();
    // A copy, because setPhase is handed the context and may change the member it came from.
    if (const std::optional<HostedContext> context = m_phaseServiceStart) {
        if (!failure) {
            setPhase(DictationPhase::ready());
        } else if (failure->message(*context) != m_phase.message()) {
            setPhase(DictationPhase::failed(failure->message(*context)), context);
        }
    }
    if (m_checkServiceStart) {
        const QString said = failure ? failure->message(HostedContext::account) : QString();
        if (!failure) {
            // What a check would say now is a new check's to find.
            setTranscriptionCheckPhase(TranscriptionCheckPhase::idle());
        } else if (said != m_transcriptionCheckPhase.message()) {
            // Passing true keeps the mark, so the next change of the failure finds this message
            // again.
            setTranscriptionCheckPhase(TranscriptionCheckPhase::failed(said), true);
        }
    }
    if (const std::optional<HostedContext> context = m_panels->alertServiceStart()) {
        if (failure) {
            m_panels->redrawAlert(failure->message(*context));
        } else {
            m_panels->dismissAlert();
        }
    }
}

void AppModel::lookAgainAtOwnFiles()
{
    lookAgainAtSettings();
    lookAtLaunchAtLogin();
}

QCoro::Task<void> AppModel::lookAgainAtSettings()
{
    QPointer<AppModel> self(this);
    Defaults* defaults = m_env.defaults;
    // An empty refusal means the settings have nothing to look at again, and no signal is sent.
    if (defaults->refusal().isEmpty()) {
        co_return;
    }
    co_await defaults->lookAgainAtRefusal();
    if (self) {
        // Sent whether or not the second look helped, so views read the refusal afresh.
        emit accountChanged();
    }
}

void AppModel::wireComponents()
{
    // Whatever the account or the switch: the archive's timer checks both at every tick.
    if (m_env.reviewArchive) {
        m_env.reviewArchive->start();
    }
    QPointer<AppModel> self(this);
    // Turns a member function into a callback that does nothing once the model is destroyed.
    // Callbacks that pass arguments are written out below.
    const auto weakly = [self](void (AppModel::*method)()) {
        return [self, method] {
            if (self) {
                (self->*method)();
            }
        };
    };

    m_account->onCredentialChange = weakly(&AppModel::accountCredentialChanged);
    m_account->onInteractiveSignIn = weakly(&AppModel::signedInInteractively);
    // The shortcut and the panel's finish button share toggle, so either one can end a dictation
    // the other began.
    m_hotKey->onPressed = [self] {
        if (self) {
            self->toggle(false);
        }
    };
    m_notesHotKey->onPressed = [self] {
        if (self) {
            self->showMainWindow(AppSection::notes);
            // The window is shown in any case; a recording is requested only if there is a notes
            // model.
            if (self->m_env.notes) {
                self->m_env.notes->requestRecording();
            }
        }
    };
    m_recorder->onUnexpectedStop = weakly(&AppModel::handleRecordingInterruption);
    m_recorder->onLastWriteFailed = [self](const QString&) {
        if (self) {
            self->showRecordingEndedAlert(lastWriteFailedTitle, lastWriteFailedDetail);
        }
    };
    m_panels->hud().onFinish = [self] {
        if (self) {
            self->toggle(false);
        }
    };
    m_panels->hud().onCancel = weakly(&AppModel::cancel);
    m_panels->fieldMicrophone().onToggle = weakly(&AppModel::toggleFromFieldMicrophone);
    m_panels->placement().onCopy = weakly(&AppModel::copyPendingTranscript);
    m_panels->placement().onCancel = weakly(&AppModel::dismissPlacement);
    m_targetTracker->onTargetChanged = [self](const TargetUpdate& update) {
        if (self) {
            self->handleTargetUpdate(update);
        }
    };
    m_targetTracker->onApplicationTerminated = [self](qint32 processIdentifier) {
        if (self) {
            self->handleTerminatedApplication(processIdentifier);
        }
    };

    // All callbacks above are in place by now, so a shortcut press or target change from here on
    // finds its handler.
    configureNotes();
    // Now, not on a later turn of the event loop: the launch shows the tray icon right after
    // building the model, and a press the user makes once it shows must find the shortcut held.
    registerHotKey();
    configureLaunchAtLoginIfNeeded();
    refreshPermissions();
    m_targetTracker->start();
    launchTask();
}

QCoro::Task<void> AppModel::launchTask()
{
    QPointer<AppModel> self(this);
    // Runs once the launch that built the model has returned to the event loop.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self) {
        co_return;
    }
    // The account is refreshed before pending recordings are retried, and launchRetryDelay passes
    // in between. The model is tested after each wait, since the app may quit during any of them.
    co_await refreshAccount(true);
    if (!self) {
        co_return;
    }
    co_await QCoro::sleepFor(m_env.launchRetryDelay);
    if (!self) {
        co_return;
    }
    co_await retryPendingHistory();
}

void AppModel::applicationBecameActive()
{
    // Permissions may have been changed in the system's settings while another application was in
    // front.
    refreshPermissions();
    registerHotKey();
    updateRecorderPill();
}

void AppModel::applicationResignedActive()
{
    updateRecorderPill();
}

void AppModel::systemWoke()
{
    // Registers the shortcut again after sleep, through the same call used at launch and on
    // activation.
    registerHotKey();
}
