/*
 * Fails inside each coroutine body except in signing out, whose task completes normally.
 */
#include "service/UnreachableAccountService.h"

#include "service/HostedError.h"

QCoro::Task<DesktopSignInStart> UnreachableAccountService::desktopStart(QString, QString,
                                                                        std::stop_token)
{
    throw HostedError::unavailable();
    // Never reached, but it makes this function a coroutine: the exception is kept in the task and
    // rethrown where that is awaited, instead of leaving the call itself.
    co_return {};
}

QCoro::Task<DesktopClaim> UnreachableAccountService::desktopClaim(QString, QString, std::stop_token)
{
    throw HostedError::unavailable();
    co_return {};
}

QCoro::Task<AccountView> UnreachableAccountService::me(std::stop_token)
{
    throw HostedError::unavailable();
    co_return {};
}

QCoro::Task<void> UnreachableAccountService::signOut(QString)
{
    co_return;
}

QCoro::Task<AccountDeletion> UnreachableAccountService::deleteAccount(std::stop_token)
{
    throw HostedError::unavailable();
    co_return {};
}
