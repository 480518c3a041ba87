#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

// Runs a coroutine to its end in a nested event loop and hands back its value, or rethrows what
// it threw (QCoro::waitFor alone would never finish when the coroutine throws).
namespace TaskRunner {

namespace detail {
template <class T> struct Finished
{
    std::optional<T> value;
    std::exception_ptr error;
};
struct FinishedVoid
{
    std::exception_ptr error;
};

template <class T> QCoro::Task<Finished<T>> capture(QCoro::Task<T> task)
{
    Finished<T> f;
    try {
        f.value.emplace(co_await std::move(task));
    } catch (...) {
        f.error = std::current_exception();
    }
    co_return f;
}
inline QCoro::Task<FinishedVoid> captureVoid(QCoro::Task<void> task)
{
    FinishedVoid f;
    try {
        co_await std::move(task);
    } catch (...) {
        f.error = std::current_exception();
    }
    co_return f;
}
} // namespace detail

template <class T> T run(QCoro::Task<T>&& task)
{
    detail::Finished<T> f = QCoro::waitFor(detail::capture(std::move(task)));
    if (f.error)
        std::rethrow_exception(f.error);
    return std::move(*f.value);
}

inline void run(QCoro::Task<void>&& task)
{
    detail::FinishedVoid f = QCoro::waitFor(detail::captureVoid(std::move(task)));
    if (f.error)
        std::rethrow_exception(f.error);
}

// The exception of type E the task ended with; nothing when it returned or threw another type.
template <class E, class T> std::optional<E> errorOf(QCoro::Task<T>&& task)
{
    try {
        run(std::move(task));
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace TaskRunner
