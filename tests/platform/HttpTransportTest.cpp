#include "platform/HttpTransport.h"
#include "support/FakeHostedService.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using Outcome = HttpResponse::Outcome;

namespace {

class HttpTransportTest : public ::testing::Test
{
protected:
    FakeHostedService fake;

    HttpRequest request(const QString& path, std::chrono::milliseconds idle = 5s)
    {
        HttpRequest r;
        r.url = fake.baseUrl().resolved(QUrl(path));
        r.body = R"({"action":"me"})";
        r.headers = {{"Content-Type", "application/json"}};
        r.idleTimeout = idle;
        return r;
    }
    HttpTransport transport(qint64 sendCap = 0)
    {
        return HttpTransport({fake.caFile(), 15s, 4, sendCap});
    }
};

} // namespace

TEST_F(HttpTransportTest, ReturnsTheAnswerWithItsHeaders)
{
    auto reply = FakeHostedService::raw(429, "not json");
    reply.headers = {{"Retry-After", "12"}};
    fake.on("me", reply);
    HttpTransport t = transport();
    const HttpResponse r = t.post(request("account"));
    ASSERT_EQ(r.outcome, Outcome::answered) << r.failure.toStdString();
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "not json");
    EXPECT_EQ(r.header("retry-after"), QByteArray("12"));
    EXPECT_EQ(r.header("RETRY-AFTER"), QByteArray("12"));
    ASSERT_EQ(fake.requestCount(), 1);
    EXPECT_EQ(fake.requests()[0].cookie, "");
}

TEST_F(HttpTransportTest, NeverFollowsARedirect)
{
    FakeHostedService::Reply redirect;
    redirect.redirect = true;
    fake.on("me", redirect);
    HttpTransport t = transport();
    const HttpResponse r = t.post(request("account"));
    EXPECT_EQ(r.outcome, Outcome::answered);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(fake.neverHits(), 0);
}

TEST_F(HttpTransportTest, RefusesACertificateFromAnUntrustedAuthority)
{
    fake.on("me", FakeHostedService::json(200, {}));
    for (const QString& ca : {fake.otherCaFile(), QString()}) {
        HttpTransport t({ca, 15s, 1, 0});
        EXPECT_EQ(t.post(request("account")).outcome, Outcome::failed) << ca.toStdString();
    }
    EXPECT_EQ(fake.requestCount(), 0);
}

TEST_F(HttpTransportTest, RefusesPlainHttp)
{
    HttpTransport t = transport();
    HttpRequest r = request("account");
    r.url.setScheme("http");
    const HttpResponse answer = t.post(r);
    EXPECT_EQ(answer.outcome, Outcome::failed);
    EXPECT_TRUE(answer.failure.contains("not supported")) << answer.failure.toStdString();
}

TEST_F(HttpTransportTest, DroppedConnectionAndIdleServerFail)
{
    FakeHostedService::Reply drop;
    drop.drop = true;
    fake.on("me", drop);
    HttpTransport t = transport();
    EXPECT_EQ(t.post(request("account")).outcome, Outcome::failed);

    FakeHostedService::Reply hang;
    hang.hang = true;
    fake.on("me", hang);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(t.post(request("account", 1s)).outcome, Outcome::failed);
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_LT(clock.elapsed(), 4000);
}

// The time-out limits idle time, not the whole transfer: a slow upload that keeps moving
// outlasts it.
TEST_F(HttpTransportTest, SlowUploadOutlastsTheIdleLimit)
{
    fake.on("me", FakeHostedService::json(200, {{"ok", true}}));
    HttpTransport t = transport(1'500'000);
    HttpRequest r = request("account", 1s);
    r.body = R"({"action":"me","pad":")" + QByteArray(4'000'000, 'a') + R"("})";
    QElapsedTimer clock;
    clock.start();
    const HttpResponse answer = t.post(r);
    EXPECT_EQ(answer.outcome, Outcome::answered) << answer.failure.toStdString();
    EXPECT_GE(clock.elapsed(), 2000);
    ASSERT_EQ(fake.requestCount(), 1);
    EXPECT_EQ(fake.requests()[0].rawBody, r.body);
}

TEST_F(HttpTransportTest, StopTokenCancelsATransferInFlight)
{
    FakeHostedService::Reply hang;
    hang.hang = true;
    fake.on("me", hang);
    HttpTransport t = transport();
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    QElapsedTimer clock;
    clock.start();
    const HttpResponse r = t.post(request("account", 30s), stop.get_token());
    canceller.join();
    EXPECT_EQ(r.outcome, Outcome::cancelled);
    EXPECT_LT(clock.elapsed(), 2500);

    EXPECT_EQ(t.post(request("account"), stop.get_token()).outcome, Outcome::cancelled);
}
