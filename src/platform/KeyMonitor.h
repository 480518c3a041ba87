#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

// Key presses that reach the program's own windows, seen before any widget gets them. Key codes
// and modifier bits are those of stored shortcuts (platform/KeyCodes.h).
struct KeyPress
{
    quint16 keyCode = 0;
    quint32 carbonModifiers = 0; // command, shift, option, control bits only
    bool capsLock = false;
    QString characters; // the key's text without modifiers; empty when it has none
    bool isAutoRepeat = false;
};

class KeyMonitor
{
public:
    // Returns true to consume the press so that no widget sees it.
    using Monitor = std::function<bool(const KeyPress&)>;

    virtual ~KeyMonitor() = default;
    // A token for removeMonitor; none when no application is running.
    virtual std::optional<int> addMonitor(Monitor monitor) = 0;
    virtual void removeMonitor(int token) = 0;
};

// The monitor over the running QApplication's key events.
class QtKeyMonitor final : public KeyMonitor
{
public:
    QtKeyMonitor();
    ~QtKeyMonitor() override;

    std::optional<int> addMonitor(Monitor monitor) override;
    void removeMonitor(int token) override;

private:
    class Filter;
    Filter* m_filter = nullptr; // owned; a QObject, deleted in the destructor
};
