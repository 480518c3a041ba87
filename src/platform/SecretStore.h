#pragma once

#include <QString>

#include <chrono>

// Secrets in the desktop's Secret Service (gnome-keyring, KWallet...) on the session bus, over
// libsecret. Items are
// found by two attributes, "service" and "account", whatever schema stored them, so an item
// another tool saved with only those two is found too. Items are saved to the default
// collection. Nothing is ever kept anywhere else.
//
// Every call runs on the calling thread with a deadline of its own, so a Secret Service that
// hangs costs at most that long. Thread-safe: calls share no state.
class SecretStore
{
public:
    struct Options
    {
        std::chrono::milliseconds lookupTimeout{std::chrono::seconds(2)};
        // Lookups that may show an unlock prompt, saves and removals.
        std::chrono::milliseconds interactiveTimeout{std::chrono::minutes(2)};
    };

    struct Lookup
    {
        enum class Status
        {
            found,
            missing,
            // No Secret Service, a locked item or collection, a dismissed prompt, a time-out,
            // any other error, or a value that is not UTF-8 text.
            unavailable,
        };
        Status status = Status::unavailable;
        QString value;
        // Unavailable because the Secret Service did not answer before the deadline.
        bool timedOut = false;
    };

    SecretStore(QString service, Options options);

    // Never prompts: a locked collection answers unavailable, not missing.
    Lookup lookup(const QString& account) const;
    // May ask the user to unlock the collection.
    Lookup lookupInteractive(const QString& account) const;
    // Updates the item in place when there is one, else adds it to the default collection
    // (which may prompt to unlock it). False when the Secret Service refused.
    bool save(const QString& account, const QString& value, const QString& label) const;
    // Removes every unlocked item of the account. True when none is left afterwards; false when
    // one may be (a locked item or collection, no Secret Service, an error).
    bool remove(const QString& account) const;

private:
    Lookup find(const QString& account, bool interactive) const;

    QString m_service;
    Options m_options;
};
