/*
 * Resolves the credential in force from two keyring items, trying the session token before the
 * access code, and keeps the result in a cache guarded by one mutex. Requests come in through
 * bearer(), which turns the outcome of current() into what the client sends. Saving, clearing and
 * invalidating change the cache and raise a revision number. authorize() compares that number
 * before and after its unlocked keyring reads, so a slow unlock cannot overwrite a newer state.
 */
#include "service/HostedTokenStore.h"

#include "service/CredentialForm.h"

#include <thread>

using namespace std::chrono_literals;

HostedTokenStore::HostedTokenStore(CredentialBackend backend, Pause pause)
    : m_backend(std::move(backend))
    , m_pause(pause ? std::move(pause)
                    : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })
{}

HostedTokenStore::Credential HostedTokenStore::current()
{
    std::lock_guard lock(m_lock);
    return resolveLocked();
}

HostedBearer HostedTokenStore::bearer()
{
    const Credential c = current();
    switch (c.status) {
    case Status::session:
    case Status::accessCode:
        // saveSession() accepts any text, so an empty token can be in force as a session; it is
        // sent as no credential.
        return c.token.isEmpty() ? HostedBearer::none() : HostedBearer::withToken(c.token);
    case Status::none:
        return HostedBearer::none();
    case Status::unknown:
        break;
    }
    return HostedBearer::locked();
}

HostedTokenStore::Credential HostedTokenStore::resolveLocked()
{
    if (m_resolved)
        return {m_cachedStatus, m_cachedToken};
    constexpr int attempts = 4;
    // The caller holds the lock through the pauses too, so other threads wait for this result
    // instead of querying the keyring themselves.
    for (int attempt = 1;; ++attempt) {
        const CredentialLookup session = m_backend.lookup(sessionItem);
        if (session.kind == CredentialLookup::Kind::value &&
            CredentialForm::isSessionToken(session.text)) {
            m_cachedToken = session.text;
            m_cachedStatus = Status::session;
            m_resolved = true;
            return {Status::session, session.text};
        }
        const CredentialLookup code = m_backend.lookup(accessCodeItem);
        if (code.kind == CredentialLookup::Kind::value && CredentialForm::isAccessCode(code.text)) {
            // With the session unread, the access code serves this request only: caching it
            // would keep the session token out of use once the keyring answers again.
            if (session.kind == CredentialLookup::Kind::unknown)
                return {Status::accessCode, code.text};
            m_cachedToken = code.text;
            m_cachedStatus = Status::accessCode;
            m_resolved = true;
            return {Status::accessCode, code.text};
        }
        // "None" is cached only when both items answered: with no session stored but the access
        // code unread, the loop tries again.
        if (session.kind != CredentialLookup::Kind::unknown &&
            code.kind != CredentialLookup::Kind::unknown) {
            m_cachedToken.clear();
            m_cachedStatus = Status::none;
            m_resolved = true;
            return {Status::none, {}};
        }
        // Left uncached, so the next call starts over. Four attempts mean at most three pauses, 90
        // ms in all.
        if (attempt == attempts)
            return {Status::unknown, {}};
        m_pause(30ms);
    }
}

void HostedTokenStore::saveSession(const QString& token)
{
    m_backend.save(token, sessionItem);
    std::lock_guard lock(m_lock);
    ++m_revision;
    m_cachedToken = token;
    m_cachedStatus = Status::session;
    m_resolved = true;
}

bool HostedTokenStore::authorize()
{
    // Taken before the keyring is asked: if this is 5 and clearAll() makes it 6 during the unlock,
    // the credential read is dropped below.
    quint64 seen = 0;
    {
        std::lock_guard lock(m_lock);
        seen = m_revision;
    }
    Credential candidate;
    const CredentialLookup session = m_backend.authorize(sessionItem);
    // An unread session ends the unlock here; going on could cache the access code over a session
    // token that is still stored.
    if (session.kind == CredentialLookup::Kind::unknown)
        return false;
    if (session.kind == CredentialLookup::Kind::value &&
        CredentialForm::isSessionToken(session.text)) {
        candidate = {Status::session, session.text};
    } else {
        const CredentialLookup code = m_backend.authorize(accessCodeItem);
        if (code.kind != CredentialLookup::Kind::value || !CredentialForm::isAccessCode(code.text))
            return false;
        candidate = {Status::accessCode, code.text};
    }
    std::lock_guard lock(m_lock);
    if (m_revision != seen)
        return false;
    m_cachedStatus = candidate.status;
    m_cachedToken = candidate.token;
    m_resolved = true;
    return true;
}

bool HostedTokenStore::clearAll()
{
    // Both removals run before the results are combined, so a failure of the first does not skip
    // the second.
    const bool session = m_backend.remove(sessionItem);
    const bool code = m_backend.remove(accessCodeItem);
    std::lock_guard lock(m_lock);
    ++m_revision;
    m_cachedToken.clear();
    m_cachedStatus = Status::none;
    m_resolved = true;
    return session && code;
}

void HostedTokenStore::invalidate()
{
    std::lock_guard lock(m_lock);
    // Also makes an authorize() already under way discard what it read.
    ++m_revision;
    m_cachedToken.clear();
    m_cachedStatus = Status::unknown;
    m_resolved = false;
}

quint64 HostedTokenStore::revision() const
{
    std::lock_guard lock(m_lock);
    return m_revision;
}
