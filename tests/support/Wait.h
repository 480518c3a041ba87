#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>

// Runs the event loop until the condition holds or the time is up. Tests check its result with
// gtest: Qt Test's QTRY_ macros only return from a failing case, which gtest counts as passed.
// It sleeps until the next event rather than spinning: a spinning wait took a core from the
// threads and processes it waited for, and kept taking any lock its condition takes. A
// millisecond timer wakes it to look again at state other threads change without an event.
// Once awake it handles all that is pending (a deferred deletion among it) before it looks.
inline bool waitUntil(const std::function<bool()>& condition, int milliseconds = 5000)
{
    QElapsedTimer timer;
    timer.start();
    QTimer wake;
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(1);
    while (!condition()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}
