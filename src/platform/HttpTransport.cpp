/*
 * Sends an HTTP POST over a libcurl handle made for that call, blocking the calling thread until
 * an answer, a failure or a stop. A Transfer on the stack of `post` ties the libcurl callbacks to
 * the response: they fill in body and headers, watch the stop tokens and the idle time, and leave
 * flags saying why they aborted. Once libcurl returns, `post` reads those flags together with the
 * result code to choose outcome, failure text and kind. Certificate pinning and the loopback owner
 * check are set up before the transfer starts. Destruction asks running transfers to stop, then
 * waits for the pool.
 */
#include "platform/HttpTransport.h"

#include "platform/ListeningSocket.h"
#include "platform/PathBytes.h"

#include <QLoggingCategory>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <memory>
#include <mutex>

Q_LOGGING_CATEGORY(lcHttp, "http-transport")

namespace {

// Global setup has to come before the first easy handle. Transports constructed at the same time
// on several threads wait here until the one call has finished.
void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter
{
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// The list belongs to the caller, not to the easy handle: libcurl reads it during the transfer and
// never frees it.
struct SlistDeleter
{
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Sorts libcurl's codes into the kinds callers tell apart. An abort by one of the callbacks has no
// case here and gives `other`, so `post` checks its own flags first.
TransportError::Kind failureKind(CURLcode code)
{
    using Kind = TransportError::Kind;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return Kind::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return Kind::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
        return Kind::timedOut;
    // Local trouble, such as a CA file that cannot be loaded, counts here just as a rejected peer
    // or a key that misses the pin does.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return Kind::secureConnectionFailed;
    // The connection existed and then broke or closed early; a body that ends short of its
    // announced length also lands here.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return Kind::connectionLost;
    default:
        return Kind::other;
    }
}

// What one call of `post` shares with its callbacks. They run on the thread inside
// curl_easy_perform, so the plain fields need no lock; only the stop tokens are signalled from
// other threads. The first four fields are filled by position in `post`, so their order matters.
struct Transfer
{
    std::stop_token stop;
    std::stop_token shutdown;
    HttpResponse* response = nullptr;
    std::chrono::milliseconds idleLimit;
    // Counting starts at construction, so time spent on name lookup and connecting already runs
    // against the idle limit.
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    curl_off_t lastMoved = 0;
    bool idledOut = false;
    bool tooLarge = false;
    bool foreignServer = false;
    qint64 answerCap = maximumAnswerBytes;
};

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const qsizetype n = qsizetype(size * count);
    // Checked before appending, so the body never grows past the cap. With a cap of 10 and 8 bytes
    // held, 2 more are taken, while 3 more end the transfer.
    if (t->response->body.size() + n > t->answerCap) {
        // Anything but the full count makes libcurl abort the transfer.
        t->tooLarge = true;
        return 0;
    }
    t->response->body.append(data, n);
    return size * count;
}

// Called once per header line. Names are stored in lower case, which `HttpResponse::header` relies
// on; the blank line that ends the headers has no colon and is skipped.
size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
    // A status line starts the headers of a new answer (an interim 100 Continue comes first).
    if (line.startsWith("HTTP/")) {
        t->response->headers.clear();
    } else if (const auto colon = line.indexOf(':'); colon > 0) {
        t->response->headers.append(
            {line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    return size * count;
}

// Cancellation, and the idle limit: libcurl's own low-speed check averages over several seconds,
// so it would let an idle transfer run well past a short limit.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
    auto* t = static_cast<Transfer*>(user);
    if (t->stop.stop_requested() || t->shutdown.stop_requested())
        return 1;
    // Movement in either direction counts as activity, so a long upload is not idle. Waiting for
    // the server's answer moves nothing and does count. With a limit of 300 ms, the first call at
    // least 300 ms after the last change aborts.
    const auto now = std::chrono::steady_clock::now();
    if (downloaded + uploaded != t->lastMoved) {
        t->lastMoved = downloaded + uploaded;
        t->lastActivity = now;
    } else if (now - t->lastActivity >= t->idleLimit) {
        t->idledOut = true;
        return 1;
    }
    return 0;
}

// Runs once connected, before a byte of the request leaves: a plain-http server on the loopback
// address sees no key or recording unless this user runs it (another user of the computer can
// listen on any free loopback port).
int onConnected(void* user, char* peerAddress, char*, int peerPort, int)
{
    auto* t = static_cast<Transfer*>(user);
    const auto owner = ListeningSocket::owner(QString::fromLatin1(peerAddress), peerPort);
    // An owner that cannot be determined is refused like a foreign one. The abort reaches `post`
    // as a callback abort, the same code as a cancellation, and only the flag tells them apart.
    if (owner && *owner == ::geteuid())
        return CURL_PREREQFUNC_OK;
    t->foreignServer = true;
    return CURL_PREREQFUNC_ABORT;
}

// libcurl's pin of a certificate's public key: "sha256//" and the Base64 SHA-256 of its
// SubjectPublicKeyInfo. Empty when the text holds no certificate.
QByteArray publicKeyPin(const QByteArray& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())),
                                                  &BIO_free);
    if (!bio)
        return {};
    // Reads the first certificate in the text; whatever follows it has no effect on the pin.
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!certificate)
        return {};
    // With a null pointer passed in, OpenSSL allocates the output buffer itself, so it must be
    // released with OPENSSL_free, and before the early return below.
    unsigned char* der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), &der);
    if (length <= 0)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool ok = EVP_Digest(der, size_t(length), digest, &digestLength, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    if (!ok)
        return {};
    // The 32 digest bytes become 44 Base64 characters, padding included.
    return "sha256//" +
           QByteArray(reinterpret_cast<const char*>(digest), int(digestLength)).toBase64();
}

} // namespace

