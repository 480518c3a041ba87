#pragma once

#include "service/CredentialLookup.h"

#include <QHash>
#include <QString>

#include <mutex>

// Credentials kept in memory, for previews and tests; never touches the keyring.
class MemoryCredentials
{
public:
    explicit MemoryCredentials(QHash<QString, QString> values = {}, bool unreadable = false);

    // unknown while unreadable.
    CredentialLookup lookup(const QString& name) const;
    void save(const QString& value, const QString& name);
    // Like a locked keyring, an unreadable store keeps the item and answers false.
    bool remove(const QString& name);
    // Clears `unreadable`, then answers like lookup.
    CredentialLookup authorize(const QString& name);

    void setUnreadable(bool unreadable);
    QHash<QString, QString> values() const;

private:
    mutable std::mutex m_lock;
    QHash<QString, QString> m_values;
    bool m_unreadable;
};
