/*
 * Answers both halves of a desktop sign-in from one table of polls that the service's handlers and
 * the test share under a mutex. A start adds a poll, visit() marks what the user did with it, and
 * later claims act on that mark until a final answer erases the poll. A visit therefore counts
 * only between the start and the final claim.
 */
#include "support/FakeSignInExchange.h"

#include "service/DesktopSignIn.h"

#include <QHash>
#include <QUrlQuery>
#include <QUuid>

#include <mutex>

struct FakeSignInExchange::State
{
    struct Poll
    {
        QString challenge;
        bool visited = false;
        Visit visit = Visit::approve;
        // Set by visit() and counted down by claim(); it has no effect before a visit.
        int pendingLeft = 0;
    };

    Options options;
    QUrl base;
    // Guards the polls, the last session and device, and the counters. The options and the base
    // address are set before the handlers are registered and only read afterwards, so start() uses
    // them without the lock.
    mutable std::mutex mutex;
    QHash<QString, Poll> polls;
    QString issuedSession;
    QString lastDevice;
    int claims = 0;
    int mismatches = 0;

    FakeHostedService::Reply start(const FakeHostedService::Request& request)
    {
        const QString challenge = request.body.value("challenge").toString();
        // A SHA-256 digest of 32 bytes is 43 characters in base64url without padding. Only the
        // length is checked here; a wrong challenge of that length shows up as a mismatch when it
        // is claimed.
        if (challenge.size() != 43)
            return FakeHostedService::json(400, QJsonObject{{"error", "invalid_challenge"}});
        const QString pollId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QUrl page;
        page.setScheme(options.pageScheme);
        page.setHost(base.host());
        page.setPort(base.port());
        page.setPath(QStringLiteral("/signin"));
        page.setQuery(QStringLiteral("poll=") + pollId);
        {
            std::lock_guard lock(mutex);
            polls.insert(pollId, Poll{challenge, false, Visit::approve, 0});
            lastDevice = request.body.value("device").toString();
        }
        return FakeHostedService::json(200, QJsonObject{{"pollId", pollId},
                                                        {"authUrl", page.toString()},
                                                        {"expiresInSec", options.expiresInSec},
                                                        {"intervalSec", options.intervalSec}});
    }

    FakeHostedService::Reply claim(const FakeHostedService::Request& request)
    {
        const QString pollId = request.body.value("pollId").toString();
        const QString verifier = request.body.value("verifier").toString();
        std::lock_guard lock(mutex);
        auto poll = polls.find(pollId);
        // Finished polls are erased, so claiming one again gets the same answer as an id that
        // never existed.
        if (poll == polls.end())
            return FakeHostedService::json(410, QJsonObject{{"error", "sign_in_expired"}});
        // The poll stays in place, so a later claim with the right verifier can still succeed.
        if (DesktopSignIn::challenge(verifier) != poll->challenge) {
            ++mismatches;
            return FakeHostedService::json(400, QJsonObject{{"error", "invalid_verifier"}});
        }
        ++claims;
        if (!poll->visited)
            return FakeHostedService::json(202, QJsonObject{{"status", "pending"}});
        // Cancelling and expiring end the poll at the next claim, without the pending answers that
        // follow an approval.
        switch (poll->visit) {
        case Visit::cancel:
            polls.erase(poll);
            return FakeHostedService::json(410, QJsonObject{{"error", "sign_in_cancelled"}});
        case Visit::expire:
            polls.erase(poll);
            return FakeHostedService::json(410, QJsonObject{{"error", "sign_in_expired"}});
        case Visit::approve:
            break;
        }
        // With pendingAfterVisit at 2, the first two claims after an approval get 202 and the
        // third gets the session.
        if (poll->pendingLeft > 0) {
            --poll->pendingLeft;
            return FakeHostedService::json(202, QJsonObject{{"status", "pending"}});
        }
        polls.erase(poll);
        issuedSession = FakeHostedService::sessionToken('z');
        return FakeHostedService::json(
            200, QJsonObject{{"session", issuedSession}, {"account", options.account}});
    }
};

FakeSignInExchange::FakeSignInExchange(FakeHostedService& service, Options options)
    : m_state(std::make_shared<State>())
{
    m_state->options = std::move(options);
    m_state->base = service.baseUrl();
    // The handlers hold the state weakly: once this object is gone they answer 503, and lock()
    // keeps the state alive while a request is being answered.
    std::weak_ptr<State> state = m_state;
    service.respond(QStringLiteral("desktop-start"), [state](const auto& request) {
        const auto s = state.lock();
        return s ? s->start(request) : FakeHostedService::json(503, {});
    });
    service.respond(QStringLiteral("desktop-claim"), [state](const auto& request) {
        const auto s = state.lock();
        return s ? s->claim(request) : FakeHostedService::json(503, {});
    });
}

FakeSignInExchange::~FakeSignInExchange() = default;

void FakeSignInExchange::visit(const QUrl& page, Visit what)
{
    const QString pollId = QUrlQuery(page).queryItemValue(QStringLiteral("poll"));
    std::lock_guard lock(m_state->mutex);
    auto poll = m_state->polls.find(pollId);
    if (poll == m_state->polls.end())
        return;
    // A repeated visit replaces the earlier choice and starts the pending count anew.
    poll->visited = true;
    poll->visit = what;
    poll->pendingLeft = m_state->options.pendingAfterVisit;
}

QString FakeSignInExchange::issuedSession() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->issuedSession;
}

int FakeSignInExchange::claimsAnswered() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->claims;
}

int FakeSignInExchange::verifierMismatches() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->mismatches;
}

QString FakeSignInExchange::lastDevice() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->lastDevice;
}
