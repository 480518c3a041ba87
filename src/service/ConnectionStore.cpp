/*
 * Puts one lock around the secret store and turns its answers into CredentialLookup. Lookups give
 * up at once when the lock is taken, while saving and removing wait for it. A keyring that times
 * out starts a quiet period in which lookups without interaction no longer reach it.
 */
#include "service/ConnectionStore.h"

#include "records/TranscriptionServiceError.h"

#include <atomic>
#include <stdexcept>

namespace {
constexpr auto quietAfterTimeOut = std::chrono::seconds(10);
// Whether a store lives: only a check, the store itself is handed around.
std::atomic<bool> storeAlive = false;
} // namespace

ConnectionStore::ConnectionStore(SecretStore::Options options)
    : m_secrets(service, std::move(options))
{
    // exchange sets the flag and reads its old value in one step, so two stores made at once
    // cannot both pass. The destructor does not run for the one that throws, so the flag stays set
    // for the first.
    if (storeAlive.exchange(true))
        throw std::logic_error("a second ConnectionStore in one process");
}

ConnectionStore::~ConnectionStore()
{
    storeAlive = false;
}

CredentialLookup ConnectionStore::lookup(const QString& name, bool allowInteraction)
{
    std::unique_lock lock(m_accessLock, std::try_to_lock);
    if (!lock.owns_lock())
        return CredentialLookup::unknown();
    const auto now = std::chrono::steady_clock::now();
    if (!allowInteraction && now < m_quietUntil)
        return CredentialLookup::unknown();
    const SecretStore::Lookup found =
        allowInteraction ? m_secrets.lookupInteractive(name) : m_secrets.lookup(name);
    // Counted from the end of the call, since the wait itself may have used up the ten seconds. An
    // answer in time ends the quiet period, also after an interactive lookup.
    m_quietUntil = found.timedOut ? std::chrono::steady_clock::now() + quietAfterTimeOut
                                  : std::chrono::steady_clock::time_point();
    switch (found.status) {
    case SecretStore::Lookup::Status::found:
        return CredentialLookup::value(found.value);
    case SecretStore::Lookup::Status::missing:
        return CredentialLookup::missing();
    case SecretStore::Lookup::Status::unavailable:
        break;
    }
    return CredentialLookup::unknown();
}

void ConnectionStore::save(const QString& value, const QString& name)
{
    std::lock_guard lock(m_accessLock);
    if (!m_secrets.save(name, value, service + QStringLiteral(": ") + name))
        throw TranscriptionServiceError::bridgeUnavailable(
            QStringLiteral("The keyring could not save the connection. Try again."));
}

bool ConnectionStore::remove(const QString& name)
{
    std::lock_guard lock(m_accessLock);
    return m_secrets.remove(name);
}
