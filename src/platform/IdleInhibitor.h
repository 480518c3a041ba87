#pragma once

#include <QString>

#include <memory>

// Keeps the session from idling into sleep while it is held: a systemd-logind inhibitor lock
// of the "idle" kind only, so a suspend the user asks for is never blocked. Taken without waiting
// for the answer; without logind (or without a system bus) it simply holds nothing.
class IdleInhibitor
{
public:
    enum class Bus
    {
        system,
        session
    }; // the session bus only for tests with a stand-in logind

    IdleInhibitor(const QString& who, const QString& why, Bus bus = Bus::system);
    // Releases the lock (or drops it as soon as a late answer arrives).
    ~IdleInhibitor();

    IdleInhibitor(const IdleInhibitor&) = delete;
    IdleInhibitor& operator=(const IdleInhibitor&) = delete;

    // Whether logind granted the lock and it is held.
    bool isHeld() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
