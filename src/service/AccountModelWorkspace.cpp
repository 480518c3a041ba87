#include "service/AccountModel.h"

#include "platform/Defaults.h"
#include "platform/OperationCancelled.h"
#include "service/AccountWorkspace.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

// The account's side of workspace sync: whether it is on for the account shown, and the loop
// that runs its passes.

namespace {

using Status = HostedTokenStore::Status;

} // namespace

void AccountModel::publishWorkspaceEnabled(bool enabled)
{
    m_workspaceEnabled = enabled;
    emit workspaceEnabledChanged();
}

void AccountModel::setWorkspaceStatus(const QString& status)
{
    m_workspaceStatus = status;
    emit workspaceStatusChanged();
}

void AccountModel::setWorkspaceEnabled(bool enabled)
{
    // An account that exists only through an access code cannot save to an account.
    if (!m_live || !hasSessionAccount())
        return;
    m_defaults->setBool(workspaceEnabledPrefix + m_state.view->account.id, enabled);
    publishWorkspaceEnabled(enabled);
    if (enabled) {
        syncWorkspace();
        return;
    }
    stopWorkspace();
    setWorkspaceStatus(workspacePausedStatus);
}

void AccountModel::stopWorkspace()
{
    // The task clears its own field when it ends.
    if (m_workspaceTask)
        m_workspaceTask->request_stop();
    if (m_workspaceTimer) {
        m_workspaceTimer->request_stop();
        m_workspaceTimer.reset();
    }
}

bool AccountModel::canSyncWorkspace() const
{
    return m_live && m_workspace && m_workspaceEnabled && !m_workspaceTask && hasSessionAccount();
}

bool AccountModel::hasSessionAccount() const
{
    return m_state.isSignedIn() && m_state.view->account.kind == QLatin1String("google");
}

void AccountModel::syncWorkspace()
{
    if (!canSyncWorkspace())
        return;
    // Set before the keyring is read, so a second call meanwhile does nothing.
    m_workspaceTask = std::make_shared<std::stop_source>();
    runWorkspaceSync(m_workspaceTask);
}

QCoro::Task<void> AccountModel::runWorkspaceSync(std::shared_ptr<std::stop_source> stop)
{
    QPointer<AccountModel> self(this);
    // Read again under the token store's lock: an access code never authorizes a sync.
    const HostedTokenStore::Credential credential = co_await credentialStatus();
    if (!self)
        co_return;
    const auto finished = [this, &stop] {
        if (m_workspaceTask == stop)
            m_workspaceTask.reset();
    };
    if (stop->stop_requested() || credential.status != Status::session ||
        credential.token.isEmpty() || !hasSessionAccount() || !m_workspaceEnabled) {
        finished();
        co_return;
    }
    const QString uid = m_state.view->account.id;
    setWorkspaceStatus(workspaceSavingStatus);
    if (!m_workspaceTimer) {
        m_workspaceTimer = std::make_shared<std::stop_source>();
        runWorkspaceLoop(m_workspaceTimer);
    }
    std::optional<QString> failure;
    try {
        co_await m_workspace->sync(uid, credential.token, stop->get_token());
    } catch (const OperationCancelled&) {
        failure = QString();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    // A cancelled sync leaves the status as the switch or the sign-out set it.
    if (!stop->stop_requested()) {
        const QString notice = failure ? QString() : m_workspace->notice();
        setWorkspaceStatus(failure            ? *failure
                           : notice.isEmpty() ? workspaceSavedStatus
                                              : workspaceSavedStatus + u' ' + notice);
    }
    finished();
}

QCoro::Task<void> AccountModel::runWorkspaceLoop(std::shared_ptr<std::stop_source> stop)
{
    QPointer<AccountModel> self(this);
    while (!stop->stop_requested()) {
        try {
            co_await m_clock.sleep(workspaceInterval, stop->get_token());
        } catch (const OperationCancelled&) {
            co_return;
        }
        if (stop->stop_requested() || !self)
            co_return;
        syncWorkspace();
    }
}
