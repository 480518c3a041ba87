#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

class AccountModel;

// What the account views can do, as closures, so the views hold no account logic and tests can
// hand them their own. An empty account-saving pair leaves the saving switch, its status and
// "Sync now" out.
struct AccountActions
{
    std::function<void(bool)> setWorkspaceEnabled;
    std::function<void()> syncWorkspace;
    std::function<void()> signIn;
    std::function<void()> cancelSignIn;
    std::function<void()> reopenSignInPage;
    // Opens a page of the web site ("/app/").
    std::function<void(QString)> openSitePage;
    std::function<void()> signOut;
    std::function<void()> authorizeKeychain;
    // True when the code was kept.
    std::function<QCoro::Task<bool>(QString)> saveAccessCode;
    // True when the account was deleted.
    std::function<QCoro::Task<bool>(QString)> deleteAccount;

    // Every closure over the one account model; once the model is gone they do nothing (and the
    // two asynchronous ones answer false).
    static AccountActions live(AccountModel& model);
};
