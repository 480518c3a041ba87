#pragma once

#include "service/HostedDictating.h"
#include "service/HostedError.h"

#include <QtEndian>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A stand-in for the web-service client. Each request is answered by `answer` after a turn of
// the event loop, or, with `manual` set, held until the test finishes or fails it, so a test
// decides the order in which parts complete.
class FakeDictation : public HostedDictating
{
public:
    struct Call
    {
        HostedDictationRequest request;
        bool stopPossible = false; // whether the request could ever be cancelled
        bool done = false;
        std::optional<HostedDictationResult> reply;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;

        void resolve()
        {
            done = true;
            if (waiter)
                std::exchange(waiter, {}).resume();
        }
    };

    // Awaiters hold plain pointers: g++ 12 copies or destroys awaiter objects it should not.
    struct Held
    {
        Call* call;
        bool await_ready() const noexcept { return call->done; }
        void await_suspend(std::coroutine_handle<> h) { call->waiter = h; }
        void await_resume() const {}
    };

    bool manual = false;
    std::function<HostedDictationResult(const HostedDictationRequest&)> answer =
        [](const HostedDictationRequest& r) { return textResult(partLabel(r.audio)); };
    std::vector<std::shared_ptr<Call>> calls;
    int inFlight = 0;
    int maxInFlight = 0;

    QCoro::Task<HostedDictationResult> dictate(HostedDictationRequest request,
                                               std::stop_token stop) override
    {
        auto call = std::make_shared<Call>();
        call->request = std::move(request);
        call->stopPossible = stop.stop_possible();
        calls.push_back(call);
        maxInFlight = std::max(maxInFlight, ++inFlight);
        if (manual)
            co_await Held{call.get()};
        else
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        --inFlight;
        if (call->error)
            std::rethrow_exception(call->error);
        co_return manual ? *call->reply : answer(call->request);
    }

    void finish(size_t i, std::optional<HostedDictationResult> reply = std::nullopt)
    {
        calls.at(i)->reply = reply ? *reply : answer(calls.at(i)->request);
        calls.at(i)->resolve();
    }
    template <class E> void fail(size_t i, const E& error)
    {
        calls.at(i)->error = std::make_exception_ptr(error);
        calls.at(i)->resolve();
    }
    size_t pending() const
    {
        size_t n = 0;
        for (const auto& c : calls)
            n += c->done ? 0 : 1;
        return n;
    }
    // The part index each request carried, in the order the requests were made.
    std::vector<int> sentParts() const
    {
        std::vector<int> out;
        for (const auto& c : calls)
            out.push_back(partIndex(c->request.audio));
        return out;
    }

    static HostedDictationResult textResult(const QString& text)
    {
        HostedDictationResult r;
        r.transcript = text;
        r.rawTranscript = QStringLiteral("raw ") + text;
        return r;
    }

    // Which minute of an AudioFixtures::countingPcm recording a WAV part holds, from its first
    // sample (each sample counts its own position modulo 32749); -1 for anything else.
    static int partIndex(const QByteArray& wave)
    {
        if (wave.size() < 46)
            return -1;
        const quint16 first = qFromLittleEndian<quint16>(wave.constData() + 44);
        for (int i = 0; i <= 60; ++i) {
            const qint64 start = i == 0 ? 0 : qint64(i) * 960'000 - 32'000;
            if (start % 32749 == first)
                return i;
        }
        return -1;
    }
    static QString partLabel(const QByteArray& wave)
    {
        return QStringLiteral("part %1 done").arg(partIndex(wave));
    }
};
