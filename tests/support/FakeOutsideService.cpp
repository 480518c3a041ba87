/*
 * Speaks just enough HTTP/1.1 over plain sockets or TLS to play an outside service. An acceptor
 * thread polls the listening socket and gives each connection to a thread running State::serve,
 * which sets up the transport and passes a read and a write function to State::answer. That parses
 * one request, logs it, picks the reply by the last component of the path and closes after sending
 * it. The test's thread scripts replies and reads the log under the same mutex the connection
 * threads use.
 */
#include "support/FakeOutsideService.h"

#include "support/TestCertificates.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Lets unique_ptr release the OpenSSL handle, also when the constructor throws after creating it.
struct SslCtxDeleter
{
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter
{
    void operator()(SSL* s) const { SSL_free(s); }
};

// The query is cut off first, so a slash inside it cannot count: "/v1/audio/transcriptions?a=b/c"
// gives "transcriptions". A path without a slash is returned whole, and one ending in a slash
// gives an empty name.
QByteArray endpointOf(const QByteArray& path)
{
    const qsizetype query = path.indexOf('?');
    const QByteArray bare = query < 0 ? path : path.left(query);
    return bare.mid(bare.lastIndexOf('/') + 1);
}

} // namespace

struct FakeOutsideService::State
{
    QString folder = TestCertificates::folder();
    std::unique_ptr<SSL_CTX, SslCtxDeleter> tls; // none for plain HTTP
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping = false;
    std::thread acceptor;
    std::vector<std::thread> connections; // touched by the acceptor only until it is joined

    // Guards the scripts and the log. The port, the folder and the TLS context are set before the
    // acceptor starts and only read afterwards, so they need no lock.
    mutable std::mutex mutex;
    QHash<QString, Reply> fixed;
    QHash<QString, QList<Reply>> queued;
    QHash<QString, std::function<Reply(const Request&)>> repliers;
    QList<Request> log;

    // A queued reply goes first and is used up, then the replier, then the fixed reply or a 404.
    // The replier is copied and called without the lock, so it may call the fake's own methods and
    // does not hold up other connections.
    Reply replyFor(const QString& endpoint, const Request& request)
    {
        std::function<Reply(const Request&)> replier;
        {
            std::lock_guard lock(mutex);
            auto q = queued.find(endpoint);
            if (q != queued.end() && !q->isEmpty())
                return q->takeFirst();
            replier = repliers.value(endpoint);
            if (!replier)
                return fixed.value(endpoint, raw(404, R"({"error":"not_found"})"));
        }
        return replier(request);
    }

