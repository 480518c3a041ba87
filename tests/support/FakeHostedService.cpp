#include "support/FakeHostedService.h"

#include "service/CredentialForm.h"
#include "support/TestCertificates.h"

#include <QHash>
#include <QJsonDocument>
#include <QStringList>

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

struct FakeHostedService::State
{
    QString folder = TestCertificates::folder();
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable released;
    bool hangsReleased = false;
    QHash<QString, Reply> fixed;
    QHash<QString, QList<Reply>> queued;
    QList<Request> log;
    int neverHits = 0;
    int inFlight = 0;
    int maxInFlight = 0;

    Reply replyFor(const QString& action)
    {
        std::lock_guard lock(mutex);
        auto q = queued.find(action);
        if (q != queued.end() && !q->isEmpty())
            return q->takeFirst();
        return fixed.value(action, json(404, QJsonObject{{"error", "not_found"}}));
    }

    void handle(const httplib::Request& req, httplib::Response& res)
    {
        Request logged;
        logged.path = QString::fromStdString(req.matches[1]);
        logged.authorization = QByteArray::fromStdString(req.get_header_value("Authorization"));
        logged.contentType = QByteArray::fromStdString(req.get_header_value("Content-Type"));
        logged.accept = QByteArray::fromStdString(req.get_header_value("Accept"));
        logged.cookie = QByteArray::fromStdString(req.get_header_value("Cookie"));
        logged.rawBody = QByteArray::fromStdString(req.body);
        logged.body = QJsonDocument::fromJson(logged.rawBody).object();
        logged.action = logged.body.value("action").toString(logged.path);
        {
            std::lock_guard lock(mutex);
            if (logged.path == "never")
                ++neverHits;
            log.append(logged);
            maxInFlight = std::max(maxInFlight, ++inFlight);
        }
        const Reply reply = replyFor(logged.action);
        if (reply.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        if (reply.hang) {
            std::unique_lock lock(mutex);
            released.wait(lock, [this] { return hangsReleased; });
        }
        {
            std::lock_guard lock(mutex);
            --inFlight;
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            res.set_header(name.toStdString(), value.toStdString());
        if (reply.redirect) {
            res.status = 302;
            res.set_header("Location", "https://127.0.0.1:" + std::to_string(port) + "/api/never");
        }
        if (reply.drop) {
            // Promise a body and close the connection before any of it.
            res.set_content_provider(1000, "application/json",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        res.set_content(reply.body.toStdString(), "application/json");
    }
};

FakeHostedService::Reply FakeHostedService::json(int status, const QJsonObject& body)
{
    return raw(status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

FakeHostedService::Reply FakeHostedService::raw(int status, const QByteArray& body)
{
    Reply r;
    r.status = status;
    r.body = body;
    return r;
}

QString FakeHostedService::sessionToken(char fill)
{
    return QLatin1String(CredentialForm::sessionPrefix) + QString(43, QLatin1Char(fill));
}

QString FakeHostedService::accessCode(char fill)
{
    return QLatin1String(CredentialForm::accessCodePrefix) + QString(43, QLatin1Char(fill));
}

FakeHostedService::FakeHostedService()
    : m_state(std::make_unique<State>())
{
    State& s = *m_state;
    s.server =
        std::make_unique<httplib::SSLServer>((s.folder + "/server.pem").toLocal8Bit().constData(),
                                             (s.folder + "/server.key").toLocal8Bit().constData());
    if (!s.server->is_valid())
        throw std::runtime_error("the HTTPS fake could not load its certificate");
    s.server->set_tcp_nodelay(true);
    s.server->set_payload_max_length(64 * 1024 * 1024);
    s.server->Post(R"(/api/([a-z-]+))", [&s](const httplib::Request& req, httplib::Response& res) {
        s.handle(req, res);
    });
    s.port = s.server->bind_to_any_port("127.0.0.1");
    if (s.port <= 0)
        throw std::runtime_error("the HTTPS fake could not bind");
    s.thread = std::thread([&s] { s.server->listen_after_bind(); });
    while (!s.server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHostedService::~FakeHostedService()
{
    releaseHangs();
    m_state->server->stop();
    if (m_state->thread.joinable())
        m_state->thread.join();
}

QUrl FakeHostedService::baseUrl() const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1/api/").arg(m_state->port));
}

QString FakeHostedService::caFile() const
{
    return m_state->folder + "/ca.pem";
}

QString FakeHostedService::otherCaFile() const
{
    return m_state->folder + "/other-ca.pem";
}

void FakeHostedService::on(const QString& action, const Reply& reply)
{
    std::lock_guard lock(m_state->mutex);
    m_state->fixed.insert(action, reply);
}

void FakeHostedService::once(const QString& action, const Reply& reply)
{
    std::lock_guard lock(m_state->mutex);
    m_state->queued[action].append(reply);
}

QList<FakeHostedService::Request> FakeHostedService::requests() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->log;
}

int FakeHostedService::requestCount() const
{
    std::lock_guard lock(m_state->mutex);
    return int(m_state->log.size());
}

int FakeHostedService::neverHits() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->neverHits;
}

int FakeHostedService::maxInFlight() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->maxInFlight;
}

void FakeHostedService::releaseHangs()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->hangsReleased = true;
    }
    m_state->released.notify_all();
}
