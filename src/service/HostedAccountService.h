#pragma once

#include "service/AccountView.h"

#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <optional>
#include <stop_token>

// The first step of browser sign-in.
struct DesktopSignInStart
{
    QString pollId; // never empty
    QUrl authURL;   // always https with a host
    qint64 expiresInSec = 600;
    qint64 intervalSec = 3;

    friend bool operator==(const DesktopSignInStart&, const DesktopSignInStart&) = default;
};

// One poll of browser sign-in: signed in with a session token and the account, or pending.
struct DesktopClaim
{
    enum class Kind
    {
        signedIn,
        pending,
    };
    Kind kind = Kind::pending;
    QString session;                    // signedIn only
    std::optional<AccountView> account; // signedIn only

    static DesktopClaim pending() { return {}; }
    static DesktopClaim signedIn(const QString& session, const AccountView& account)
    {
        return {Kind::signedIn, session, account};
    }
    friend bool operator==(const DesktopClaim&, const DesktopClaim&) = default;
};

struct AccountDeletion
{
    std::optional<QString> message; // trimmed; absent when none or only white space
    friend bool operator==(const AccountDeletion&, const AccountDeletion&) = default;
};

// The account calls of the web service. Failures are HostedError; a requested stop ends a call
// with OperationCancelled.
class HostedAccountService
{
public:
    virtual ~HostedAccountService() = default;

    virtual QCoro::Task<DesktopSignInStart> desktopStart(QString challenge, QString device,
                                                         std::stop_token stop = {}) = 0;
    virtual QCoro::Task<DesktopClaim> desktopClaim(QString pollId, QString verifier,
                                                   std::stop_token stop = {}) = 0;
    virtual QCoro::Task<AccountView> me(std::stop_token stop = {}) = 0;
    // Never reports anything: the caller clears its credentials whatever happens.
    virtual QCoro::Task<void> signOut(QString token) = 0;
    virtual QCoro::Task<AccountDeletion> deleteAccount(std::stop_token stop = {}) = 0;
};
