#pragma once

#include "service/CredentialBackend.h"
#include "service/HostedBearer.h"

#include <QString>

#include <chrono>
#include <functional>
#include <mutex>

// Decides which credential is in force for the web service (session token, else access code)
// and caches the answer, so that requests read the keyring only until it has answered. One
// store serves the whole process; any thread may use it.
//
// Lock order: the store's lock, then the keyring's access lock (inside the backend). Only the
// resolution reads the keyring with the store's lock held; saves, removals and the interactive
// unlock call the backend without it.
class HostedTokenStore
{
public:
    enum class Status
    {
        session,    // a valid session token is stored
        accessCode, // no valid session token, a valid access code is stored
        none,       // both items answered, neither valid
        unknown,    // the keyring did not answer
    };
    struct Credential
    {
        Status status = Status::unknown;
        QString token; // for session and accessCode

        friend bool operator==(const Credential&, const Credential&) = default;
    };
    // Pauses the calling thread between resolution attempts; tests pass their own.
    using Pause = std::function<void(std::chrono::milliseconds)>;

    static inline const QString sessionItem = QStringLiteral("session");
    static inline const QString accessCodeItem = QStringLiteral("accessCode");

    explicit HostedTokenStore(CredentialBackend backend, Pause pause = {});

    // The credential in force: the cache when resolved, else up to four keyring attempts.
    Credential current();
    // The same as the web-service client needs it.
    HostedBearer bearer();
    // The client's credentials provider over this store (which must outlive the client).
    std::function<HostedBearer()> credentialsProvider()
    {
        return [this] { return bearer(); };
    }

    // Stores the session token (any text) and puts it in force; throws what the backend
    // throws, leaving everything as it was.
    void saveSession(const QString& token);
    // The interactive read after the user asked to unlock the saved sign-in. False when nothing
    // usable was read, or when the credentials changed meanwhile (the newer state stays).
    bool authorize();
    // Removes both items; nothing is in force afterwards in this process. False when the keyring
    // may have kept one of them (locked, or refused), so that a later start could read it.
    bool clearAll();
    // Forgets the cache so that the next read asks the keyring again.
    void invalidate();

    // The account model saves the access code and removes items through it.
    const CredentialBackend& backend() const { return m_backend; }
    quint64 revision() const;

private:
    Credential resolveLocked();

    CredentialBackend m_backend;
    Pause m_pause;
    mutable std::mutex m_lock;
    QString m_cachedToken;
    Status m_cachedStatus = Status::unknown;
    bool m_resolved = false;
    quint64 m_revision = 0;
};