// Finds a name in any case by lowering it to match the stored keys. When a header was sent more
// than once, the first one is returned.
std::optional<QByteArray> HttpResponse::header(const QByteArray& name) const
{
    const QByteArray lower = name.toLower();
    for (const auto& [key, value] : headers) {
        if (key == lower)
            return value;
    }
    return std::nullopt;
}

bool HttpTransport::isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // Characters outside Latin-1 are replaced here, and the result then fails to parse as an
    // address, so such a host is not loopback.
    const QByteArray text = host.toLatin1();
    in_addr v4{};
    if (inet_pton(AF_INET, text.constData(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.constData(), &v6) != 1)
        return false;
    // ::ffff:127.x.y.z is the IPv4 loopback as an IPv6 socket reaches it.
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

HttpTransport::HttpTransport(Options options)
    : m_options(std::move(options))
{
    initCurlOnce();
    // At least one thread, since a pool with a limit of 0 would leave queued work waiting forever.
    m_pool.setMaxThreadCount(std::max(1, m_options.maxConcurrentTransfers));
}

HttpTransport::~HttpTransport()
{
    // The stop must come before the wait. Running transfers see it in `onProgress` and queued ones
    // at the start of `post`; without it the wait would last until each transfer ended by itself.
    m_shutdown.request_stop();
    m_pool.waitForDone();
}

HttpResponse HttpTransport::post(const HttpRequest& request, std::stop_token stop) const
{
    HttpResponse response;
    // The scale shortens or stretches the limit: 30000 ms at 0.01 gives 300 ms.
    const auto idleLimit = std::chrono::milliseconds(
        qint64(double(request.idleTimeout.count()) * m_options.idleTimeoutScale));
    Transfer transfer{stop, m_shutdown.get_token(), &response, idleLimit};
    transfer.answerCap = request.maxAnswerBytes;
    // A request already stopped ends here, before `onSend` hears of it and before a connection is
    // opened.
    if (stop.stop_requested() || transfer.shutdown.stop_requested()) {
        response.outcome = HttpResponse::Outcome::cancelled;
        return response;
    }

    if (m_options.onSend)
        m_options.onSend(request);

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        response.failure = QStringLiteral("curl_easy_init failed");
        return response;
    }
    CURL* c = easy.get();

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto addHeader = [&headers](const QByteArray& line) {
        // curl_slist_append copies the line and returns the head of the list, so ownership is let
        // go for the call and taken back from its result.
        headers.reset(curl_slist_append(headers.release(), line.constData()));
    };
    bool expectGiven = false;
    for (const auto& [name, value] : request.headers) {
        addHeader(name + ": " + value);
        expectGiven = expectGiven || name.compare("Expect", Qt::CaseInsensitive) == 0;
    }
    // No "Expect: 100-continue" round trip before large bodies, unless the caller asks for one.
    if (!expectGiven)
        addHeader("Expect:");

    const QByteArray url = request.url.toEncoded();
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    // HTTPS only, never a redirect: a 3xx answer is the answer.
    const bool plainLoopback = m_options.allowLoopbackHttp &&
                               request.url.scheme() == QLatin1String("http") &&
                               isLoopbackHost(request.url.host());
    // Plain http to any other host still gets "https" here, so libcurl refuses the scheme before
    // connecting.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, plainLoopback ? "http" : "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (plainLoopback) {
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onConnected);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, &transfer);
    }
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    const QByteArray caFile = PathBytes::encode(m_options.caFile);
    QByteArray pin;
    if (!request.trustedCertificate.isEmpty()) {
        // An unreadable certificate ends the request instead of falling back to the system's
        // authorities.
        pin = publicKeyPin(request.trustedCertificate);
        if (pin.isEmpty()) {
            response.failure = QStringLiteral("the trusted certificate does not read");
            response.failureKind = TransportError::Kind::secureConnectionFailed;
            return response;
        }
        // That certificate alone, without the system's authorities, and its key exactly.
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        curl_blob blob{const_cast<char*>(request.trustedCertificate.constData()),
                       size_t(request.trustedCertificate.size()), CURL_BLOB_COPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pin.constData());
    } else if (!caFile.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
    }
    // The cookie engine stays off (no COOKIEFILE), and libcurl keeps no cache.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so `request` must stay alive and unchanged until the
    // transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.constData());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(m_options.connectTimeout.count()));
    // Whole seconds, rounded up and at least 1: 1500 ms gives 2. This backs up `onProgress`, which
    // applies the finer, scaled limit.
    const auto idleSeconds = std::max<long>(1, long((request.idleTimeout.count() + 999) / 1000));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    if (m_options.maxSendBytesPerSecond > 0)
        curl_easy_setopt(c, CURLOPT_MAX_SEND_SPEED_LARGE,
                         curl_off_t(m_options.maxSendBytesPerSecond));
    // Refuses an announced length over the cap before any of the body arrives.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request.maxAnswerBytes));
    // Enforces the cap on bytes as they arrive, which also covers answers that announce no length,
    // such as chunked ones.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    // Without this libcurl never calls `onProgress`, and neither stopping nor the idle limit would
    // work.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Any HTTP status is an answer, 404 and 500 included; judging it is left to the caller.
    if (code == CURLE_OK && status >= 100) {
        response.status = int(status);
        response.outcome = HttpResponse::Outcome::answered;
        return response;
    }
    // Bytes that do not start with an HTTP status line read to libcurl as HTTP/0.9, which it
    // refuses as an unsupported protocol; the same code before anything was sent is a refused
    // scheme.
    long sent = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
    const bool notHttp = code == CURLE_OK || code == CURLE_WEIRD_SERVER_REPLY ||
                         (code == CURLE_UNSUPPORTED_PROTOCOL && sent > 0);

    // Part of an answer may have arrived before the failure; it is dropped so that no caller takes
    // it for a whole one.
    response.body.clear();
    response.headers.clear();
    // The more specific texts below replace this one, so their order decides which is kept.
    response.failure = QString::fromUtf8(*errorText ? errorText : curl_easy_strerror(code));
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.idledOut)
        response.failure = QStringLiteral("no data moved for %1 ms").arg(idleLimit.count());
    if (code == CURLE_OK)
        response.failure = QStringLiteral("an answer without an HTTP status");
    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        response.failure =
            QStringLiteral("answer larger than %1 bytes").arg(request.maxAnswerBytes);
    // Tested first because this abort carries the same code as a cancellation. Of the remaining
    // callback aborts, one that did not idle out can only come from a stop token.
    if (transfer.foreignServer) {
        response.outcome = HttpResponse::Outcome::foreignServer;
        response.failure =
            QStringLiteral("the server on port %1 belongs to another user").arg(request.url.port());
    } else if (code == CURLE_ABORTED_BY_CALLBACK && !transfer.idledOut)
        response.outcome = HttpResponse::Outcome::cancelled;
    else if (notHttp || transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        response.outcome = HttpResponse::Outcome::unreadable;
    else
        response.outcome = HttpResponse::Outcome::failed;
    // An idle abort would map to `other` by its code, so the flag decides.
    response.failureKind = transfer.idledOut ? TransportError::Kind::timedOut : failureKind(code);
    qCInfo(lcHttp) << "request to" << request.url.host() << request.url.path()
                   << "ended without an answer:" << response.failure;
    return response;
}
