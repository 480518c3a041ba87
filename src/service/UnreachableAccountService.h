#pragma once

#include "service/HostedAccountService.h"

// The account service of a non-live account model (previews): every call fails at once as
// unavailable, and signing out does nothing.
class UnreachableAccountService : public HostedAccountService
{
public:
    QCoro::Task<DesktopSignInStart> desktopStart(QString challenge, QString device,
                                                 std::stop_token stop = {}) override;
    QCoro::Task<DesktopClaim> desktopClaim(QString pollId, QString verifier,
                                           std::stop_token stop = {}) override;
    QCoro::Task<AccountView> me(std::stop_token stop = {}) override;
    QCoro::Task<void> signOut(QString token) override;
    QCoro::Task<AccountDeletion> deleteAccount(std::stop_token stop = {}) override;
};
