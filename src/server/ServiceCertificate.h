#pragma once

#include <QByteArray>
#include <QString>

// The local service's own TLS identity: an EC P-256 key and a self-signed certificate for the
// loopback address, made at the first start and kept in the service's folder (the key 0600).
struct ServiceCertificate
{
    static inline const QString keyFileName = QStringLiteral("service-key.pem");
    static inline const QString certificateFileName = QStringLiteral("service-certificate.pem");

    QByteArray certificatePem;
    QByteArray keyPem;

    // Loads the pair from `folder`, or makes and writes a new one when it is missing, does not
    // read, does not belong together or has expired. Throws FileError.
    static ServiceCertificate loadOrCreate(const QString& folder);
    // A new pair valid for the loopback address.
    static ServiceCertificate create();
};
