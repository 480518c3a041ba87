/*
 * Follows the text field a dictation should go to and places text that found none. m_currentTarget
 * is the field in use now, and m_rememberedTarget the last usable one, which can stand in when
 * focus has moved away. A transcript without a field waits in m_pendingTranscript until a change
 * of focus or application brings one, or until the user copies or dismisses it. Each insertion
 * carries the m_placementGeneration it began with, so a late result can't touch a newer
 * transcript.
 */
#include "app/AppModel.h"

#include "app/DictationMessages.h"

#include "desktop/HUDState.h"
#include "desktop/PlacementState.h"
#include "platform/Clipboard.h"
#include "platform/WindowSystem.h"

#include <QCoreApplication>

#include <qcoro/qcorotimer.h>

namespace {

const QString couldNotInsertMessage =
    QStringLiteral("Couldn’t insert there. Choose another field or copy.");

// QCoro moves from an lvalue that is co_returned, so a member leaves as a copy.
std::optional<InsertionTarget> copy(const std::optional<InsertionTarget>& target)
{
    return target;
}

bool isOwnProcess(qint32 processIdentifier)
{
    return processIdentifier == qint32(QCoreApplication::applicationPid());
}

} // namespace

// Callers read m_currentTarget and m_targetIsSecure straight after this. The manual reason is not
// among those that make handleTargetUpdate insert a waiting transcript, so a mere look at the
// field places no text.
void AppModel::captureCurrent()
{
    m_targetTracker->captureCurrentTarget(m_testFieldFocused, std::nullopt,
                                          TargetUpdateReason::manual);
}

void AppModel::setTargetIsSecure(bool secure)
{
    if (secure != m_targetIsSecure) {
        m_targetIsSecure = secure;
        emit targetIsSecureChanged();
    }
}

// Forgets both fields, unlike an update without a field, which keeps the remembered one.
void AppModel::clearTargets()
{
    m_currentTarget.reset();
    m_rememberedTarget.reset();
    if (m_targetReady) {
        m_targetReady = false;
        emit targetReadyChanged();
    }
    m_panels->hideFieldMicrophone();
}

// Sorts each update into secure, ready or no field, refreshes what is shown, and lastly may insert
// a waiting transcript. The insertion comes last because it relies on the target set above.
void AppModel::handleTargetUpdate(const TargetUpdate& update)
{
    if (!m_accessibilityGranted) {
        m_currentTarget.reset();
        if (m_targetReady) {
            m_targetReady = false;
            emit targetReadyChanged();
        }
        m_panels->hideFieldMicrophone();
        return;
    }
    const TargetCapture capture =
        m_insertion->captureTarget(update.application, update.focusedElement);
    switch (capture.kind()) {
    case TargetCapture::Kind::secureField:
        m_currentTarget.reset();
        // The remembered field goes too, so no later fallback puts text into an older field after
        // the user has entered a password field.
        m_rememberedTarget.reset();
        setTargetIsSecure(true);
        if (m_phase.kind() == DictationPhase::Kind::awaitingPlacement) {
            m_panels->showPlacement(DictationMessages::passwordField);
        }
        break;
    case TargetCapture::Kind::ready:
        m_currentTarget = capture.target();
        m_rememberedTarget = capture.target();
        setTargetIsSecure(false);
        break;
    case TargetCapture::Kind::noEditableField:
        // The remembered field stays: focus on a button or on this application's own window
        // shouldn't lose the place the user came from.
        m_currentTarget.reset();
        setTargetIsSecure(false);
        break;
    }
    refreshTargetPresentation();
    updateFieldMicrophoneVisibility();

    if (m_phase.kind() == DictationPhase::Kind::recording) {
        m_panels->hud().setDestination(destinationText());
    }
    // Text goes in by itself only when the user moved to another field or application while a
    // transcript waits, and not while an insertion is already running.
    if (m_phase.kind() == DictationPhase::Kind::awaitingPlacement &&
        !m_placementInsertionInFlight && m_currentTarget &&
        (update.reason == TargetUpdateReason::applicationChanged ||
         update.reason == TargetUpdateReason::focusChanged)) {
        insertPendingTranscript(*m_currentTarget);
    }
}

