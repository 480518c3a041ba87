/*
 * Resolves which application and which focused element are the target, and keeps one accessibility
 * observer on that application. Activation signals and focus notifications lead to
 * captureCurrentTarget, which swaps the observer, stores and reports the target, and then
 * subscribes to the elements around the focused one. The poll compares what is in front with the
 * stored state and acts only on a difference. Geometry notifications report the stored pair again
 * without a new lookup. The observer, the observed process identifier and the element list belong
 * together and are dropped together by removeAccessibilityObserver.
 */
#include "desktop/AppTargetTracker.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <cstdio>

namespace {

// The part of elementNotifications that leaves the target itself unchanged. AXUIElementDestroyed
// is not among them, so a destroyed element leads to a full capture.
const QString geometryNames[] = {QStringLiteral("AXMoved"), QStringLiteral("AXResized"),
                                 QStringLiteral("AXLayoutChanged"), QStringLiteral("AXCreated")};

qint32 ownProcess()
{
    return qint32(QCoreApplication::applicationPid());
}

} // namespace

const QStringList AppTargetTracker::applicationNotifications{
    QStringLiteral("AXFocusedUIElementChanged"), QStringLiteral("AXFocusedWindowChanged"),
    QStringLiteral("AXWindowCreated")};
const QStringList AppTargetTracker::elementNotifications{
    QStringLiteral("AXMoved"), QStringLiteral("AXResized"), QStringLiteral("AXLayoutChanged"),
    QStringLiteral("AXCreated"), QStringLiteral("AXUIElementDestroyed")};

AppTargetTracker::AppTargetTracker(WindowSystem& windows, Accessibility& accessibility,
                                   QStringList arguments, QObject* parent)
    : QObject(parent)
    , m_windows(windows)
    , m_accessibility(accessibility)
    , m_arguments(std::move(arguments))
{}

AppTargetTracker::~AppTargetTracker()
{
    // Members are destroyed in reverse order of declaration, so the element list would go before
    // the observer. Resetting here ends the observer while the rest of the tracker still exists.
    m_accessibilityObserver.reset();
}

void AppTargetTracker::start()
{
    // A second round of connections would handle each activation twice, so later calls only
    // capture.
    if (m_isStarted) {
        captureCurrentTarget(false, std::nullopt, TargetUpdateReason::manual);
        return;
    }
    m_isStarted = true;
    // Both hop to a later turn of the event loop, as the window system's own handlers must.
    connect(&m_windows, &WindowSystem::applicationActivated, this, [this](qint32 pid) {
        // Passing this as the context drops the queued call if the tracker is destroyed first.
        // Only the pid travels; the application is looked up when the call runs.
        QTimer::singleShot(0, this, [this, pid] { applicationActivated(pid); });
    });
    connect(&m_windows, &WindowSystem::applicationTerminated, this, [this](qint32 pid) {
        QTimer::singleShot(0, this, [this, pid] { applicationTerminated(pid); });
    });
    m_fallbackTimer = new QTimer(this);
    m_fallbackTimer->setInterval(250);
    connect(m_fallbackTimer, &QTimer::timeout, this, &AppTargetTracker::pollCurrentTarget);
    m_fallbackTimer->start();
    captureCurrentTarget(false, std::nullopt, TargetUpdateReason::manual);
}

void AppTargetTracker::applicationActivated(qint32 processIdentifier)
{
    // The process may have ended before this deferred turn, in which case the target stays as it
    // is.
    if (auto application = m_windows.runningApplication(processIdentifier))
        captureCurrentTarget(false, application, TargetUpdateReason::applicationChanged);
}

void AppTargetTracker::applicationTerminated(qint32 processIdentifier)
{
    // An empty optional equals no pid, so this branch runs only for the process under observation.
    if (m_observedProcessIdentifier == processIdentifier) {
        removeAccessibilityObserver();
        updateTarget(std::nullopt, nullptr, TargetUpdateReason::applicationChanged);
    }
    // Reported for each terminated process the window system announces, whether or not it was the
    // target.
    if (onApplicationTerminated)
        onApplicationTerminated(processIdentifier);
}

void AppTargetTracker::captureCurrentTarget(bool allowingOwnApp,
                                            std::optional<RunningApplication> preferredApplication,
                                            TargetUpdateReason reason)
{
    // The choice falls through in order: the override argument, the caller's preference, then
    // whatever is frontmost. An override naming a bundle that is not running leaves this empty and
    // so has no effect.
    std::optional<RunningApplication> application;
    const QString overridePrefix = QStringLiteral("--qa-target-bundle=");
    for (const QString& argument : m_arguments) {
        if (!argument.startsWith(overridePrefix))
            continue;
        const QString bundle = argument.mid(overridePrefix.size());
        for (const RunningApplication& running : m_windows.runningApplications())
            if (running.bundleIdentifier == bundle) {
                application = running;
                break;
            }
        // Only the first argument with the prefix counts, even when its bundle was not found.
        break;
    }
    if (!application)
        application =
            preferredApplication ? preferredApplication : m_windows.frontmostApplication();

    // The check on our own process comes after the choice, so it applies to an override or a
    // preferred application as well.
    if (!application || (!allowingOwnApp && application->processIdentifier == ownProcess())) {
        removeAccessibilityObserver();
        updateTarget(std::nullopt, nullptr, reason);
        return;
    }
    // The observer has to be in place before observeGeometry, which returns early unless it
    // belongs to this same process.
    installAccessibilityObserver(*application);
    const AccessibleRef element = focusedElementIn(*application);
    updateTarget(application, element, reason);
    observeGeometry(element, *application);
    if (m_arguments.contains(QStringLiteral("--qa-target-log"))) {
        const QString name = application->localizedName.isEmpty() ? QStringLiteral("unknown")
                                                                  : application->localizedName;
        const QByteArray line = "target app=" + name.toUtf8() +
                                " element=" + (m_focusedElement ? "true" : "false") + "\n";
        std::fputs(line.constData(), stderr);
        std::fflush(stderr);
    }
}

