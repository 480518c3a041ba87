#pragma once

#include <QDateTime>
#include <qcoro/qcorotask.h>

#include <functional>
#include <stop_token>

// The time of browser sign-in and of the account model: the current date and a pause that a
// stop request ends early. Tests hand in a clock of their own so that nothing waits for real.
struct SignInClock
{
    std::function<QDateTime()> now;
    // Pauses max(seconds, 0) on the calling thread's event loop; throws OperationCancelled when
    // `stop` is requested before or during the pause.
    std::function<QCoro::Task<void>(double seconds, std::stop_token stop)> sleep;

    static SignInClock live();
};
