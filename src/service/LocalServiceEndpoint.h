#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

// Where this user's local web service answers, as it announces itself in a file of the runtime
// folder: its HTTPS port, the port of its sign-in page (plain HTTP, loopback only), and the one
// certificate its clients trust, with that certificate's SHA-256 digest as a pin.
struct LocalServiceEndpoint
{
    static inline const QString fileName = QStringLiteral("ondrel-service.json");
    static inline const QString loopbackAddress = QStringLiteral("127.0.0.1");

    quint16 port = 0;
    quint16 pagePort = 0;
    QByteArray certificatePem;
    // Lower-case hex SHA-256 of the certificate's DER bytes.
    QByteArray certificateSha256;
    qint64 processId = 0;

    // "https://127.0.0.1:<port>/api/"
    QUrl baseURL() const;
    // A page of the service's own site ("/support", "/app/", "/review", "/settings"): plain
    // http on the loopback address, where a browser shows it without a certificate warning.
    QUrl pageURL(const QString& path) const;
    // True for a page of this service's sign-in server: "http", the loopback address, its page
    // port. Every other sign-in page must be https.
    bool isSignInPage(const QUrl& page) const;

    QByteArray toJson() const;
    // Nothing when the text is not an announcement, or its certificate does not match its pin.
    static std::optional<LocalServiceEndpoint> fromJson(const QByteArray& json);
    // Reads the file; nothing when it is missing, unreadable, not a regular file of this user
    // with mode 0600, or not an announcement.
    static std::optional<LocalServiceEndpoint> read(const QString& path);

    // Lower-case hex SHA-256 of the DER form of a PEM certificate; empty when it is none.
    static QByteArray certificateDigest(const QByteArray& pem);
};
