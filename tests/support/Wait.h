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
// Without a bound of its own a wait is for a state that must come, so only a hang should end it:
// five seconds ran out building a page's rows in the sanitizer build at a load of 50 on eight
// cores. A wait whose length is the point passes its own bound.
inline bool waitUntil(const std::function<bool()>& condition, int milliseconds = 30000)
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
