#pragma once

#include "service/CredentialLookup.h"

#include <QString>

#include <functional>
#include <memory>

class ConnectionStore;
class MemoryCredentials;

// Four operations over named credential items, so that the token store runs over the keyring
// in the application and over memory in previews and tests.
struct CredentialBackend
{
    std::function<CredentialLookup(const QString& name)> lookup;         // never asks the user
    std::function<void(const QString& value, const QString& name)> save; // may throw
    std::function<bool(const QString& name)> remove; // false when the item may still be stored
    std::function<CredentialLookup(const QString& name)> authorize; // may ask the user

    // The keyring; `store` must outlive the backend.
    static CredentialBackend keychain(ConnectionStore& store);
    static CredentialBackend memory(std::shared_ptr<MemoryCredentials> credentials);
};
