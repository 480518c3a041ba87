#pragma once

#include "desktop/TargetUpdate.h"
#include "platform/Accessibility.h"
#include "platform/WindowSystem.h"

#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

// Follows the application in front and the element with keyboard focus in it, so that a
// finished dictation knows where to go. Three sources: the window system's activation and
// termination signals, accessibility notifications from the application in front and from the
// elements around its focused one, and a poll every 0.25 s for what those miss. Everything runs
// on the main thread.
class AppTargetTracker : public QObject
{
public:
    AppTargetTracker(WindowSystem& windows, Accessibility& accessibility, QStringList arguments,
                     QObject* parent = nullptr);
    ~AppTargetTracker() override;

    // The first call connects the sources and starts the poll; every call captures.
    void start();
    // Resolves the target application, re-arms the observation for it and always reports.
    void captureCurrentTarget(bool allowingOwnApp,
                              std::optional<RunningApplication> preferredApplication,
                              TargetUpdateReason reason);

    const std::optional<RunningApplication>& targetApplication() const
    {
        return m_targetApplication;
    }
    const AccessibleRef& focusedElement() const { return m_focusedElement; }
    bool isStarted() const { return m_isStarted; }
    std::optional<qint32> observedProcessIdentifier() const { return m_observedProcessIdentifier; }
    const QList<AccessibleRef>& observedDynamicElements() const
    {
        return m_observedDynamicElements;
    }

    std::function<void(const TargetUpdate&)> onTargetChanged;
    std::function<void(qint32)> onApplicationTerminated;
    // While this answers true, neither the poll nor a notification calls into an application:
    // one that is fetching a paste from our clipboard answers nothing until we have served it,
    // so each call would wait out its whole timeout on the thread that serves the clipboard.
    std::function<bool()> isPaused;

    static const QStringList applicationNotifications;
    static const QStringList elementNotifications;

private:
    void handleAccessibilityNotification(const QString& name);
    void installAccessibilityObserver(const RunningApplication& application);
    void observeGeometry(const AccessibleRef& element, const RunningApplication& application);
    void clearDynamicNotifications();
    void removeAccessibilityObserver();
    void updateTarget(std::optional<RunningApplication> application, AccessibleRef element,
                      TargetUpdateReason reason);
    void pollCurrentTarget();
    AccessibleRef focusedElementIn(const RunningApplication& application);
    void applicationActivated(qint32 processIdentifier);
    void applicationTerminated(qint32 processIdentifier);

    WindowSystem& m_windows;
    Accessibility& m_accessibility;
    QStringList m_arguments;
    std::optional<RunningApplication> m_targetApplication;
    AccessibleRef m_focusedElement;
    std::unique_ptr<AccessibilityObserver> m_accessibilityObserver;
    std::optional<qint32> m_observedProcessIdentifier;
    QList<AccessibleRef> m_observedDynamicElements;
    QTimer* m_fallbackTimer = nullptr;
    bool m_isStarted = false;
};
