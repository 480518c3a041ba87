/*
 * Keeps the shortcuts, the permissions and the start at login in step with the system and tells
 * the interface of changes. A new shortcut is registered before it is stored, so a refused one
 * leaves the earlier choice in force. refreshPermissions reads the permissions and starts or
 * clears target tracking, and a timer repeats it after an accessibility prompt. The login item
 * answers asynchronously, and coroutines that use the model after a wait first check that it still
 * exists.
 */
#include "app/AppModel.h"

#include "desktop/HotKeyError.h"
#include "platform/Defaults.h"

#include <QJsonDocument>

namespace {

// Two shortcuts are equal when key and modifiers match; whatever else a shortcut holds plays no
// part.
bool sameKeys(const DictationShortcut& a, const DictationShortcut& b)
{
    return a.keyCode == b.keyCode && a.carbonModifiers == b.carbonModifiers;
}

// Registers and answers the error text, none on success.
std::optional<QString> registerWith(HotKeyManager& manager, const DictationShortcut& shortcut)
{
    // Only HotKeyError becomes a text to show; any other exception passes on to the caller.
    try {
        manager.registerShortcut(shortcut);
        return std::nullopt;
    } catch (const HotKeyError& e) {
        return e.localizedDescription();
    }
}

} // namespace

void AppModel::registerHotKey()
{
    // Signals only a real change, so registering again with the same outcome stays quiet. The
    // member pointer lets one lambda serve both error fields and their signals.
    const auto setError = [this](std::optional<QString>& field, const std::optional<QString>& value,
                                 void (AppModel::*changed)()) {
        if (field != value) {
            field = value;
            emit(this->*changed)();
        }
    };
    setError(m_hotKeyError, registerWith(*m_hotKey, m_shortcut), &AppModel::hotKeyErrorChanged);
    // With equal keys dictation wins: it has been registered above, and the notes shortcut is left
    // unregistered with an error that says why.
    if (sameKeys(m_notesShortcut, m_shortcut)) {
        setError(
            m_notesHotKeyError,
            QStringLiteral("This is the dictation shortcut too. Choose another one for recording."),
            &AppModel::notesHotKeyErrorChanged);
        return;
    }
    if (!m_env.hasNotesRecorder) {
        return;
    }
    setError(m_notesHotKeyError, registerWith(*m_notesHotKey, m_notesShortcut),
             &AppModel::notesHotKeyErrorChanged);
}

// Answers true only once the shortcut is registered and saved. On false the earlier shortcut
// remains the setting, and m_hotKeyError holds the reason.
bool AppModel::setShortcut(const DictationShortcut& shortcut)
{
    if (sameKeys(shortcut, m_notesShortcut)) {
        m_hotKeyError =
            QStringLiteral("That shortcut already starts a Notes recording. Choose another one.");
        emit hotKeyErrorChanged();
        return false;
    }
    // The attempt may have displaced the working shortcut, so the old one is registered again. The
    // outcome of that is ignored, which leaves the error about the new choice on show.
    if (const std::optional<QString> error = registerWith(*m_hotKey, shortcut)) {
        m_hotKeyError = error;
        emit hotKeyErrorChanged();
        (void)registerWith(*m_hotKey, m_shortcut);
        return false;
    }
    m_shortcut = shortcut;
    emit shortcutChanged();
    // Saved only after the registration succeeded, so the next start doesn't load a shortcut that
    // was refused here.
    m_env.defaults->setData(dictationShortcutKey,
                            QJsonDocument(shortcut.toJson()).toJson(QJsonDocument::Compact));
    m_hotKeyError.reset();
    emit hotKeyErrorChanged();
    return true;
}

bool AppModel::setNotesShortcut(const DictationShortcut& shortcut)
{
    if (sameKeys(shortcut, m_shortcut)) {
        m_notesHotKeyError =
            QStringLiteral("That shortcut already starts dictation. Choose another one.");
        emit notesHotKeyErrorChanged();
        return false;
    }
    // Without a notes recorder nothing is registered with the system, but the choice is still
    // taken over and saved below.
    if (const std::optional<QString> error =
            m_env.hasNotesRecorder ? registerWith(*m_notesHotKey, shortcut) : std::nullopt) {
        m_notesHotKeyError = error;
        emit notesHotKeyErrorChanged();
        (void)registerWith(*m_notesHotKey, m_notesShortcut);
        return false;
    }
    m_notesShortcut = shortcut;
    emit notesShortcutChanged();
    m_env.defaults->setData(notesShortcutKey,
                            QJsonDocument(shortcut.toJson()).toJson(QJsonDocument::Compact));
    m_notesHotKeyError.reset();
    emit notesHotKeyErrorChanged();
    return true;
}

