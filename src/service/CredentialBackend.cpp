/*
 * Wraps the keyring store or the credentials in memory in the four functions of a
 * CredentialBackend, so that its user calls both the same way. For the keyring, lookup and
 * authorize differ only in the interaction flag.
 */
#include "service/CredentialBackend.h"

#include "service/ConnectionStore.h"
#include "service/MemoryCredentials.h"

CredentialBackend CredentialBackend::keychain(ConnectionStore& store)
{
    ConnectionStore* s = &store;
    return {[s](const QString& name) { return s->lookup(name, false); },
            [s](const QString& value, const QString& name) { s->save(value, name); },
            [s](const QString& name) { return s->remove(name); },
            [s](const QString& name) { return s->lookup(name, true); }};
}

CredentialBackend CredentialBackend::memory(std::shared_ptr<MemoryCredentials> credentials)
{
    // Each function holds its own shared pointer, so the credentials live as long as the backend.
    return {[credentials](const QString& name) { return credentials->lookup(name); },
            [credentials](const QString& value, const QString& name) {
                credentials->save(value, name);
            },
            [credentials](const QString& name) { return credentials->remove(name); },
            [credentials](const QString& name) { return credentials->authorize(name); }};
}