    void acceptLoop()
    {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            // The 50 ms limit makes the loop look at the stop flag even when nobody connects.
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            // Kept rather than detached, so that the destructor can wait for threads that still
            // use this State.
            connections.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd)
    {
        // A client that hangs up early (a capped or abandoned answer) must not end the test
        // process: TLS writes give EPIPE on this thread instead of SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // Limits each read, so a silent client ends its thread after 10 seconds instead of
        // blocking the destructor's join for good.
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (!tls) {
            answer([fd](char* to, int n) { return int(::recv(fd, to, size_t(n), 0)); },
                   [fd](const QByteArray& out) {
                       (void)::send(fd, out.constData(), size_t(out.size()), MSG_NOSIGNAL);
                   });
            close(fd);
            return;
        }
        std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(tls.get()));
        SSL_set_fd(ssl.get(), fd);
        SSL* s = ssl.get();
        // When the handshake fails, for example because the client does not trust the certificate,
        // no request is read or logged.
        if (SSL_accept(s) == 1)
            answer([s](char* to, int n) { return SSL_read(s, to, n); },
                   [s](const QByteArray& out) { SSL_write(s, out.constData(), int(out.size())); });
        SSL_shutdown(s);
        // SSL_set_fd leaves the descriptor with the caller, so it is closed separately, after the
        // SSL object that uses it is gone.
        ssl.reset();
        close(fd);
    }

    // Handles a single request. If the client closes or times out before the headers and the
    // announced body are complete, it returns without logging or answering.
    void answer(const std::function<int(char*, int)>& read,
                const std::function<void(const QByteArray&)>& write)
    {
        QByteArray data;
        char buffer[16384];
        qsizetype headerEnd = -1;
        while ((headerEnd = data.indexOf("\r\n\r\n")) < 0) {
            const int n = read(buffer, sizeof buffer);
            if (n <= 0)
                return;
            data.append(buffer, n);
        }
        Request request;
        const QList<QByteArray> lines = data.left(headerEnd).split('\n');
        // "POST /v1/x HTTP/1.1" gives the method and the path. value() yields an empty array for a
        // missing part, so a malformed start line does not read out of range.
        const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
        request.method = start.value(0);
        request.path = start.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name == "content-length")
                length = value.toLongLong();
        }
        // The reads above may already have taken in part of the body. With 300 bytes of headers,
        // blank line included, in a first read of 16384 and a length of 20000, 16084 bytes are
        // here and the loop fetches the other 3916.
        request.body = data.mid(headerEnd + 4);
        while (request.body.size() < length) {
            const int n = read(buffer, sizeof buffer);
            if (n <= 0)
                return;
            request.body.append(buffer, n);
        }
        const QString endpoint = QString::fromLatin1(endpointOf(request.path));
        {
            // Logged before the reply is chosen, so a client that has its answer, or a replier at
            // work, already finds the request in requests().
            std::lock_guard lock(mutex);
            log.append(request);
        }
        const Reply reply = replyFor(endpoint, request);
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.redirect ? 302 : reply.status) +
                          " Fake\r\nContent-Type: application/json\r\nConnection: close\r\n";
        if (reply.redirect)
            head += "Location: " + QByteArray(tls ? "https" : "http") +
                    "://127.0.0.1:" + QByteArray::number(port) + "/never\r\n";
        for (const auto& [name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        // Measured from the actual body, so the announced length matches what is sent. The blank
        // line ends the headers, so scripted ones must be added before it.
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
        write(head + reply.body);
    }
};

FakeOutsideService::Reply FakeOutsideService::json(int status, const QJsonObject& body)
{
    return raw(status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

FakeOutsideService::Reply FakeOutsideService::raw(int status, const QByteArray& body)
{
    Reply r;
    r.status = status;
    r.body = body;
    return r;
}

FakeOutsideService::Reply FakeOutsideService::transcript(const QString& text)
{
    // The one segment spans the whole duration of 2 seconds and repeats the top-level text, so a
    // client gets the same words from either place.
    const QJsonObject segment{{"id", 0},
                              {"start", 0.0},
                              {"end", 2.0},
                              {"text", text},
                              {"avg_logprob", -0.15},
                              {"compression_ratio", 1.1},
                              {"no_speech_prob", 0.01}};
    return json(200, {{"task", "transcribe"},
                      {"language", "english"},
                      {"duration", 2.0},
                      {"text", text},
                      {"segments", QJsonArray{segment}}});
}

FakeOutsideService::Reply FakeOutsideService::chat(const QString& content)
{
    const QJsonObject message{{"role", "assistant"}, {"content", content}};
    return json(200, {{"id", "chatcmpl-1"},
                      {"object", "chat.completion"},
                      {"choices", QJsonArray{QJsonObject{{"index", 0}, {"message", message}}}}});
}

// The content is JSON inside a JSON string: for hi it is {"text":"hi"}, whose quotes the outer
// document escapes. A client has to parse twice to reach the text.
FakeOutsideService::Reply FakeOutsideService::chatText(const QString& text)
{
    return chat(QString::fromUtf8(
        QJsonDocument(QJsonObject{{"text", text}}).toJson(QJsonDocument::Compact)));
}

// The first header of that name wins, and the case of the argument does not matter. A missing
// header and an empty one look the same.
QByteArray FakeOutsideService::Request::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key == name.toLower())
            return value;
    return {};
}

