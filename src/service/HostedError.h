#pragma once

#include "records/HostedRemaining.h"

#include <QByteArray>
#include <QException>
#include <QString>

#include <optional>

// Where a failure of the product's web service is shown; picks the wording of its sentence.
enum class HostedContext
{
    dictation, // the recording stays in the history for a retry
    notes,     // the recording stays on this computer
    account,   // shown outside a kept recording: no trailing sentence
};

// What a 402 answer says about the allowance that ran out.
struct AllowanceDetails
{
    QString resetsAt;       // ISO 8601 renewal time, empty when the answer has none
    bool summaries = false; // the note-summary allowance ran out, not transcription time
    std::optional<HostedRemaining> remaining;

    friend bool operator==(const AllowanceDetails&, const AllowanceDetails&) = default;
};

// One failure of a call to the product's web service. Thrown by HostedClient (it crosses
// QFutures, hence QException); what() names the case only and never carries a credential.
class HostedError : public QException
{
public:
    enum class Kind
    {
        allowanceUsed,
        rateLimited,
        invalidRequest,
        signInRequired,
        sessionExpired,
        accessCodeInvalid,
        keychainLocked,
        busy,
        unavailable,
        accountsUnavailable,
        signInCancelled,
        signInExpired,
        offline,
        invalidResponse,
    };

    static HostedError allowanceUsed(AllowanceDetails details);
    static HostedError rateLimited(std::optional<qint64> retryAfterSec);
    static HostedError invalidRequest(const QString& code);
    static HostedError signInRequired() { return HostedError(Kind::signInRequired); }
    static HostedError sessionExpired() { return HostedError(Kind::sessionExpired); }
    static HostedError accessCodeInvalid() { return HostedError(Kind::accessCodeInvalid); }
    static HostedError keychainLocked() { return HostedError(Kind::keychainLocked); }
    static HostedError busy() { return HostedError(Kind::busy); }
    // `reason`: the service's own sentence on what the user must do first (store a key, choose an
    // engine); empty for an outage, which keeps the standard sentence.
    static HostedError unavailable(const QString& reason = {});
    static HostedError accountsUnavailable() { return HostedError(Kind::accountsUnavailable); }
    static HostedError signInCancelled() { return HostedError(Kind::signInCancelled); }
    static HostedError signInExpired() { return HostedError(Kind::signInExpired); }
    // `reason`: why this computer's own service could not start, as it said; empty when nothing
    // answered for another cause.
    static HostedError offline(const QString& reason = {});
    static HostedError invalidResponse() { return HostedError(Kind::invalidResponse); }

    Kind kind() const { return m_kind; }
    // Payloads; empty for the other cases.
    const AllowanceDetails& allowance() const { return m_allowance; }
    std::optional<qint64> retryAfterSec() const { return m_retryAfterSec; }
    const QString& code() const { return m_code; }
    const QString& reason() const { return m_reason; }
    // Why the service on this computer did not start, as it said: a notice drawn from it is
    // drawn again from each later look at the service.
    bool isServiceStart() const { return m_kind == Kind::offline && !m_reason.isEmpty(); }

    // The one sentence shown to the user for this failure in `context`.
    QString message(HostedContext context) const;

    // The case's name ("offline", "invalidRequest"...), for logs.
    static QString kindName(Kind kind);

    void raise() const override { throw *this; }
    HostedError* clone() const override { return new HostedError(*this); }
    const char* what() const noexcept override { return m_what.constData(); }

    friend bool operator==(const HostedError& a, const HostedError& b);

private:
    explicit HostedError(Kind kind);

    Kind m_kind;
    AllowanceDetails m_allowance;
    std::optional<qint64> m_retryAfterSec;
    QString m_code;
    QString m_reason;
    QByteArray m_what;
};
