#pragma once

#include "platform/RunningApplication.h"

#include <QList>
#include <QObject>

#include <optional>

// The desktop's applications: which one is in front, bringing one forward, their ends, and the
// synthetic keystrokes of an insertion. Runs on the main thread.
class WindowSystem : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // The application of that process, looked up again; none when it has no window any more.
    virtual std::optional<RunningApplication> runningApplication(qint32 processIdentifier) = 0;
    virtual QList<RunningApplication> runningApplications() = 0;
    // Asks the window manager to bring the application's window forward and focus it.
    virtual void activate(const RunningApplication& application) = 0;
    // Presses and releases Control+V (Control+Shift+V for a terminal). False when synthetic key
    // events cannot be made.
    virtual bool sendPasteKeys(bool terminal) = 0;
    // Presses and releases the space bar. False when synthetic key events cannot be made.
    virtual bool sendSpaceKey() = 0;
    // True while the user holds Control, Shift, Alt or Super.
    virtual bool modifierKeysHeld() = 0;

signals:
    // Another application came to the front.
    void applicationActivated(qint32 processIdentifier);
    // An application reported by this window system ended.
    void applicationTerminated(qint32 processIdentifier);
};
