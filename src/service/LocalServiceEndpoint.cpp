/*
 * Writes and reads the announcement of the local service and builds the addresses that follow from
 * it. A file goes through read, which limits its size, then fromJson, which accepts it only when
 * both ports are in range and the certificate hashes to the announced digest. An endpoint that
 * comes out of there is therefore consistent in itself, while one filled in by hand is not
 * checked.
 */
#include "service/LocalServiceEndpoint.h"

#include "platform/PrivateFiles.h"
#include "platform/Sha256.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr qint64 maximumFileBytes = 64 * 1024;

// A number with a fraction makes toInteger return its default, so 443.5 becomes -1 and is refused
// with zero and the negatives. 65535 is the last value that fits the quint16.
std::optional<quint16> portNumber(const QJsonValue& v)
{
    if (!v.isDouble())
        return std::nullopt;
    const qint64 n = v.toInteger(-1);
    if (n <= 0 || n > 65535 || n != v.toInteger(-2))
        return std::nullopt;
    return quint16(n);
}

} // namespace

QUrl LocalServiceEndpoint::baseURL() const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(loopbackAddress);
    url.setPort(port);
    // The closing slash matters when a relative path is resolved against this address: without it,
    // "api" would be replaced instead of extended.
    url.setPath(QStringLiteral("/api/"));
    return url;
}

QUrl LocalServiceEndpoint::pageURL(const QString& path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(loopbackAddress);
    url.setPort(pagePort);
    url.setPath(path);
    return url;
}

bool LocalServiceEndpoint::isSignInPage(const QUrl& page) const
{
    // QUrl gives -1 for an address that names no port, so the port has to be written out to match.
    // The test against 0 keeps an endpoint with no page port from matching an address with port 0.
    return page.isValid() && page.scheme() == QLatin1String("http") &&
           page.host() == loopbackAddress && pagePort != 0 && page.port() == pagePort &&
           page.userInfo().isEmpty();
}

QByteArray LocalServiceEndpoint::toJson() const
{
    return QJsonDocument(QJsonObject{{"port", port},
                                     {"pagePort", pagePort},
                                     {"certificate", QString::fromLatin1(certificatePem)},
                                     {"certificateSha256", QString::fromLatin1(certificateSha256)},
                                     {"pid", processId}})
        .toJson(QJsonDocument::Indented);
}

std::optional<LocalServiceEndpoint> LocalServiceEndpoint::fromJson(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject o = document.object();
    LocalServiceEndpoint e;
    const auto p = portNumber(o.value("port"));
    const auto page = portNumber(o.value("pagePort"));
    if (!p || !page || !o.value("certificate").isString() ||
        !o.value("certificateSha256").isString())
        return std::nullopt;
    e.port = *p;
    e.pagePort = *page;
    e.certificatePem = o.value("certificate").toString().toLatin1();
    e.certificateSha256 = o.value("certificateSha256").toString().toLatin1();
    // A missing pid leaves 0 and does not refuse the announcement.
    e.processId = o.value("pid").toInteger(0);
    // certificateDigest returns an empty array for a text that is no certificate. Without the
    // length test, an empty announced digest would equal it and pass.
    if (e.certificateSha256.size() != 64 ||
        certificateDigest(e.certificatePem) != e.certificateSha256)
        return std::nullopt;
    return e;
}

std::optional<LocalServiceEndpoint> LocalServiceEndpoint::read(const QString& path)
{
    // Only the user's own, that no one else could have put there or read: it pins the
    // certificate the program trusts.
    const std::optional<QByteArray> bytes = PrivateFiles::readSecret(path, maximumFileBytes + 1);
    // The read allows one byte above the limit, so that a file of 65537 bytes shows by its size
    // that it is too long.
    if (!bytes || bytes->isEmpty() || bytes->size() > maximumFileBytes)
        return std::nullopt;
    return fromJson(*bytes);
}

QByteArray LocalServiceEndpoint::certificateDigest(const QByteArray& pem)
{
    static const QByteArray begin = "-----BEGIN CERTIFICATE-----";
    static const QByteArray end = "-----END CERTIFICATE-----";
    const qsizetype from = pem.indexOf(begin);
    const qsizetype to = pem.indexOf(end);
    // Exactly one certificate may stand in the text: with a second one, the digest would cover
    // only the first.
    if (from < 0 || to < from || pem.indexOf(begin, from + 1) >= 0)
        return {};
    const QByteArray body = pem.mid(from + begin.size(), to - from - begin.size());
    // Line breaks become spaces and are then removed, because the strict decoding stops at any
    // character outside the Base64 alphabet.
    const auto der = QByteArray::fromBase64Encoding(body.simplified().replace(' ', ""),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    if (!der || der.decoded.isEmpty())
        return {};
    return Sha256::hash(der.decoded).toHex();
}