AccessibleRef AppTargetTracker::focusedElementIn(const RunningApplication& application)
{
    // Without the permission the application is still reported as target, with a null element.
    if (!m_accessibility.isTrusted())
        return nullptr;
    return m_accessibility.focusedElement(application.processIdentifier);
}

void AppTargetTracker::installAccessibilityObserver(const RunningApplication& application)
{
    if (!m_accessibility.isTrusted())
        return;
    // Repeated captures of the same process keep their observer and its application-wide
    // subscriptions.
    if (m_observedProcessIdentifier == application.processIdentifier)
        return;
    // The old observer goes before the new one is attempted. If creation fails, the observed
    // identifier stays empty, differs from the front process at the next poll, and so brings
    // another attempt.
    removeAccessibilityObserver();
    auto observer = m_accessibility.createObserver(application.processIdentifier);
    if (!observer)
        return;
    // The callback belongs to the observer, so it checks that the tracker still exists before
    // calling into it.
    QPointer<AppTargetTracker> self(this);
    observer->callback = [self](const QString& name) {
        if (self)
            self->handleAccessibilityNotification(name);
    };
    for (const QString& name : applicationNotifications)
        observer->addNotification(nullptr, name);
    m_accessibilityObserver = std::move(observer);
    m_observedProcessIdentifier = application.processIdentifier;
}

void AppTargetTracker::observeGeometry(const AccessibleRef& element,
                                       const RunningApplication& application)
{
    // The previous elements are unsubscribed first, even when nothing new can be observed below.
    clearDynamicNotifications();
    if (!m_accessibilityObserver || m_observedProcessIdentifier != application.processIdentifier)
        return;
    // A field can shift because something around it changed, so its parent, grandparent and window
    // are watched as well.
    QList<AccessibleRef> candidates;
    if (element) {
        candidates.append(element);
        if (AccessibleRef parent = element->parent()) {
            candidates.append(parent);
            if (AccessibleRef grandparent = parent->parent())
                candidates.append(grandparent);
        }
        if (AccessibleRef window = element->window())
            candidates.append(window);
    }
    // The same element can turn up twice. For a field directly inside its window, the window is
    // both parent and window, and only the first is kept, so each name is added once per element.
    QList<AccessibleRef> unique;
    for (const AccessibleRef& candidate : candidates) {
        const bool seen = std::any_of(unique.begin(), unique.end(), [&](const AccessibleRef& e) {
            return sameElement(e, candidate);
        });
        if (!seen)
            unique.append(candidate);
    }
    for (const AccessibleRef& e : unique)
        for (const QString& name : elementNotifications)
            m_accessibilityObserver->addNotification(e, name);
    // Kept so that clearDynamicNotifications can remove exactly the pairs that were added.
    m_observedDynamicElements = unique;
}

void AppTargetTracker::clearDynamicNotifications()
{
    if (m_accessibilityObserver)
        for (const AccessibleRef& e : m_observedDynamicElements)
            for (const QString& name : elementNotifications)
                m_accessibilityObserver->removeNotification(e, name);
    m_observedDynamicElements.clear();
}

void AppTargetTracker::removeAccessibilityObserver()
{
    // Must come before the reset, since the removals go through the observer.
    clearDynamicNotifications();
    m_accessibilityObserver.reset();
    m_observedProcessIdentifier.reset();
}

void AppTargetTracker::updateTarget(std::optional<RunningApplication> application,
                                    AccessibleRef element, TargetUpdateReason reason)
{
    // Both members are stored before the callback, so a handler that reads the tracker sees the
    // same values as the update it was given.
    m_targetApplication = std::move(application);
    m_focusedElement = std::move(element);
    if (onTargetChanged)
        onTargetChanged({m_targetApplication, m_focusedElement, reason});
}

void AppTargetTracker::handleAccessibilityNotification(const QString& name)
{
    // The notification is dropped, not queued. A focus change missed this way is found by the
    // first poll after the pause.
    if (isPaused && isPaused())
        return;
    if (std::find(std::begin(geometryNames), std::end(geometryNames), name) !=
        std::end(geometryNames)) {
        if (onTargetChanged)
            onTargetChanged(
                {m_targetApplication, m_focusedElement, TargetUpdateReason::geometryChanged});
        return;
    }
    captureCurrentTarget(false, std::nullopt, TargetUpdateReason::focusChanged);
}

void AppTargetTracker::pollCurrentTarget()
{
    if ((isPaused && isPaused()) || !m_accessibility.isTrusted())
        return;
    const auto front = m_windows.frontmostApplication();
    if (!front)
        return;
    if (front->processIdentifier == ownProcess()) {
        // Clears the target once when our own window comes to the front; later polls find it empty
        // and report nothing.
        if (m_targetApplication) {
            removeAccessibilityObserver();
            updateTarget(std::nullopt, nullptr, TargetUpdateReason::focusChanged);
        }
        return;
    }
    if (m_observedProcessIdentifier != front->processIdentifier) {
        captureCurrentTarget(false, front, TargetUpdateReason::applicationChanged);
        return;
    }
    const AccessibleRef element = m_accessibility.focusedElement(front->processIdentifier);
    if (sameElement(element, m_focusedElement))
        return;
    // The observer already belongs to this process, so only the stored element and the per-element
    // subscriptions need replacing.
    updateTarget(front, element, TargetUpdateReason::focusChanged);
    observeGeometry(element, *front);
}
