#pragma once

#include "platform/AccessibleElement.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// Notifications about one application's accessible objects. Application-level names:
// "AXFocusedUIElementChanged", "AXFocusedWindowChanged", "AXWindowCreated"; element-level names:
// "AXMoved", "AXResized", "AXLayoutChanged", "AXCreated", "AXUIElementDestroyed". The callback
// runs on the main thread on a later turn of the event loop, never inside the library's dispatch.
class AccessibilityObserver
{
public:
    virtual ~AccessibilityObserver() = default;
    // A null element registers an application-level notification. False when refused.
    virtual bool addNotification(const AccessibleRef& element, const QString& name) = 0;
    virtual bool removeNotification(const AccessibleRef& element, const QString& name) = 0;

    std::function<void(const QString& name)> callback;
};

class Accessibility : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // The accessibility bus answers and accessibility is switched on for the session.
    virtual bool isTrusted() = 0;
    // Switches accessibility on for the session (applications started later take part).
    virtual void requestTrust() = 0;
    // The element with keyboard focus in that application; for an application in the background
    // the element that had it last. None when there is none or it cannot be read.
    virtual AccessibleRef focusedElement(qint32 processIdentifier) = 0;
    // Whether the application takes part in accessibility at all: toolkits decide when they
    // start, so one started before accessibility was switched on shows nothing until restarted.
    virtual bool showsApplication(qint32 processIdentifier)
    {
        Q_UNUSED(processIdentifier);
        return true;
    }
    // Whether the application's toolkit takes part once the application is started again with
    // accessibility on; restarting others brings nothing.
    virtual bool joinsOnceRestarted(qint32 processIdentifier)
    {
        Q_UNUSED(processIdentifier);
        return true;
    }
    // None when the application cannot be observed.
    virtual std::unique_ptr<AccessibilityObserver> createObserver(qint32 processIdentifier) = 0;
};