void AppModel::refreshTargetPresentation()
{
    // Both sides are members, so the reference binds to one of them without a copy. The remembered
    // field counts as ready only as long as no secure field has the focus.
    const std::optional<InsertionTarget>& target =
        m_currentTarget ? m_currentTarget : m_rememberedTarget;
    const bool ready = target.has_value() && !m_targetIsSecure;
    std::optional<QString> name;
    if (m_targetIsSecure) {
        const auto& application = m_targetTracker->targetApplication();
        if (application && !application->localizedName.isEmpty()) {
            name = application->localizedName;
        }
    } else if (target) {
        name = target->application.localizedName.isEmpty() ? QStringLiteral("your app")
                                                           : target->application.localizedName;
    }
    if (ready != m_targetReady) {
        m_targetReady = ready;
        emit targetReadyChanged();
    }
    if (name != m_targetApplicationName) {
        m_targetApplicationName = name;
        emit targetApplicationNameChanged();
    }
}

void AppModel::prepareTarget()
{
    if (!m_live) {
        return;
    }
    refreshPermissions();
    captureCurrent();
    m_recordingTarget = m_currentTarget;
    refreshTargetPresentation();
    refreshAccount(false);
}

// Looks at the remembered field again before it is used. A field that is still ready is replaced
// by the fresh capture; one whose application has ended, or that no longer takes text, is
// forgotten.
std::optional<InsertionTarget> AppModel::validatedRememberedTarget()
{
    if (!m_rememberedTarget) {
        return std::nullopt;
    }
    if (m_rememberedTarget->application.isTerminated()) {
        m_rememberedTarget.reset();
        return std::nullopt;
    }
    const TargetCapture capture =
        m_insertion->captureTarget(m_rememberedTarget->application, m_rememberedTarget->element);
    if (capture.kind() == TargetCapture::Kind::ready) {
        m_rememberedTarget = capture.target();
        return m_rememberedTarget;
    }
    m_rememberedTarget.reset();
    return std::nullopt;
}

QCoro::Task<std::optional<InsertionTarget>>
AppModel::captureRecordingTarget(bool allowRememberedTarget)
{
    using namespace std::chrono_literals;
    QPointer<AppModel> self(this);
    refreshPermissions();
    if (!m_accessibilityGranted) {
        co_return std::nullopt;
    }
    // The focus gets a moment to settle before the first look. If that finds no field, a second
    // look follows 50 ms later, about 120 ms after the start. The model may be destroyed during
    // either wait, hence the check after each.
    co_await QCoro::sleepFor(70ms);
    if (!self) {
        co_return std::nullopt;
    }
    captureCurrent();
    if (m_targetIsSecure) {
        co_return std::nullopt;
    }
    if (m_currentTarget) {
        if (allowRememberedTarget) {
            // Called for its effect alone: a stale remembered field is dropped now, though the
            // current field is the one returned.
            validatedRememberedTarget();
        }
        co_return copy(m_currentTarget);
    }
    co_await QCoro::sleepFor(50ms);
    if (!self) {
        co_return std::nullopt;
    }
    captureCurrent();
    if (m_targetIsSecure) {
        co_return std::nullopt;
    }
    if (allowRememberedTarget) {
        std::optional<InsertionTarget> remembered = validatedRememberedTarget();
        // A field that has the focus now is preferred to the remembered one.
        co_return m_currentTarget ? copy(m_currentTarget) : remembered;
    }
    co_return copy(m_currentTarget);
}

std::optional<InsertionTarget> AppModel::captureCompletionTarget()
{
    captureCurrent();
    if (m_targetIsSecure) {
        return std::nullopt;
    }
    const std::optional<RunningApplication> front = m_env.windows->frontmostApplication();
    // The remembered field is used only while this application is in front, as when its own window
    // took the focus. If the user has gone to another application without a field, the text must
    // not land in the earlier one.
    if (front && isOwnProcess(front->processIdentifier)) {
        std::optional<InsertionTarget> remembered = validatedRememberedTarget();
        return m_currentTarget ? m_currentTarget : remembered;
    }
    return m_currentTarget;
}

QString AppModel::noFieldMessage() const
{
    // Such an application shows no field however long the transcript waits; a restart helps
    // only where its toolkit then takes part.
    const std::optional<RunningApplication> front = m_env.windows->frontmostApplication();
    // A restart is suggested only if all of this holds: another application is in front,
    // accessibility is trusted, that application shows nothing, and it would join after a restart.
    // Otherwise the user is asked to choose a field.
    if (front && !isOwnProcess(front->processIdentifier) && m_env.accessibility &&
        m_env.accessibility->isTrusted() &&
        !m_env.accessibility->showsApplication(front->processIdentifier) &&
        m_env.accessibility->joinsOnceRestarted(front->processIdentifier)) {
        return DictationMessages::restartApplication;
    }
    return DictationMessages::chooseField;
}

