#pragma once

#include "platform/WindowSystem.h"

#include <QHash>

#include <initializer_list>
#include <memory>

class QSocketNotifier;

// The window system over Qt's X connection: the active window by EWMH (_NET_ACTIVE_WINDOW while
// the window manager's check window is alive, the input focus otherwise), process ids from
// _NET_WM_PID or the X-Resource extension, activation by an EWMH client message, ends of
// processes through pidfds, and key events through the XTEST extension.
class X11WindowSystem final : public WindowSystem
{
    Q_OBJECT

public:
    explicit X11WindowSystem(QObject* parent = nullptr);
    ~X11WindowSystem() override;

    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<RunningApplication> runningApplication(qint32 processIdentifier) override;
    QList<RunningApplication> runningApplications() override;
    void activate(const RunningApplication& application) override;
    bool sendPasteKeys(bool terminal) override;
    bool sendSpaceKey() override;
    bool modifierKeysHeld() override;

private:
    class Watch;
    class Filter;

    // Presses the keys in order and releases them in reverse.
    static bool tapKeys(std::initializer_list<unsigned long> keysyms);
    RunningApplication applicationOf(quint32 window, qint32 processIdentifier);
    std::shared_ptr<const ProcessLife> lifeOf(qint32 processIdentifier);
    void activeWindowChanged();

    QHash<qint32, std::shared_ptr<Watch>> m_watches;
    std::unique_ptr<Filter> m_filter;
    qint32 m_lastActive = 0;
};
