/*
 * Runs one browser sign-in as a single coroutine that ends in a SignInOutcome. It makes a
 * verifier, sends only its challenge with the start, lets the caller open the page, and then sends
 * the verifier itself with each claim until one settles the matter. Temporary trouble lengthens
 * the pause between claims or is counted; other errors end the run. The stop token reaches both
 * the pauses and the requests.
 */
#include "service/DesktopSignIn.h"

#include "platform/OperationCancelled.h"
#include "platform/SecureRandom.h"
#include "platform/Sha256.h"
#include "service/HostedError.h"

#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcSignIn, "desktop-sign-in")

namespace {

const QString rateLimitedMessage =
    QStringLiteral("Too many sign-in attempts. Wait a minute and try again.");
const QString claimFailedMessage = QStringLiteral("Sign-in couldn’t finish. Try again.");

// The window is a lower bound: a start that expires in 5 seconds is still polled for 30. The
// interval is an upper bound for the pause after the service asked for patience.
constexpr double minimumWindowSeconds = 30;
constexpr double longestInterval = 30;
constexpr int tolerableNetworkFailures = 20;

QString base64url(const QByteArray& bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

using Kind = SignInOutcome::Kind;

// Turns an error of the first step into an outcome. Only the kinds that tell the user something
// particular get their own; the rest share the general sentence.
SignInOutcome startFailure(const HostedError& error)
{
    switch (error.kind()) {
    case HostedError::Kind::rateLimited:
        return SignInOutcome::failed(rateLimitedMessage);
    case HostedError::Kind::accountsUnavailable:
        return SignInOutcome::of(Kind::notConfigured);
    case HostedError::Kind::offline:
        // A network failure, or the reason this computer's own service gave for not starting.
        return SignInOutcome::failedOn(error);
    default:
        return SignInOutcome::failed(DesktopSignIn::startFailedMessage);
    }
}

} // namespace

DesktopSignIn::DesktopSignIn(HostedAccountService& client, SignInClock clock,
                             VerifierFactory makeVerifier)
    : m_client(&client)
    , m_clock(std::move(clock))
    , m_makeVerifier(std::move(makeVerifier))
{}

QString DesktopSignIn::challenge(const QString& verifier)
{
    return base64url(Sha256::hash(verifier.toUtf8()));
}

std::optional<QString> DesktopSignIn::randomVerifier()
{
    const std::optional<QByteArray> bytes = SecureRandom::bytes(32);
    if (!bytes)
        return std::nullopt;
    return base64url(*bytes);
}

QCoro::Task<SignInOutcome> DesktopSignIn::run(QString device, Started onStarted,
                                              std::stop_token stop) const
{
    // The members are copied: the runner may be a temporary of the caller.
    HostedAccountService* client = m_client;
    const SignInClock clock = m_clock;
    const std::optional<QString> made = m_makeVerifier ? m_makeVerifier() : std::nullopt;
    if (!made) {
        qCWarning(lcSignIn) << "no secure random bytes for the sign-in verifier";
        co_return SignInOutcome::failed(startFailedMessage);
    }
    const QString verifier = *made;

    DesktopSignInStart start;
    {
        // Built outside the try block: g++ 12 mishandles temporaries of a co_await inside one.
        QCoro::Task<DesktopSignInStart> starting =
            client->desktopStart(challenge(verifier), device, stop);
        try {
            start = co_await std::move(starting);
        } catch (const OperationCancelled&) {
            co_return SignInOutcome::of(Kind::cancelledByUser);
        } catch (const HostedError& e) {
            co_return startFailure(e);
        } catch (...) {
            co_return SignInOutcome::failed(startFailedMessage);
        }
    }
    // The stop may have been requested while the answer was on its way; the page must not be
    // opened then.
    if (stop.stop_requested())
        co_return SignInOutcome::of(Kind::cancelledByUser);
    if (onStarted) {
        QCoro::Task<void> opening = onStarted(start);
        co_await std::move(opening);
    }

    // Fixed once the page is open: the time the caller took to open it does not count.
    const QDateTime deadline = clock.now().addMSecs(
        qint64(std::max<double>(double(start.expiresInSec), minimumWindowSeconds) * 1000));
    // Seconds between claims, held to 1 to 15: 0 becomes 1 and 60 becomes 15. Later errors can
    // lengthen the pause, but nothing in the loop shortens it again.
    double interval = double(std::clamp<qint64>(start.intervalSec, 1, 15));
    int failures = 0;
    for (;;) {
        {
            QCoro::Task<void> pausing = clock.sleep(interval, stop);
            try {
                co_await std::move(pausing);
            } catch (...) {
                co_return SignInOutcome::of(Kind::cancelledByUser);
            }
        }
        // The pause may also end normally although a stop was requested, so the token is asked
        // again before the next request.
        if (stop.stop_requested())
            co_return SignInOutcome::of(Kind::cancelledByUser);
        // Checked after the pause and before the claim, so no claim starts past the deadline,
        // while one already under way may still succeed.
        if (clock.now() >= deadline)
            co_return SignInOutcome::of(Kind::timedOut);

        QCoro::Task<DesktopClaim> claiming = client->desktopClaim(start.pollId, verifier, stop);
        std::optional<HostedError> error;
        try {
            const DesktopClaim claim = co_await std::move(claiming);
            // A signedIn claim without an account is treated like a pending one, and polling goes
            // on.
            if (claim.kind == DesktopClaim::Kind::signedIn && claim.account)
                co_return SignInOutcome::signedIn(claim.session, *claim.account);
            continue;
        } catch (const OperationCancelled&) {
            co_return SignInOutcome::of(Kind::cancelledByUser);
        } catch (const HostedError& e) {
            error = e;
        } catch (...) {
            co_return SignInOutcome::failed(claimFailedMessage);
        }
        switch (error->kind()) {
        case HostedError::Kind::rateLimited:
            // At least doubles the pause, honours a longer delay from the service, and stops at
            // 30. From 3 seconds, no delay gives 6, a delay of 10 gives 10 and a delay of 120
            // gives 30.
            interval = std::min(std::max(double(error->retryAfterSec().value_or(0)), 2 * interval),
                                longestInterval);
            break;
        case HostedError::Kind::busy:
            interval = std::min(2 * interval, longestInterval);
            break;
        case HostedError::Kind::unavailable:
        case HostedError::Kind::offline:
            // The twentieth failure of this kind ends the run; the ones before it only cost a
            // pause of unchanged length. Pending answers in between do not reset the count.
            if (++failures >= tolerableNetworkFailures) {
                // The network's sentence, or the reason this computer's own service gave.
                const HostedError last =
                    error->kind() == HostedError::Kind::offline ? *error : HostedError::offline();
                co_return SignInOutcome::failedOn(last);
            }
            break;
        case HostedError::Kind::accountsUnavailable:
            co_return SignInOutcome::of(Kind::notConfigured);
        case HostedError::Kind::signInCancelled:
            co_return SignInOutcome::of(Kind::cancelledInBrowser);
        case HostedError::Kind::signInExpired:
            co_return SignInOutcome::of(Kind::expired);
        default:
            co_return SignInOutcome::failed(claimFailedMessage);
        }
    }
}
