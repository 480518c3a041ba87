#pragma once

#include "platform/TransportError.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QPair>
#include <QString>
#include <QThreadPool>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

// The usual largest answer body; a longer one is abandoned as soon as it passes the request's
// cap, so a hostile or broken server cannot fill the memory.
inline constexpr qint64 maximumAnswerBytes = 16 * 1024 * 1024;

// One HTTPS request as the web-service clients send it.
struct HttpRequest
{
    QUrl url;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    // The transfer fails once no byte moved in either direction for this long (an idle limit,
    // not a total: a slow upload that keeps moving never times out). Checked about once a second
    // while idle.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
    // A PEM certificate that is the only one trusted for this request: the server must show
    // exactly its key, and no certificate authority of the system counts (a service on this
    // computer with a certificate of its own). Empty: the transport's usual authorities.
    QByteArray trustedCertificate;
    // The largest answer body this request takes (a whole library read is larger than any
    // other answer).
    qint64 maxAnswerBytes = maximumAnswerBytes;
};

// What came back: an HTTP answer, or why there was none.
struct HttpResponse
{
    enum class Outcome
    {
        answered,   // an HTTP status arrived (any status, 3xx included)
        cancelled,  // the caller's stop token, or the transport shutting down
        unreadable, // the peer answered something that is not HTTP, or a body over the cap
        failed,     // no connection, name resolution, TLS, time-out, dropped connection
        // A plain-http loopback server that another user of this computer runs: connected,
        // but nothing was sent.
        foreignServer,
    };
    Outcome outcome = Outcome::failed;
    int status = 0;
    QByteArray body;
    // Header lines of the final answer, names in lower case.
    QList<QPair<QByteArray, QByteArray>> headers;
    // libcurl's own description of a failure, for logs (never holds request headers).
    QString failure;
    // What a failed transfer tells the user.
    TransportError::Kind failureKind = TransportError::Kind::other;

    std::optional<QByteArray> header(const QByteArray& name) const;
};

// POSTs over libcurl with the rules every web-service client here keeps: HTTPS only,
// certificates always checked, redirects never followed, no cookies, no cache. Several
// transfers run at once, each on a thread of the transport's own pool.
class HttpTransport
{
public:
    struct Options
    {
        // Certificate authorities to trust; empty: the system's.
        QString caFile;
        std::chrono::milliseconds connectTimeout{std::chrono::seconds(15)};
        int maxConcurrentTransfers = 6;
        // Caps upload speed; 0 = no cap. Lets tests make a slow upload.
        qint64 maxSendBytesPerSecond = 0;
        // Multiplies every request's idle limit; tests shrink the clients' long time-outs.
        double idleTimeoutScale = 1.0;
        // Sees each request as the caller built it, just before it is sent (on the sending
        // thread); lets tests read the clients' per-call idle limits.
        std::function<void(const HttpRequest&)> onSend = nullptr;
        // Lets plain HTTP through to a loopback address (a speech server on this computer) when
        // the socket listening there is this user's own; every other address still needs HTTPS.
        bool allowLoopbackHttp = false;
    };

    // True for 127.0.0.0/8, ::1 and "localhost".
    static bool isLoopbackHost(const QString& host);

    explicit HttpTransport(Options options);
    // Stops every transfer in flight and waits for them.
    ~HttpTransport();

    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Blocking; for use on the transport's pool (or any thread but the GUI one).
    HttpResponse post(const HttpRequest& request, std::stop_token stop = {}) const;

    // The pool that callers hand their blocking request work to (QtConcurrent::run).
    QThreadPool* pool() { return &m_pool; }
    const Options& options() const { return m_options; }

private:
    Options m_options;
    QThreadPool m_pool;
    std::stop_source m_shutdown;
};
