#pragma once

#include "service/HostedClient.h"
#include "support/FakeHostedService.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <atomic>

// Failed expectations name the error instead of dumping its bytes.
inline void PrintTo(const HostedError& error, std::ostream* out)
{
    *out << error.what();
}

// A client against the loopback fake, with its time-outs scaled down tenfold (the 20-second
// account calls give up after two idle seconds).
class HostedClientTest : public ::testing::Test
{
protected:
    static QString token(char fill) { return FakeHostedService::sessionToken(fill); }

    std::unique_ptr<HostedClient> makeClient(const QString& caFile, QUrl baseUrl = {},
                                             HttpTransport::Options options = {})
    {
        options.caFile = caFile;
        options.idleTimeoutScale = 0.1;
        return std::make_unique<HostedClient>(std::make_unique<HttpTransport>(options),
                                              baseUrl.isEmpty() ? fake.baseUrl() : baseUrl, [this] {
                                                  ++credentialReads;
                                                  return bearer;
                                              });
    }

    // The one request the fake saw.
    FakeHostedService::Request only()
    {
        const auto all = fake.requests();
        EXPECT_EQ(all.size(), 1);
        return all.isEmpty() ? FakeHostedService::Request{} : all.first();
    }

    template <class T> std::optional<HostedError> hostedError(QCoro::Task<T>&& task)
    {
        return TaskRunner::errorOf<HostedError>(std::move(task));
    }

    FakeHostedService fake;
    HostedBearer bearer = HostedBearer::withToken(token('a'));
    std::atomic<int> credentialReads = 0;
    std::unique_ptr<HostedClient> client = makeClient(fake.caFile());
};