QByteArray FakeOutsideService::Request::uploadedFile() const
{
    const QByteArray type = header("content-type");
    const qsizetype at = type.indexOf("boundary=");
    if (at < 0)
        return {};
    // 9 is the length of "boundary=". A header ending in boundary=abc gives the delimiter "--abc".
    const QByteArray boundary = "--" + type.mid(at + 9).trimmed();
    const qsizetype file = body.indexOf("filename=");
    const qsizetype start = file < 0 ? -1 : body.indexOf("\r\n\r\n", file);
    // The line break before the delimiter belongs to the delimiter, not to the file. With the
    // blank line at 200 and the delimiter's line break at 1204, the file is the 1000 bytes from
    // 204 on.
    const qsizetype end = start < 0 ? -1 : body.indexOf("\r\n" + boundary, start + 4);
    return end < 0 ? QByteArray() : body.mid(start + 4, end - start - 4);
}

FakeOutsideService::FakeOutsideService(Scheme scheme)
    : m_state(std::make_unique<State>())
{
    State& s = *m_state;
    // For plain HTTP the context stays null, which is what serve(), the redirect and baseUrl()
    // test to tell the schemes apart.
    if (scheme == Scheme::https)
        s.tls.reset(SSL_CTX_new(TLS_server_method()));
    if (scheme == Scheme::https &&
        (!s.tls ||
         SSL_CTX_use_certificate_chain_file(
             s.tls.get(), (s.folder + "/server.pem").toLocal8Bit().constData()) != 1 ||
         SSL_CTX_use_PrivateKey_file(s.tls.get(),
                                     (s.folder + "/server.key").toLocal8Bit().constData(),
                                     SSL_FILETYPE_PEM) != 1))
        throw std::runtime_error("the outside-service fake could not load its certificate");

    s.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (s.listener < 0 || bind(s.listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(s.listener, 16) != 0 ||
        getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("the outside-service fake could not listen");
    s.port = ntohs(address.sin_port);
    // Started once the socket listens and the port is known, since its threads use both.
    s.acceptor = std::thread([&s] { s.acceptLoop(); });
}

// The acceptor is joined first because it alone adds to the connections; after that the list is
// fixed and each thread can be joined. State must outlive them all.
FakeOutsideService::~FakeOutsideService()
{
    m_state->stopping = true;
    m_state->acceptor.join();
    for (std::thread& t : m_state->connections)
        t.join();
    close(m_state->listener);
}

QUrl FakeOutsideService::baseUrl() const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2")
                    .arg(m_state->tls ? QStringLiteral("https") : QStringLiteral("http"))
                    .arg(m_state->port));
}

QString FakeOutsideService::caFile() const
{
    return m_state->folder + "/ca.pem";
}

void FakeOutsideService::on(const QString& endpoint, const Reply& reply)
{
    std::lock_guard lock(m_state->mutex);
    m_state->fixed.insert(endpoint, reply);
}

void FakeOutsideService::once(const QString& endpoint, const Reply& reply)
{
    std::lock_guard lock(m_state->mutex);
    m_state->queued[endpoint].append(reply);
}

void FakeOutsideService::respond(const QString& endpoint,
                                 std::function<Reply(const Request&)> replier)
{
    std::lock_guard lock(m_state->mutex);
    m_state->repliers.insert(endpoint, std::move(replier));
}

QList<FakeOutsideService::Request> FakeOutsideService::requests() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->log;
}

// Uses the same endpoint rule as the replies. A client that followed a redirect shows up as
// count("never").
int FakeOutsideService::count(const QString& endpoint) const
{
    std::lock_guard lock(m_state->mutex);
    int n = 0;
    for (const Request& r : m_state->log)
        if (QString::fromLatin1(endpointOf(r.path)) == endpoint)
            ++n;
    return n;
}
