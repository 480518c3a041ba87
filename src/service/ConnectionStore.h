#pragma once

#include "platform/SecretStore.h"
#include "service/CredentialLookup.h"

#include <QString>

#include <chrono>
#include <mutex>

// The program's keyring items: secrets of the service "Kelvane Personal Connections", one per
// item name ("session", "accessCode", "groq"), as UTF-8 text. Its lock serialises every keyring
// call the program makes, so there is one store per process: the composition root makes it and
// hands it to every user (the token store's backend, the speech-service key lookup).
class ConnectionStore
{
public:
    static inline const QString service = QStringLiteral("Kelvane Personal Connections");

    // Throws std::logic_error while another store lives in the process: a second lock would let
    // keyring calls run side by side.
    explicit ConnectionStore(SecretStore::Options options = {});
    ~ConnectionStore();

    ConnectionStore(const ConnectionStore&) = delete;
    ConnectionStore& operator=(const ConnectionStore&) = delete;

    // Never waits: answers unknown at once while another keyring call runs. Without
    // interaction nothing is ever shown to the user. After a keyring that did not answer in
    // time, lookups without interaction answer unknown at once for a while, so that a hanging
    // daemon costs one deadline rather than one per item and attempt.
    CredentialLookup lookup(const QString& name, bool allowInteraction);
    // Waits for the lock. Throws TranscriptionServiceError::bridgeUnavailable when the keyring
    // refuses.
    void save(const QString& value, const QString& name);
    // Waits for the lock. A missing item counts as removed; false when the item may still be
    // stored (locked keyring, refusal).
    bool remove(const QString& name);

private:
    std::mutex m_accessLock;
    SecretStore m_secrets;
    std::chrono::steady_clock::time_point m_quietUntil; // guarded by m_accessLock
};
