#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

// Whether a process has ended. Held from the moment the application is first seen, so a later
// process that reuses the number is never taken for it.
class ProcessLife
{
public:
    virtual ~ProcessLife() = default;
    virtual bool hasExited() const = 0;
};

// An application with a window on the desktop, as the window system reports it.
struct RunningApplication
{
    qint32 processIdentifier = 0;
    // The desktop-file id, else the lower-cased WM_CLASS class, else the executable's name.
    QString bundleIdentifier;
    QString localizedName;
    std::shared_ptr<const ProcessLife> life;

    bool isTerminated() const { return life && life->hasExited(); }

    friend bool operator==(const RunningApplication& a, const RunningApplication& b)
    {
        return a.processIdentifier == b.processIdentifier && a.life == b.life;
    }
};