// Brings both permission flags up to date. A permission hook that isn't set counts as not granted.
void AppModel::refreshPermissions()
{
    const bool wasGranted = m_accessibilityGranted;
    const bool microphone =
        m_env.permissions.microphoneGranted && m_env.permissions.microphoneGranted();
    if (microphone != m_microphoneGranted) {
        m_microphoneGranted = microphone;
        emit microphoneGrantedChanged();
    }
    const bool trusted =
        m_env.permissions.accessibilityTrusted && m_env.permissions.accessibilityTrusted();
    if (trusted != m_accessibilityGranted) {
        m_accessibilityGranted = trusted;
        emit accessibilityGrantedChanged();
    }
    if (trusted) {
        // The tracker is started only on the step from untrusted to trusted, which is why the old
        // value is read before the flag is updated. Repeated calls while trust lasts don't start
        // it again.
        if (!wasGranted) {
            m_targetTracker->start();
        }
        return;
    }
    // Without trust, fields found earlier can't be relied on, so they are dropped on every such
    // call and not only when the permission is withdrawn.
    clearTargets();
}

void AppModel::startAccessibilityPolling()
{
    // Drops a timer from an earlier request, so at most one runs and the time limit starts afresh.
    delete m_permissionPollTimer;
    m_permissionPollTimer = nullptr;
    refreshPermissions();
    if (m_accessibilityGranted) {
        prepareTarget();
        return;
    }
    m_permissionPollDeadline = m_env.now().addSeconds(double(accessibilityPollLimit.count()));
    m_permissionPollTimer = new QTimer(this);
    m_permissionPollTimer->setInterval(accessibilityPollInterval);
    connect(m_permissionPollTimer, &QTimer::timeout, this, &AppModel::accessibilityPollTick);
    m_permissionPollTimer->start();
}

void AppModel::accessibilityPollTick()
{
    refreshPermissions();
    // The permission is read before the deadline is tested, so a grant that arrives just before
    // the last tick still counts.
    if (!m_accessibilityGranted && m_env.now() < m_permissionPollDeadline) {
        return;
    }
    // Deleted later: this runs inside the timer's own signal.
    m_permissionPollTimer->deleteLater();
    m_permissionPollTimer = nullptr;
    if (m_accessibilityGranted) {
        prepareTarget();
    }
}

void AppModel::requestMicrophone()
{
    // The pointer is a parameter and not a capture: parameters are copied into the coroutine,
    // while captures live in the lambda object, which is gone once this statement ends.
    [](QPointer<AppModel> self) -> QCoro::Task<void> {
        if (!self || !self->m_env.permissions.requestMicrophone) {
            co_return;
        }
        co_await self->m_env.permissions.requestMicrophone();
        if (self) {
            self->refreshPermissions();
        }
    }(this);
}

// Waits only when trust isn't there yet and the environment can say when an answer has come. It
// returns no verdict, so callers must read the permission again.
QCoro::Task<void> AppModel::awaitAccessibilityAnswer()
{
    const bool trusted =
        m_env.permissions.accessibilityTrusted && m_env.permissions.accessibilityTrusted();
    if (!trusted && m_env.permissions.accessibilityAnswered) {
        co_await m_env.permissions.accessibilityAnswered();
    }
}

void AppModel::requestCursorInsertion()
{
    // Just after a start the answer may still be on its way: no prompt and no settings tool for
    // a trust that is there.
    [](QPointer<AppModel> self) -> QCoro::Task<void> {
        co_await self->awaitAccessibilityAnswer();
        if (!self) {
            co_return;
        }
        self->refreshPermissions();
        if (self->m_accessibilityGranted) {
            self->prepareTarget();
            co_return;
        }
        if (self->m_env.permissions.promptAccessibility) {
            self->m_env.permissions.promptAccessibility();
        }
        // Trust is granted outside this application, at a time the user chooses. The polling is
        // what notices it and then prepares the target.
        self->startAccessibilityPolling();
        self->openPrivacySettings(QStringLiteral("Privacy_Accessibility"));
    }(this);
}

