/*
 * Keeps hot-key registrations, handlers and key monitors in plain containers, so a test can
 * register through the platform interfaces and then play the system's part itself. The token
 * handed out on adding is the map key that the matching remove call erases. A system press is
 * looked up among the registrations and offered to the handlers by identifier, while a delivered
 * key press goes straight to the monitors without regard to registrations.
 */
#pragma once

#include "platform/GlobalHotKeys.h"
#include "platform/KeyMonitor.h"

#include <QList>

#include <map>
#include <vector>

// The system's hot-key table and the in-application key stream, in memory.
class FakeGlobalHotKeys final : public GlobalHotKeys
{
public:
    struct Registration
    {
        HotKeyId id;
        quint32 keyCode;
        quint32 modifiers;
    };

    std::optional<int> addHandler(Handler handler) override
    {
        handlers.emplace(next, std::move(handler));
        return next++;
    }
    void removeHandler(int token) override { handlers.erase(token); }
    bool registerHotKey(HotKeyId id, quint32 keyCode, quint32 modifiers) override
    {
        // Counted before the refusal, so a refused attempt shows up in registerCalls too.
        ++registerCalls;
        if (refused)
            return false;
        registrations.push_back({id, keyCode, modifiers});
        return true;
    }
    void unregisterHotKey(HotKeyId id) override
    {
        ++unregisterCalls;
        std::erase_if(registrations, [&](const Registration& r) { return r.id == id; });
    }

    // The system's view of a press: handlers in order until one takes it.
    bool press(quint32 keyCode, quint32 modifiers)
    {
        // Key code and modifiers must match exactly. Handlers are asked in token order, and must
        // not register or unregister hot keys meanwhile, as that could invalidate this loop's
        // iterators.
        for (const Registration& r : registrations)
            if (r.keyCode == keyCode && r.modifiers == modifiers)
                for (auto& [token, handler] : handlers)
                    if (handler(r.id))
                        return true;
        return false;
    }

    std::map<int, Handler> handlers;
    std::vector<Registration> registrations;
    int next = 1;
    int registerCalls = 0;
    int unregisterCalls = 0;
    bool refused = false;
};

class FakeKeyMonitor final : public KeyMonitor
{
public:
    std::optional<int> addMonitor(Monitor monitor) override
    {
        monitors.emplace(next, std::move(monitor));
        return next++;
    }
    void removeMonitor(int token) override { monitors.erase(token); }

    // True when a monitor consumed the press.
    bool deliver(const KeyPress& press)
    {
        for (auto& [token, monitor] : monitors)
            if (monitor(press))
                return true;
        return false;
    }

    std::map<int, Monitor> monitors;
    int next = 1;
};
