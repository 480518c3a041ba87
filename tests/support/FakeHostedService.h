#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

// A loopback HTTPS stand-in for the product's web service. It logs each request and answers
// with scripted replies per action (the body's "action"; "dictate" has none). It knows the path
// below /api/ of every action, and a request on any other path fails the running test. Its
// certificate is signed by a test CA made with the openssl command in a temporary folder, once
// per test process.
class FakeHostedService
{
public:
    struct Reply
    {
        int status = 200;
        QByteArray body; // sent as application/json whatever it holds
        QList<QPair<QByteArray, QByteArray>> headers;
        int delayMs = 0;       // wait before answering
        bool hang = false;     // never answer until released or stopped
        bool drop = false;     // announce a body, then close the connection without it
        bool redirect = false; // 302 to the path "never", which must never be requested
        bool chunked = false;  // send the body in pieces, with no length announced
        qint64 padTo = 0;      // follow the body with spaces up to this length, never held whole
    };
    static Reply json(int status, const QJsonObject& body);
    static Reply raw(int status, const QByteArray& body);

    struct Request
    {
        QString path;   // below /api/, e.g. "account"
        QString action; // the body's "action", or "dictate" when it has none
        QByteArray authorization;
        QByteArray contentType;
        QByteArray accept;
        QByteArray cookie;
        QByteArray rawBody;
        QJsonObject body;
    };

    // Credentials of the service's two forms (its own prefixes), 43 copies of `fill` after them.
    static QString sessionToken(char fill);
    static QString accessCode(char fill);

    FakeHostedService();
    ~FakeHostedService();

    QUrl baseUrl() const;        // https://127.0.0.1:<port>/api/
    QString caFile() const;      // the CA that signed the server's certificate
    QString otherCaFile() const; // a CA that signed nothing the server shows

    // Every request for `action` gets `reply` (the default is 404 {"error":"not_found"}).
    void on(const QString& action, const Reply& reply);
    // The next request for `action` gets `reply`; queued before the fixed reply.
    void once(const QString& action, const Reply& reply);
    // Requests for `action` without a queued reply are answered by `responder`, called on the
    // server's thread, instead of the fixed reply.
    using Responder = std::function<Reply(const Request&)>;
    void respond(const QString& action, Responder responder);

    QList<Request> requests() const;
    int requestCount() const;
    int neverHits() const;
    int maxInFlight() const;
    // Body bytes of streamed replies that the connection took.
    qint64 streamedBytes() const;
    // A further listener that answers every request with these bytes and closes the connection,
    // as a peer that does not speak HTTP; its base URL, trusted through caFile() too.
    QUrl rawAnswerBaseUrl(const QByteArray& answer);
    // Lets every hanging reply answer (with its status and body).
    void releaseHangs();

private:
    struct State;
    std::unique_ptr<State> m_state;
};
