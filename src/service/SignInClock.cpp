/*
 * Supplies the real clock: the current UTC date and a pause that waits on a future. The timer and
 * the stop request both finish that same future, and whichever comes first resumes the coroutine.
 * The calling thread needs a running event loop for the timer to fire.
 */
#include "service/SignInClock.h"

#include "platform/OperationCancelled.h"

#include <QFutureInterface>
#include <QTimer>
#include <qcoro/qcorofuture.h>

#include <cmath>
#include <memory>

namespace {

QCoro::Task<void> pause(double seconds, std::stop_token stop)
{
    if (stop.stop_requested())
        throw OperationCancelled();
    QFutureInterface<void> done;
    done.reportStarted();
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, [done]() mutable { done.reportFinished(); });
    // The cap of 2,000,000,000 ms stays below the largest int, 2,147,483,647, so the conversion
    // cannot overflow.
    timer->start(int(std::min(std::max(seconds, 0.0) * 1000.0, 2'000'000'000.0)));
    {
        // Declared after the timer: it is gone before the timer is.
        std::stop_callback onStop(stop, [done]() mutable { done.reportFinished(); });
        QFuture<void> finished = done.future();
        co_await finished;
    }
    // The future does not tell who finished it, so the token is asked again.
    if (stop.stop_requested())
        throw OperationCancelled();
}

} // namespace

SignInClock SignInClock::live()
{
    return {[] { return QDateTime::currentDateTimeUtc(); },
            [](double seconds, std::stop_token stop) { return pause(seconds, std::move(stop)); }};
}
