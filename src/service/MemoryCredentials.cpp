/*
 * Keeps credentials in a hash behind one mutex, which each access to the values or the unreadable
 * flag takes. The flag hides the values from lookup and blocks remove, but leaves them in place,
 * so they show again once it is cleared.
 */
#include "service/MemoryCredentials.h"

MemoryCredentials::MemoryCredentials(QHash<QString, QString> values, bool unreadable)
    : m_values(std::move(values))
    , m_unreadable(unreadable)
{}

CredentialLookup MemoryCredentials::lookup(const QString& name) const
{
    std::lock_guard lock(m_lock);
    if (m_unreadable)
        return CredentialLookup::unknown();
    const auto it = m_values.constFind(name);
    return it == m_values.cend() ? CredentialLookup::missing() : CredentialLookup::value(*it);
}

// Saving works while the store is unreadable too, and replaces an earlier value of the same name.
void MemoryCredentials::save(const QString& value, const QString& name)
{
    std::lock_guard lock(m_lock);
    m_values.insert(name, value);
}

bool MemoryCredentials::remove(const QString& name)
{
    std::lock_guard lock(m_lock);
    if (m_unreadable)
        return false;
    // Removing a name that is not there also counts as success.
    m_values.remove(name);
    return true;
}

CredentialLookup MemoryCredentials::authorize(const QString& name)
{
    // Both calls lock the mutex themselves. It is not recursive, so holding it here would
    // deadlock.
    setUnreadable(false);
    return lookup(name);
}

void MemoryCredentials::setUnreadable(bool unreadable)
{
    std::lock_guard lock(m_lock);
    m_unreadable = unreadable;
}

QHash<QString, QString> MemoryCredentials::values() const
{
    std::lock_guard lock(m_lock);
    return m_values;
}
