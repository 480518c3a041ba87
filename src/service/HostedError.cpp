/*
 * Builds the web service's failures and words them for the user. A factory that takes a payload
 * makes the error from its kind, then fills the one field that kind uses, so the other payload
 * fields stay empty. message() chooses its sentence by kind, lets the context alter some of them,
 * and usually ends with a note on where the recording is kept. The log text is separate: it comes
 * from the kind's name alone.
 */
#include "service/HostedError.h"

#include "service/AccountFormat.h"

// The text for what() is fixed here, before a factory adds its payload, so it holds the kind only:
// Kind::offline gives "HostedError: offline" whatever the reason. Keeping the bytes in a member
// lets what() return a pointer that lives as long as the error.
HostedError::HostedError(Kind kind)
    : m_kind(kind)
    , m_what(QByteArrayLiteral("HostedError: ") + kindName(kind).toUtf8())
{}

HostedError HostedError::allowanceUsed(AllowanceDetails details)
{
    HostedError e(Kind::allowanceUsed);
    e.m_allowance = std::move(details);
    return e;
}

// An empty value means that no waiting time is known. The number is for callers; message() does
// not show it.
HostedError HostedError::rateLimited(std::optional<qint64> retryAfterSec)
{
    HostedError e(Kind::rateLimited);
    e.m_retryAfterSec = retryAfterSec;
    return e;
}

// The code can be read through code() but never enters the user's sentence.
HostedError HostedError::invalidRequest(const QString& code)
{
    HostedError e(Kind::invalidRequest);
    e.m_code = code;
    return e;
}

HostedError HostedError::unavailable(const QString& reason)
{
    HostedError e(Kind::unavailable);
    e.m_reason = reason;
    return e;
}

// A non-empty reason also makes isServiceStart() true and switches message() from the
// internet-connection sentence to the one about the service's start.
HostedError HostedError::offline(const QString& reason)
{
    HostedError e(Kind::offline);
    e.m_reason = reason;
    return e;
}

// m_what is left out because it follows from the kind.
bool operator==(const HostedError& a, const HostedError& b)
{
    return a.m_kind == b.m_kind && a.m_allowance == b.m_allowance &&
           a.m_retryAfterSec == b.m_retryAfterSec && a.m_code == b.m_code &&
           a.m_reason == b.m_reason;
}

QString HostedError::kindName(Kind kind)
{
    // Without a default label, a compiler can warn when a new kind has no name here. The empty
    // return below the switch serves only a value outside the enum.
    switch (kind) {
    case Kind::allowanceUsed:
        return QStringLiteral("allowanceUsed");
    case Kind::rateLimited:
        return QStringLiteral("rateLimited");
    case Kind::invalidRequest:
        return QStringLiteral("invalidRequest");
    case Kind::signInRequired:
        return QStringLiteral("signInRequired");
    case Kind::sessionExpired:
        return QStringLiteral("sessionExpired");
    case Kind::accessCodeInvalid:
        return QStringLiteral("accessCodeInvalid");
    case Kind::keychainLocked:
        return QStringLiteral("keychainLocked");
    case Kind::busy:
        return QStringLiteral("busy");
    case Kind::unavailable:
        return QStringLiteral("unavailable");
    case Kind::accountsUnavailable:
        return QStringLiteral("accountsUnavailable");
    case Kind::signInCancelled:
        return QStringLiteral("signInCancelled");
    case Kind::signInExpired:
        return QStringLiteral("signInExpired");
    case Kind::offline:
        return QStringLiteral("offline");
    case Kind::invalidResponse:
        return QStringLiteral("invalidResponse");
    }
    return {};
}

