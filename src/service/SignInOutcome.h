#pragma once

#include "service/AccountView.h"
#include "service/HostedError.h"

#include <QString>

#include <optional>

// How one browser sign-in ended.
struct SignInOutcome
{
    enum class Kind
    {
        signedIn,           // the service issued a session
        failed,             // ended with `message` to show
        cancelledInBrowser, // the user cancelled on the web page
        expired,            // the service let the sign-in expire
        timedOut,           // the local deadline passed
        notConfigured,      // the service has accounts switched off
        cancelledByUser,    // stopped in the program
    };
    Kind kind = Kind::failed;
    QString session;                    // signedIn only
    std::optional<AccountView> account; // signedIn only
    QString message;                    // failed only
    std::optional<HostedError> error;   // failed only: the service's failure it tells, if any

    static SignInOutcome signedIn(const QString& session, const AccountView& account)
    {
        return {Kind::signedIn, session, account, {}, {}};
    }
    static SignInOutcome failed(const QString& message)
    {
        return {Kind::failed, {}, {}, message, {}};
    }
    // Tells `error` as the account shows it.
    static SignInOutcome failedOn(const HostedError& error)
    {
        return {Kind::failed, {}, {}, error.message(HostedContext::account), error};
    }
    static SignInOutcome of(Kind kind) { return {kind, {}, {}, {}, {}}; }

    friend bool operator==(const SignInOutcome&, const SignInOutcome&) = default;
};
