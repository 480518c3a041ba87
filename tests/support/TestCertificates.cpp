/*
 * Makes throwaway certificates by running the openssl command in a temporary folder. The first
 * call of folder() does the work and later calls return the same path. The steps run in order,
 * since the server's certificate is signed with the key that the first CA's step leaves on disk. A
 * failed step throws.
 */
#include "support/TestCertificates.h"

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <stdexcept>

namespace TestCertificates {

namespace {

// Waits up to 30 s; a command that cannot start, crashes, runs over or exits non-zero throws with
// its output so far.
void openssl(const QString& folder, const QStringList& arguments)
{
    QProcess p;
    p.setWorkingDirectory(folder);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), arguments);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + p.readAll().toStdString());
}

// A CA and a server certificate for 127.0.0.1 and localhost signed by it, plus a second CA.
void makeCertificates(const QString& folder)
{
    // -nodes leaves the keys unencrypted, so openssl asks for no passphrase.
    const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    for (const char* ca : {"ca", "other-ca"}) {
        const QString name = QString::fromLatin1(ca);
        openssl(folder, QStringList{"req", "-x509"} + ec +
                            QStringList{"-keyout", name + ".key", "-out", name + ".pem", "-days",
                                        "2", "-subj", "/CN=Ondrel test " + name, "-addext",
                                        "basicConstraints=critical,CA:TRUE", "-addext",
                                        "keyUsage=critical,keyCertSign,cRLSign"});
    }
    openssl(folder, QStringList{"req"} + ec +
                        QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj",
                                    "/CN=127.0.0.1"});
    QFile ext(folder + "/server.ext");
    if (!ext.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write server.ext");
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
              "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // Closed first so that the buffered text is on disk when openssl, another process, reads it.
    ext.close();
    openssl(folder,
            {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
}

} // namespace

QString folder()
{
    static QTemporaryDir folder;
    // A throw leaves this uninitialised, so the next call makes them again in the same folder.
    static const bool made = [] {
        if (!folder.isValid())
            throw std::runtime_error("no temporary folder");
        makeCertificates(folder.path());
        return true;
    }();
    Q_UNUSED(made);
    return folder.path();
}

} // namespace TestCertificates
