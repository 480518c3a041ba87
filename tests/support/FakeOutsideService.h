#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

// A loopback HTTPS (or plain HTTP) stand-in for the outside speech service. It keeps every request
// exactly as its bytes arrived (a multipart body included) and answers the two endpoints, named by
// the last path component ("transcriptions", "completions"), with scripted replies. Its certificate
// comes from TestCertificates; each connection is served on a thread of its own.
class FakeOutsideService
{
public:
    struct Reply
    {
        int status = 200;
        QByteArray body;
        bool redirect = false; // 302 to "/never", which must never be requested
        QList<QPair<QByteArray, QByteArray>> headers;
    };
    static Reply json(int status, const QJsonObject& body);
    static Reply raw(int status, const QByteArray& body);
    // A verbose transcription reply with one confident segment holding `text`.
    static Reply transcript(const QString& text);
    // A chat completion whose message content is `content`, as the model wrote it.
    static Reply chat(const QString& content);
    // A chat completion whose content is the JSON object {"text": text}.
    static Reply chatText(const QString& text);

    struct Request
    {
        QByteArray method;
        QByteArray path;
        QList<QPair<QByteArray, QByteArray>> headers; // names in lower case
        QByteArray body;

        QByteArray header(const QByteArray& name) const;
        // The file part of a multipart upload; empty when there is none.
        QByteArray uploadedFile() const;
    };

    enum class Scheme
    {
        https,
        http, // as a speech server on this computer may be reached
    };
    explicit FakeOutsideService(Scheme scheme = Scheme::https);
    ~FakeOutsideService();

    QUrl baseUrl() const; // https://127.0.0.1:<port> (or http)
    QString caFile() const;

    // Every request to `endpoint` gets `reply` (the default is 404).
    void on(const QString& endpoint, const Reply& reply);
    // The next request to `endpoint` gets `reply`, before the fixed one.
    void once(const QString& endpoint, const Reply& reply);
    // Every request to `endpoint` is answered from what it carries (called on its connection's
    // thread); before the fixed reply.
    void respond(const QString& endpoint, std::function<Reply(const Request&)> replier);

    QList<Request> requests() const;
    int count(const QString& endpoint) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};