void AppModel::clearHotKeyError()
{
    m_hotKeyError.reset();
    emit hotKeyErrorChanged();
}

void AppModel::clearNotesHotKeyError()
{
    m_notesHotKeyError.reset();
    emit notesHotKeyErrorChanged();
}

bool AppModel::canOpenPrivacySettings(const QString& anchor) const
{
    return m_env.privacySettings.canOpen && m_env.privacySettings.canOpen(anchor);
}

bool AppModel::openPrivacySettings(const QString& anchor)
{
    return m_env.privacySettings.open && m_env.privacySettings.open(anchor);
}

void AppModel::setLaunchAtLoginState(bool enabled, const std::optional<QString>& error)
{
    if (enabled != m_launchAtLoginEnabled) {
        m_launchAtLoginEnabled = enabled;
        emit launchAtLoginEnabledChanged();
    }
    if (error != m_launchAtLoginError) {
        m_launchAtLoginError = error;
        emit launchAtLoginErrorChanged();
    }
}

// Turns on start at login once, by default. A saved flag marks that the choice has been made, and
// it is set only after the system accepted the entry, so a failed attempt leaves it open.
QCoro::Task<void> AppModel::configureLaunchAtLoginIfNeeded()
{
    QPointer<AppModel> self(this);
    if (!m_env.loginItem.status || !m_env.loginItem.setEnabled) {
        co_return;
    }
    const LoginItem::Status status = co_await m_env.loginItem.status();
    if (!self) {
        co_return;
    }
    showLaunchAtLogin(status, std::nullopt);
    // The state is shown in any case, but nothing is changed if something refuses the entry or if
    // the choice was already made.
    if (!status.refusal.isEmpty() ||
        m_env.defaults->boolean(configuredLaunchAtLoginKey).value_or(false)) {
        co_return;
    }
    const bool registered = co_await m_env.loginItem.setEnabled(true);
    if (!self) {
        co_return;
    }
    if (registered) {
        setLaunchAtLoginState(true, std::nullopt);
        m_env.defaults->setBool(configuredLaunchAtLoginKey, true);
    } else {
        // Tried again at the next launch.
        co_await lookAtLaunchAtLogin(QStringLiteral("Turn on Start at login in Settings to keep "
                                                    "Ondrel available."));
    }
}

void AppModel::setLaunchAtLogin(bool enabled)
{
    // The task isn't awaited; the outcome reaches the interface through the change signals.
    switchLaunchAtLogin(enabled);
}

QCoro::Task<void> AppModel::switchLaunchAtLogin(bool enabled)
{
    QPointer<AppModel> self(this);
    if (!m_env.loginItem.setEnabled) {
        co_return;
    }
    const bool switched = co_await m_env.loginItem.setEnabled(enabled);
    if (!self) {
        co_return;
    }
    if (switched) {
        setLaunchAtLoginState(enabled, std::nullopt);
        // Switching off counts as a choice too. Without the flag, configureLaunchAtLoginIfNeeded
        // would turn the entry on again at a later start.
        m_env.defaults->setBool(configuredLaunchAtLoginKey, true);
    } else {
        co_await lookAtLaunchAtLogin(QStringLiteral("The system could not update the login item."));
    }
}

QCoro::Task<void> AppModel::lookAtLaunchAtLogin(std::optional<QString> failure)
{
    QPointer<AppModel> self(this);
    if (!m_env.loginItem.status) {
        co_return;
    }
    const LoginItem::Status status = co_await m_env.loginItem.status();
    if (self) {
        // A new failure is shown first. Without one, an error that came from a refusal is cleared,
        // as the fresh status states any refusal itself, and any other error stays. The flag read
        // here is still the one from the previous look; showLaunchAtLogin updates it.
        showLaunchAtLogin(status, failure                  ? failure
                                  : m_launchAtLoginRefused ? std::nullopt
                                                           : m_launchAtLoginError);
    }
}

void AppModel::showLaunchAtLogin(const LoginItem::Status& status,
                                 const std::optional<QString>& otherwise)
{
    // What stands in the entry's place is said, with what to do, until a look finds it gone.
    m_launchAtLoginRefused = !status.refusal.isEmpty();
    // A refusal outranks the text passed in, since it names the cause that has to be dealt with
    // first.
    setLaunchAtLoginState(status.enabled, m_launchAtLoginRefused
                                              ? std::optional<QString>(status.refusal)
                                              : otherwise);
}