QString HostedError::message(HostedContext context) const
{
    // Each trailing text starts with a space, so it can be appended straight after a full stop.
    // For an account it stays empty and appending it changes nothing.
    QString trailing;
    switch (context) {
    case HostedContext::dictation:
        trailing = QStringLiteral(" Your recording is kept in History.");
        break;
    case HostedContext::notes:
        trailing = QStringLiteral(" Your recording is kept on this computer.");
        break;
    case HostedContext::account:
        break;
    }
    const bool account = context == HostedContext::account;

    switch (m_kind) {
    case Kind::allowanceUsed: {
        // Made before the inner switch because all three contexts put it after their first
        // sentence.
        const QString renewal = AccountFormat::renewsSentence(m_allowance.resetsAt);
        switch (context) {
        case HostedContext::dictation:
            return QStringLiteral("You’ve reached this month’s fair-use dictation limit. ") +
                   renewal + trailing;
        case HostedContext::notes:
            // The summaries flag matters only for notes. This sentence says itself what is kept,
            // the transcript included, so `trailing` is not added; it would mention the recording
            // twice.
            if (m_allowance.summaries)
                return QStringLiteral("This month’s AI summaries are used. ") + renewal +
                       QStringLiteral(" Your transcript and recording are kept on this computer.");
            return QStringLiteral("This month’s AI Notes time is used. ") + renewal + trailing;
        case HostedContext::account:
            return QStringLiteral("This month’s allowance is used. ") + renewal;
        }
        return {};
    }
    case Kind::rateLimited:
        return QStringLiteral("Too many requests at once. Try again in a moment.") + trailing;
    case Kind::invalidRequest:
        if (account)
            return QStringLiteral("Ondrel couldn’t use that request. Try again.");
        return QStringLiteral("Ondrel couldn’t read that recording.") + trailing;
    case Kind::signInRequired:
        if (account)
            return QStringLiteral("Sign in to Ondrel first.");
        return QStringLiteral("Sign in to Ondrel to finish this.") + trailing;
    case Kind::sessionExpired:
        return QStringLiteral("Your sign-in expired. Sign in again.") + trailing;
    case Kind::accessCodeInvalid:
        return QStringLiteral("That access code has expired or isn’t valid. Enter a current code "
                              "or sign in.") +
               trailing;
    case Kind::keychainLocked:
        return QStringLiteral("Your keyring hasn’t let Ondrel read your saved sign-in. Open "
                              "Settings, then Account, to allow it.") +
               trailing;
    case Kind::busy:
        return QStringLiteral("Ondrel is busy right now. Try again in a moment.") + trailing;
    case Kind::unavailable:
        // The service's sentence replaces the standard one entirely, and the trailing text still
        // follows it.
        if (!m_reason.isEmpty())
            return m_reason + trailing;
        return QStringLiteral("Ondrel is temporarily unavailable. Try again shortly.") + trailing;
    case Kind::accountsUnavailable:
        // This and the next two sentences concern signing in itself and leave out the trailing
        // text in every context.
        return QStringLiteral("Sign-in isn’t available yet.");
    case Kind::signInCancelled:
        return QStringLiteral("Sign-in was cancelled.");
    case Kind::signInExpired:
        return QStringLiteral("That sign-in took too long. Try again.");
    case Kind::offline:
        if (!m_reason.isEmpty()) {
            // The reason ends a longer sentence, so a full stop is added only where it has no end
            // mark: "port in use" becomes "…didn’t start: port in use.", while "Port in use!"
            // stays as it is. Without this, the trailing text would run on from the reason.
            const bool ended = m_reason.endsWith(QLatin1Char('.')) ||
                               m_reason.endsWith(QLatin1Char('!')) ||
                               m_reason.endsWith(QLatin1Char('?'));
            return QStringLiteral("Ondrel’s web service didn’t start: ") + m_reason +
                   (ended ? QString() : QStringLiteral(".")) + trailing;
        }
        return QStringLiteral("Couldn’t reach Ondrel. Check your internet connection and try "
                              "again.") +
               trailing;
    case Kind::invalidResponse:
        return QStringLiteral("Ondrel returned something unreadable. Try again.") + trailing;
    }
    return {};
}