// Each target is compared on its own, since the current and the remembered field may belong to
// different applications.
void AppModel::handleTerminatedApplication(qint32 processIdentifier)
{
    if (m_currentTarget && m_currentTarget->application.processIdentifier == processIdentifier) {
        m_currentTarget.reset();
    }
    if (m_rememberedTarget &&
        m_rememberedTarget->application.processIdentifier == processIdentifier) {
        m_rememberedTarget.reset();
    }
    refreshTargetPresentation();
    updateFieldMicrophoneVisibility();
}

void AppModel::dropPendingTranscript()
{
    m_pendingTranscript.reset();
    // Raising the number disowns an insertion still running: one begun with 4 finds 5 on its
    // return and leaves the state alone.
    ++m_placementGeneration;
    m_placementInsertionInFlight = false;
    m_panels->placement().setIsInserting(false);
}

void AppModel::beginPlacement(const QString& text, const QString& message)
{
    // Must come before the new text is set, as it clears the pending transcript and would
    // otherwise take the new one with it.
    dropPendingTranscript();
    m_pendingTranscript = text;
    setPhase(DictationPhase::awaitingPlacement());
    m_panels->showPlacement(message);
}

void AppModel::insertPendingTranscript(const InsertionTarget& target)
{
    if (!m_pendingTranscript || m_placementInsertionInFlight) {
        return;
    }
    m_placementInsertionInFlight = true;
    m_panels->placement().setIsInserting(true);
    m_panels->showPlacement(QStringLiteral("Inserting…"));
    // Text and target are passed by value, because the pending transcript can be dropped while the
    // insertion is waiting.
    runPlacementInsertion(*m_pendingTranscript, target, m_placementGeneration);
}

QCoro::Task<void> AppModel::runPlacementInsertion(QString text, InsertionTarget target,
                                                  quint64 generation)
{
    QPointer<AppModel> self(this);
    // Starts as failed, so an exception takes the same path as an ordinary failure and the
    // transcript stays available.
    InsertionResult result = InsertionResult::failed;
    try {
        result = co_await m_insertion->insert(text, target);
    } catch (const std::exception& e) {
        qWarning("placement insertion: %s", e.what());
    }
    // Dropped, cancelled or replaced meanwhile: this result concerns nothing shown any more.
    if (!self || generation != m_placementGeneration) {
        co_return;
    }
    m_placementInsertionInFlight = false;
    m_panels->placement().setIsInserting(false);
    switch (result) {
    case InsertionResult::inserted:
        m_pendingTranscript.reset();
        m_panels->hidePlacement();
        setPhase(DictationPhase::ready());
        break;
    // Here and in the failed case the pending transcript is kept, so the next field the user
    // chooses gets another try.
    case InsertionResult::blockedSecureField:
        setPhase(DictationPhase::awaitingPlacement());
        m_panels->showPlacement(DictationMessages::passwordField);
        break;
    case InsertionResult::failed:
        setPhase(DictationPhase::awaitingPlacement());
        m_panels->showPlacement(couldNotInsertMessage);
        break;
    }
}

void AppModel::copyPendingTranscript()
{
    if (!m_pendingTranscript) {
        return;
    }
    copyText(*m_pendingTranscript,
             QStringLiteral("Transcript copied. Paste it where you want it."));
}

void AppModel::dismissPlacement()
{
    dropPendingTranscript();
    m_panels->hidePlacement();
    setPhase(DictationPhase::ready());
}

// Gets this application's windows out of the way so that another one comes to the front. The
// change of application or focus then triggers the insertion.
void AppModel::chooseTextField()
{
    if (m_mainWindowController) {
        m_mainWindowController->orderOut();
        updateRecorderPill();
    }
    if (m_env.shell.hideApplication) {
        m_env.shell.hideApplication();
    }
}

void AppModel::copyText(const QString& text, const QString& message)
{
    if (text.isEmpty()) {
        return;
    }
    // A clipboard restore still waiting from an earlier insertion is called off first, or it could
    // overwrite the text written next.
    m_insertion->cancelPendingRestore();
    m_env.clipboard->writeText(text);
    // Must follow the write: copyPendingTranscript passes a reference into the pending transcript,
    // which this call destroys. The text isn't used after this point.
    dropPendingTranscript();
    m_panels->hidePlacement();
    setPhase(DictationPhase::copied(message));
}
