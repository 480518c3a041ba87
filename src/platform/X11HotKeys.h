#pragma once

#include "platform/GlobalHotKeys.h"

#include <memory>

// Global shortcuts as key grabs on the X root window, one grab per lock-key variant (Caps Lock
// and Num Lock as the modifier map has them), so a shortcut works whatever the lock keys say.
// A key held down is one press: the auto-repeats that follow are dropped.
class X11HotKeys final : public GlobalHotKeys
{
public:
    X11HotKeys();
    ~X11HotKeys() override;

    std::optional<int> addHandler(Handler handler) override;
    void removeHandler(int token) override;
    bool registerHotKey(HotKeyId id, quint32 keyCode, quint32 carbonModifiers) override;
    void unregisterHotKey(HotKeyId id) override;

private:
    class Filter;
    std::unique_ptr<Filter> m_filter;
};
