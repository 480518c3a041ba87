/*
 * Builds the closures through which the account views reach the account model. Each one holds a
 * guarded pointer that turns null when the model is destroyed, and checks it before the call, so
 * the closures may outlive the model. The two that answer later hand over to coroutines that do
 * the same check.
 */
#include "pages/AccountActions.h"

#include "service/AccountModel.h"

#include <QPointer>

namespace {

// A free function rather than a coroutine lambda: its parameters are kept in the coroutine's own
// frame, while a lambda's captures would be lost if the closure were destroyed during the wait.
QCoro::Task<bool> saveCode(QPointer<AccountModel> model, QString code)
{
    if (!model)
        co_return false;
    co_return co_await model->saveAccessCode(std::move(code));
}

QCoro::Task<bool> removeAccount(QPointer<AccountModel> model, QString confirmation)
{
    if (!model)
        co_return false;
    co_return co_await model->deleteAccount(std::move(confirmation));
}

} // namespace

AccountActions AccountActions::live(AccountModel& model)
{
    QPointer<AccountModel> m(&model);
    AccountActions actions;
    actions.signIn = [m] {
        if (m)
            m->signIn();
    };
    actions.cancelSignIn = [m] {
        if (m)
            m->cancelSignIn();
    };
    actions.reopenSignInPage = [m] {
        if (m)
            m->reopenSignInPage();
    };
    actions.openSitePage = [m](const QString& path) {
        if (m)
            m->openSitePage(path);
    };
    // The model's tasks run on by themselves; the views follow its published state.
    actions.signOut = [m] {
        if (m)
            m->signOut();
    };
    actions.authorizeKeychain = [m] {
        if (m)
            m->authorizeKeychain();
    };
    actions.setWorkspaceEnabled = [m](bool on) {
        if (m)
            m->setWorkspaceEnabled(on);
    };
    actions.syncWorkspace = [m] {
        if (m)
            m->syncWorkspace();
    };
    actions.saveAccessCode = [m](QString code) { return saveCode(m, std::move(code)); };
    actions.deleteAccount = [m](QString text) { return removeAccount(m, std::move(text)); };
    return actions;
}
