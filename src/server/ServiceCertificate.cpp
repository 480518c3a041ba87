/*
 * Keeps the key and self-signed certificate with which the local service identifies itself over
 * TLS on 127.0.0.1. Loading reads both PEM files from the folder and tests them as a pair. If they
 * pass, they are returned unchanged; otherwise the reason is logged, a fresh pair is built in
 * memory, written to disk and returned. The two halves are replaced together, because a
 * certificate is of use only with the key it was made for.
 */
#include "server/ServiceCertificate.h"

#include "platform/LogFile.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcServer)

namespace {

// The free function is a template argument, so the deleter is an empty type and each handle
// releases its OpenSSL object on every way out, exceptions included.
template <class T, void (*Free)(T*)> struct Deleter
{
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

constexpr long validDays = 3650;
// Replaced a month before it runs out.
constexpr int renewDays = 30;

QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    // This points into the BIO's own buffer; the QByteArray copies it, so the result outlives the
    // BIO.
    const long n = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(n));
}

void addExtension(X509* certificate, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are the same certificate because it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        throw std::runtime_error("certificate extension");
    // The certificate takes its own copy, so ours is still freed below; -1 appends it after the
    // earlier extensions.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A missing or refused file arrives as empty bytes, holds no PEM block and so fails here like a
// damaged one.
bool usable(const ServiceCertificate& pair)
{
    Bio certBio(BIO_new_mem_buf(pair.certificatePem.constData(), int(pair.certificatePem.size())));
    Bio keyBio(BIO_new_mem_buf(pair.keyPem.constData(), int(pair.keyPem.size())));
    if (!certBio || !keyBio)
        return false;
    Certificate certificate(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!certificate || !key || X509_check_private_key(certificate.get(), key.get()) != 1)
        return false;
    // With 29 days left the end date lies before now + 2,592,000 seconds, so the pair is refused;
    // with 31 it passes. X509_cmp_time returns 0 on an unreadable date, which is refused too.
    time_t soon = time(nullptr) + time_t(renewDays) * 86400;
    return X509_cmp_time(X509_get0_notAfter(certificate.get()), &soon) > 0 &&
           X509_check_ip_asc(certificate.get(), "127.0.0.1", 0) == 1;
}

// A key or certificate someone else could have put there, or read, is made anew.
QByteArray readFile(const QString& path)
{
    return PrivateFiles::readOwn(path, 64 * 1024).value_or(QByteArray());
}

// Why the file at `path` is not read as a key or certificate; empty when it is missing or could
// be.
QString refusal(const QString& path)
{
    struct stat status = {};
    // lstat looks at the link itself; stat would follow it and the link test below could never
    // match.
    if (::lstat(PathBytes::encode(path).constData(), &status) != 0)
        return {};
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("is a link");
    if (S_ISFIFO(status.st_mode))
        return QStringLiteral("is a pipe");
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("is not a regular file");
    if (const auto others = PrivateFiles::othersCouldChange(path))
        return QStringLiteral("is not used (another user could change “%1”: %2. %3)")
            .arg(PrivateFiles::shownPath(others->path), others->who, PrivateFiles::advice(*others));
    return {};
}

} // namespace

ServiceCertificate ServiceCertificate::create()
{
    Key key(EVP_EC_gen("P-256"));
    Certificate certificate(X509_new());
    if (!key || !certificate)
        throw std::runtime_error("could not make a key");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        throw std::runtime_error("no random serial");
    // Clearing the top bit (0xff becomes 0x7f) lets the positive number encode in at most 16
    // bytes, with no leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // Starting an hour back lets a clock that runs slightly behind accept the new certificate.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validDays * 86400);
    X509_set_pubkey(certificate.get(), key.get());
    // This is the certificate's own name object, so the entry changes it in place. The issuer is a
    // copy of it and must be set after the entry is added.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Ondrel local service"), -1,
                               -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
    // usable() tests for this same address: change one without the other and every load would make
    // a new pair.
    addExtension(certificate.get(), NID_subject_alt_name, "IP:127.0.0.1");
    // The signature covers everything set above, so any field or extension must be added before
    // it.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
        throw std::runtime_error("could not sign the certificate");

    Bio certBio(BIO_new(BIO_s_mem()));
    Bio keyBio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certBio.get(), certificate.get());
    // No cipher is given: the key is written unencrypted and loads without a passphrase.
    PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return {bioBytes(certBio.get()), bioBytes(keyBio.get())};
}

ServiceCertificate ServiceCertificate::loadOrCreate(const QString& folder)
{
    const QDir dir(folder);
    const QString keyFile = dir.filePath(keyFileName);
    // A key others could read is no secret: its certificate is pinned no more.
    const std::optional<QByteArray> key = PrivateFiles::readSecret(keyFile, 64 * 1024);
    // A refused key becomes empty bytes, so even a good certificate beside it is replaced.
    ServiceCertificate pair{readFile(dir.filePath(certificateFileName)),
                            key.value_or(QByteArray())};
    if (usable(pair))
        return pair;
    // Each reason for making them anew is logged.
    const QString certificateFile = dir.filePath(certificateFileName);
    // Set once a specific reason is logged, so that the general message below appears only when
    // there was none.
    bool said = false;
    for (const auto& [file, what] :
         {std::pair(keyFile, "key"), std::pair(certificateFile, "certificate")}) {
        if (const QString why = refusal(file); !why.isEmpty()) {
            // A refusal's command as the window would show it.
            const LogFile::AsShown shown;
            qCWarning(lcServer).noquote()
                << QStringLiteral("the service's %1 “%2” %3: a new key and certificate are made")
                       .arg(QLatin1String(what), PrivateFiles::shownPath(file), why);
            said = true;
        }
    }
    if (!key && PrivateFiles::readOwn(keyFile, 64 * 1024)) {
        qCWarning(lcServer) << "the service's key could be read by others: a new key and "
                               "certificate are made";
        said = true;
    }
    // Either file being there means an unusable pair; neither means a first start.
    if (!said)
        qCInfo(lcServer).noquote()
            << (PathBytes::exists(keyFile) || PathBytes::exists(certificateFile)
                    ? QStringLiteral("the service's key and certificate do not belong together or "
                                     "expire soon: new ones are made")
                    : QStringLiteral("a key and certificate are made for the service"));
    pair = create();
    // The key first: a certificate on disk never names a key that is not there.
    PrivateFiles::writeAtomically(dir.filePath(keyFileName), pair.keyPem);
    // If the run stops between the two writes, the new key stands beside an old certificate or
    // none; usable() refuses that and the next load makes both again.
    PrivateFiles::writeAtomically(dir.filePath(certificateFileName), pair.certificatePem);
    return pair;
}
