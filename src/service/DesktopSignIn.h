#pragma once

#include "service/HostedAccountService.h"
#include "service/SignInClock.h"
#include "service/SignInOutcome.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <stop_token>

// Browser sign-in with a proof key (RFC 7636, S256): asks the service to start a sign-in for a
// challenge, hands the page to open to the caller, then polls with the verifier until the
// service issues a session, the user cancels, the sign-in expires or a local deadline passes.
// Stores nothing: the result is one outcome.
class DesktopSignIn
{
public:
    // A new verifier, or nothing when no secure random bytes could be had.
    using VerifierFactory = std::function<std::optional<QString>()>;
    using Started = std::function<QCoro::Task<void>(DesktopSignInStart)>;

    static inline const QString startFailedMessage =
        QStringLiteral("Sign-in couldn’t start. Try again shortly.");

    // `client` must outlive every run.
    DesktopSignIn(HostedAccountService& client, SignInClock clock,
                  VerifierFactory makeVerifier = &DesktopSignIn::randomVerifier);

    // `onStarted` is awaited once, after the service accepted the start and before polling.
    // Never throws: a stop request ends the run as cancelledByUser.
    QCoro::Task<SignInOutcome> run(QString device, Started onStarted, std::stop_token stop) const;

    // base64url without padding of the SHA-256 of the verifier's UTF-8 bytes.
    static QString challenge(const QString& verifier);
    // 32 bytes from the kernel's generator as base64url without padding (43 characters).
    static std::optional<QString> randomVerifier();

private:
    HostedAccountService* m_client;
    SignInClock m_clock;
    VerifierFactory m_makeVerifier;
};
