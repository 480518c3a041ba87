/*
 * Runs a scripted HTTPS server inside the test process. The constructor starts httplib on a thread
 * of its own, and each POST goes through State::handle, which logs it, checks its path against its
 * action, picks a reply with replyFor and then delays, holds back, redirects, breaks off or
 * streams that reply. The test's thread scripts replies and reads results while handlers run, so
 * the scripts, the log and the request counters sit under one mutex. RawTlsListener is a separate
 * small TLS server for answers that need not be HTTP at all.
 */
#include "support/FakeHostedService.h"

#include "service/CredentialForm.h"
#include "service/ServiceProtocol.h"
#include "support/TestCertificates.h"

#include <QHash>
#include <QJsonDocument>
#include <QStringList>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// Answers every connection with fixed bytes over TLS, once it has read the whole request.
class RawTlsListener
{
public:
    RawTlsListener(const QString& folder, QByteArray answer)
        : m_answer(std::move(answer))
    {
        m_context = SSL_CTX_new(TLS_server_method());
        if (!m_context ||
            SSL_CTX_use_certificate_chain_file(m_context, (folder + "/server.pem").toLocal8Bit()) !=
                1 ||
            SSL_CTX_use_PrivateKey_file(m_context, (folder + "/server.key").toLocal8Bit(),
                                        SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the raw listener could not load its certificate");
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one; getsockname below writes the real port
        // back into this struct.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_socket, 8) != 0 ||
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the raw listener could not bind");
        m_port = ntohs(address.sin_port);
        // Started last, because run() uses the socket and the context from its first pass on.
        m_thread = std::thread([this] { run(); });
    }
    ~RawTlsListener()
    {
        // run() sees the flag after at most one 50 ms poll, or once the connection it is serving
        // ends. The join must come before the socket and the context are released, since run()
        // uses both.
        m_stop = true;
        m_thread.join();
        ::close(m_socket);
        SSL_CTX_free(m_context);
    }
    int port() const { return m_port; }

private:
    void run()
    {
        while (!m_stop) {
            pollfd p{m_socket, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int connection = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            // A client that stalls must not keep the listener from stopping.
            const timeval limit{5, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(m_context);
            SSL_set_fd(ssl, connection);
            if (SSL_accept(ssl) == 1 && readRequest(ssl)) {
                // An empty answer sends nothing: the client completes its handshake and request,
                // then sees the connection close without a reply.
                if (!m_answer.isEmpty())
                    SSL_write(ssl, m_answer.constData(), int(m_answer.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(connection);
        }
    }

    // Reads the headers and as much body as they announce, so that closing never cuts the
    // client's own sending short.
    static bool readRequest(SSL* ssl)
    {
        QByteArray request;
        char buffer[16384];
        for (;;) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            // Zero or less means that the client closed, the read failed or the 5-second limit ran
            // out; run() then closes without answering.
            if (n <= 0)
                return false;
            request.append(buffer, n);
            // Searched over all bytes so far, so a blank line split between two reads is still
            // found.
            const qsizetype end = request.indexOf("\r\n\r\n");
            if (end < 0)
                continue;
            qsizetype bodyLength = 0;
            for (const QByteArray& line : request.left(end).split('\n')) {
                // 15 is the length of "content-length:", and trimmed() drops the carriage return
                // left by splitting at line feeds. Without this header the length stays 0 and the
                // request is complete at the blank line.
                if (line.toLower().startsWith("content-length:"))
                    bodyLength = line.mid(15).trimmed().toLongLong();
            }
            // With the blank line at offset 200 and a length of 50, the request is complete at 200
            // + 4 + 50 = 254 bytes.
            if (request.size() >= end + 4 + bodyLength)
                return true;
        }
    }

    QByteArray m_answer;
    SSL_CTX* m_context = nullptr;
    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

} // namespace

struct FakeHostedService::State
{
    QString folder = TestCertificates::folder();
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;

    // Guards the scripts, the log, the counters below and rawListeners. It is not held while a
    // handler sleeps or runs a responder, so other requests and the test can go on meanwhile.
    mutable std::mutex mutex;
    std::condition_variable released;
    bool hangsReleased = false;
    QHash<QString, Reply> fixed;
    QHash<QString, QList<Reply>> queued;
    QHash<QString, Responder> responders;
    QList<Request> log;
    int neverHits = 0;
    int inFlight = 0;
    int maxInFlight = 0;
    // Atomic because the content providers add to it without taking the mutex.
    std::atomic<qint64> streamed = 0;
    std::vector<std::unique_ptr<RawTlsListener>> rawListeners;

    // Takes the oldest queued reply first, then asks the responder, then falls back to the fixed
    // reply or a 404. After once(A), once(B) and on(C) for one action without a responder, its
    // requests get A, B, C, C and so on.
    Reply replyFor(const Request& request)
    {
        const QString& action = request.action;
        Responder responder;
        {
            std::lock_guard lock(mutex);
            auto q = queued.find(action);
            if (q != queued.end() && !q->isEmpty())
                return q->takeFirst();
            responder = responders.value(action);
            if (!responder)
                return fixed.value(action, json(404, QJsonObject{{"error", "not_found"}}));
        }
        // Called on a copy after the lock is gone, so a responder may itself use methods of the
        // fake that take the mutex, which is not recursive.
        return responder(request);
    }

    void handle(const httplib::Request& req, httplib::Response& res)
    {
        Request logged;
        const QString fullPath = QString::fromStdString(req.path);
        // "/api/account" becomes "account"; a path outside /api/ keeps its leading slash.
        logged.path = fullPath.startsWith("/api/") ? fullPath.mid(5) : fullPath;
        logged.authorization = QByteArray::fromStdString(req.get_header_value("Authorization"));
        logged.contentType = QByteArray::fromStdString(req.get_header_value("Content-Type"));
        logged.accept = QByteArray::fromStdString(req.get_header_value("Accept"));
        logged.cookie = QByteArray::fromStdString(req.get_header_value("Cookie"));
        logged.rawBody = QByteArray::fromStdString(req.body);
        // A body that is not a JSON object parses to an empty one, so its action becomes
        // "dictate", as it does when "action" is not a string.
        logged.body = QJsonDocument::fromJson(logged.rawBody).object();
        logged.action = logged.body.value("action").toString("dictate");
        {
            std::lock_guard lock(mutex);
            if (logged.path == "never")
                ++neverHits;
            log.append(logged);
        }
        // ADD_FAILURE marks the test as failed without stopping it, so the client still gets a
        // 404. Such a request is already in the log but does not count as in flight.
        if (logged.path != "never" && ServiceProtocol::pathOfAction(logged.action) != logged.path) {
            ADD_FAILURE() << "the action \"" << logged.action.toStdString() << "\" was sent to "
                          << fullPath.toStdString();
            res.status = 404;
            res.set_content(R"({"error":"not_found"})", "application/json");
            return;
        }
        {
            std::lock_guard lock(mutex);
            // The increment happens inside the comparison, so this request counts itself: with two
            // others in flight, the peak becomes at least 3. Choosing the reply, the delay and a
            // hang all fall within the counted span.
            maxInFlight = std::max(maxInFlight, ++inFlight);
        }
        const Reply reply = replyFor(logged);
        if (reply.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        if (reply.hang) {
            std::unique_lock lock(mutex);
            // The wait gives up the mutex while it blocks. hangsReleased is not reset, so a
            // hanging reply that arrives after releaseHangs() passes straight through.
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
            // Replaces the scripted status, while the scripted headers and body are still sent.
            res.status = 302;
            res.set_header("Location", "https://127.0.0.1:" + std::to_string(port) + "/api/never");
        }
        if (reply.drop) {
            // Promise a body and close the connection before any of it.
            res.set_content_provider(1000, "application/json",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        // A padTo no longer than the body has no effect by itself; the reply then goes out whole
        // below.
        if (reply.chunked || reply.padTo > reply.body.size()) {
            stream(reply, res);
            return;
        }
        res.set_content(reply.body.toStdString(), "application/json");
    }

    // The body, then spaces up to padTo, in pieces of 64 KiB.
    void stream(const Reply& reply, httplib::Response& res)
    {
        const QByteArray body = reply.body;
        const size_t total = size_t(std::max<qint64>(body.size(), reply.padTo));
        // httplib calls this after handle() has returned, so the body and the total are captured
        // by value. With a body of 100 bytes and padTo 100000, the piece at offset 0 is the body
        // and 65436 spaces; the piece at 65536 lies past the body and is 34464 spaces.
        auto piece = [this, body, total](size_t offset, httplib::DataSink& sink) {
            QByteArray bytes = body.mid(qsizetype(offset), 65536);
            const size_t length = std::min<size_t>(65536, total - offset);
            bytes.append(qsizetype(length) - bytes.size(), ' ');
            if (!sink.write(bytes.constData(), size_t(bytes.size())))
                return false;
            // Counted only after a successful write, so a client that breaks off early leaves the
            // count below the full length.
            streamed += bytes.size();
            return true;
        };
        // With the length announced, httplib itself stops asking once that many bytes are sent.
        if (!reply.chunked) {
            res.set_content_provider(total, "application/json",
                                     [piece](size_t offset, size_t, httplib::DataSink& sink) {
                                         return piece(offset, sink);
                                     });
            return;
        }
        res.set_chunked_content_provider("application/json",
                                         [piece, total](size_t offset, httplib::DataSink& sink) {
                                             // Without an announced length only done() ends the
                                             // reply. An empty body without padding reaches this
                                             // on the first call.
                                             if (offset >= total) {
                                                 sink.done();
                                                 return true;
                                             }
                                             return piece(offset, sink);
                                         });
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
    // The handler and the thread keep this reference; it stays valid because State is on the heap
    // and the destructor joins the thread before State goes.
    State& s = *m_state;
    s.server =
        std::make_unique<httplib::SSLServer>((s.folder + "/server.pem").toLocal8Bit().constData(),
                                             (s.folder + "/server.key").toLocal8Bit().constData());
    if (!s.server->is_valid())
        throw std::runtime_error("the HTTPS fake could not load its certificate");
    s.server->set_tcp_nodelay(true);
    // httplib refuses a larger body before the handler runs, so such a request does not appear in
    // the log.
    s.server->set_payload_max_length(64 * 1024 * 1024);
    // Every path, so that a request on a wrong one is seen and fails the test.
    s.server->Post(R"(/.*)", [&s](const httplib::Request& req, httplib::Response& res) {
        s.handle(req, res);
    });
    // Bound before the thread starts, so handlers can read the port without the mutex.
    s.port = s.server->bind_to_any_port("127.0.0.1");
    if (s.port <= 0)
        throw std::runtime_error("the HTTPS fake could not bind");
    s.thread = std::thread([&s] { s.server->listen_after_bind(); });
    // stop() takes effect only on a running server; without this wait, a fake destroyed at once
    // could miss its stop and block in the join.
    while (!s.server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Hanging handlers are released first, because the server's thread waits for its running handlers
// before it ends and the join would otherwise never return.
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

void FakeHostedService::respond(const QString& action, Responder responder)
{
    std::lock_guard lock(m_state->mutex);
    // Replaces an earlier responder. An empty one makes replyFor use the fixed reply again.
    m_state->responders.insert(action, std::move(responder));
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

qint64 FakeHostedService::streamedBytes() const
{
    return m_state->streamed;
}

// Starts a new listener on its own port with each call and keeps it until the fake is destroyed.
// Requests to it bypass handle(), so they are missing from requests() and the counters.
QUrl FakeHostedService::rawAnswerBaseUrl(const QByteArray& answer)
{
    auto listener = std::make_unique<RawTlsListener>(m_state->folder, answer);
    const int port = listener->port();
    std::lock_guard lock(m_state->mutex);
    m_state->rawListeners.push_back(std::move(listener));
    return QUrl(QStringLiteral("https://127.0.0.1:%1/api/").arg(port));
}

void FakeHostedService::releaseHangs()
{
    {
        std::lock_guard lock(m_state->mutex);
        // Set under the mutex, so a handler that has just checked the flag and is about to sleep
        // cannot miss the notification.
        m_state->hangsReleased = true;
    }
    m_state->released.notify_all();
}
