/*
 * Runs the local service as two loopback servers, an HTTPS one for the API and a plain one for the
 * browser pages. start prepares the store, certificate and engine, registers the routes, binds
 * both ports and announces the endpoint last. A connection has to pass admitsPeer and a routed
 * request admitted before its handler runs. stop withdraws the announcement first and then stops
 * both servers.
 */
#include "server/HostedServer.h"

#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/SecureRandom.h"
#include "server/HostedServerState.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <stdexcept>

Q_LOGGING_CATEGORY(lcServer, "local-service")

namespace HostedServerDetail {

// Takes the path without its "/api/" prefix: "auth" allows 65536 bytes, "review" 3145728, and
// other paths the general maximum.
qsizetype bodyLimit(const QString& path)
{
    if (path == QLatin1String("auth"))
        return 64 * 1024;
    if (path == QLatin1String("review"))
        return 3 * 1024 * 1024;
    return qsizetype(largestBody);
}

QByteArray jsonBytes(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// For a body that is already JSON text; answer encodes an object and ends up here. The no-store
// header tells browsers and caches not to keep the reply.
void answerEncoded(Response& res, int status, std::string body)
{
    res.status = status;
    res.setHeader("Cache-Control", "no-store");
    res.body = std::move(body);
    res.contentType = "application/json";
}

void answer(Response& res, int status, const QJsonObject& body)
{
    answerEncoded(res, status, jsonBytes(body).toStdString());
}

void refuse(Response& res, int status, const char* code)
{
    answer(res, status, QJsonObject{{"error", QString::fromLatin1(code)}});
}

// 32 bytes encode to 44 base64 characters, the last a "="; without it the token has 43, and the
// URL alphabet lets it stand in an address unescaped. Without random bytes it throws rather than
// return a token.
QString randomToken()
{
    const auto bytes = SecureRandom::bytes(32);
    if (!bytes)
        throw std::runtime_error("no secure random bytes");
    return QString::fromLatin1(
        bytes->toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool sameSecret(const QString& a, const QString& b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    // The sizes must be compared first, since CRYPTO_memcmp reads the same count from both
    // buffers. Its running time does not depend on where they differ.
    return x.size() == y.size() &&
           CRYPTO_memcmp(x.constData(), y.constData(), size_t(x.size())) == 0;
}

std::optional<QByteArray> strictBase64(const QJsonValue& v)
{
    if (!v.isString())
        return std::nullopt;
    const QByteArray text = v.toString().toLatin1();
    // Qt also decodes text without its padding, so the length is checked here: "YWI=" gives "ab"
    // but "YWI" is refused. An empty string passes and gives empty bytes, not nullopt.
    if (text.size() % 4 != 0)
        return std::nullopt;
    const auto decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

QString htmlEscaped(const QString& text)
{
    return text.toHtmlEscaped();
}

} // namespace HostedServerDetail

using namespace HostedServerDetail;

bool HostedServer::State::admitsPeer(const sockaddr_in& peer, int port) const
{
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    const PeerCredentials::Connection connection{QString::fromLatin1(address), ntohs(peer.sin_port),
                                                 LocalServiceEndpoint::loopbackAddress, port};
    // An owner that cannot be determined is refused just like another user.
    const auto owner = options.peerOwner(connection);
    if (owner && *owner == options.uid)
        return true;
    // Noted at most every few seconds: a flood must not cost a line per connection.
    const qint64 refused = ++refusedPeers;
    const qint64 now = SteadyClock::now().time_since_epoch().count();
    qint64 last = lastRefusalNote.load();
    // When several threads find the five seconds over, only one wins the exchange and writes the
    // line. The count goes up on each refusal, so the line also covers the silent ones.
    if (now - last >= std::chrono::nanoseconds(std::chrono::seconds(5)).count() &&
        lastRefusalNote.compare_exchange_strong(last, now))
        qCWarning(lcServer) << "refused connections of another user:" << refused
                            << "so far, the latest from port" << ntohs(peer.sin_port);
    return false;
}

bool HostedServer::State::admitted(const Request& req, Response& res, int port)
{
    // The match is exact, port included, so "localhost" or a domain that resolves to the loopback
    // address gets 421. On false the reply is already filled in and the caller must just return.
    if (req.headerValue("Host") == "127.0.0.1:" + std::to_string(port))
        return true;
    refuse(res, 421, "misdirected_request");
    return false;
}

void HostedServer::State::announce()
{
    if (options.endpointFile.isEmpty())
        return;
    PrivateFiles::writeAtomically(options.endpointFile, endpointOf().toJson());
    // Set only after the write, so if that throws, stop leaves the file alone.
    announced = true;
}

LocalServiceEndpoint HostedServer::State::endpointOf() const
{
    LocalServiceEndpoint e;
    e.port = quint16(apiPort);
    e.pagePort = quint16(pagePort);
    e.certificatePem = certificate.certificatePem;
    e.certificateSha256 = certificateSha256;
    e.processId = qint64(::getpid());
    return e;
}

HostedServer::HostedServer(Options options)
    : m_state(std::make_unique<State>())
{
    m_state->options = std::move(options);
}

HostedServer::~HostedServer()
{
    stop();
}

void HostedServer::start()
{
    State& s = *m_state;
    s.store = std::make_unique<ServiceStore>(s.options.dataFolder);
    s.store->openLibrary();
    s.certificate = ServiceCertificate::loadOrCreate(s.options.dataFolder);
    s.certificateSha256 = LocalServiceEndpoint::certificateDigest(s.certificate.certificatePem);
    s.loadEngine();

    State* state = &s;
    for (const bool isApi : {true, false}) {
        LocalHttpServer::Options http;
        http.headerDeadline = s.options.headerDeadline;
        if (isApi) {
            http.certificatePem = s.certificate.certificatePem;
            http.keyPem = s.certificate.keyPem;
            http.bodyLimit = [](const std::string& path) {
                static const std::string prefix = "/api/";
                // rfind from position 0 tests only the start of the path. "/api/review" is cut to
                // "review" and gets 3 MiB.
                return path.rfind(prefix, 0) == 0
                           ? size_t(bodyLimit(QString::fromStdString(path.substr(prefix.size()))))
                           : largestBody;
            };
            // Statuses the server answers itself get the service's JSON error form.
            http.errorBody = [](Response& res) {
                // A status not listed here, such as 400, is reported as "invalid_request".
                const char* code = res.status == 404   ? "not_found"
                                   : res.status == 413 ? "payload_too_large"
                                   : res.status == 500 ? "storage_failed"
                                                       : "invalid_request";
                refuse(res, res.status, code);
            };
        }
        http.admit = [state](const sockaddr_in& peer, quint16 port) {
            return state->admitsPeer(peer, port);
        };
        (isApi ? s.api : s.page) = std::make_unique<LocalHttpServer>(std::move(http));
    }
    // Wraps a handler with the host check and, for pages, the turn. The host is checked first, so
    // a misdirected request never waits for a turn; the turn is held until the handler returns.
    const auto route = [state](bool isApi, LocalHttpServer::Handler handler) {
        return [state, isApi, handler = std::move(handler)](const Request& req, Response& res) {
            if (!State::admitted(req, res, req.localPort))
                return;
            // Any web page can make the browser load ours in a loop: the pages take turns, so
            // at most one of them at a time waits for the lock the user's own calls need.
            std::unique_lock<std::mutex> turn;
            if (!isApi)
                turn = std::unique_lock(state->pageTurn);
#if ONDREL_SERVICE_TEST_HOOKS
            if (!isApi && state->options.pageInTurnForTests)
                return state->options.pageInTurnForTests([&] { handler(req, res); });
#endif
            handler(req, res);
        };
    };
    s.api->post(R"(/api/(auth|account|dictate|notes|review))",
                route(true, [state](const Request& req, Response& res) {
                    // The first capture group is the endpoint name: "/api/notes" passes "notes".
                    state->handleApi(QString::fromStdString(req.matches[1]), req, res);
                }));
    s.page->get("/signin",
                route(false, [state](const auto& req, auto& res) { state->showSignIn(req, res); }));
    s.page->post("/signin", route(false, [state](const auto& req, auto& res) {
                     state->decideSignIn(req, res);
                 }));
    s.page->get("/settings", route(false, [state](const auto& req, auto& res) {
                    state->showSettings(req, res);
                }));
    s.page->post("/settings", route(false, [state](const auto& req, auto& res) {
                     state->saveSettings(req, res);
                 }));
    s.page->get(R"(/(support|app/|review))", route(false, [state](const auto& req, auto& res) {
                    state->showLibrary(req.path, res);
                }));

    const auto last = s.store->lastPort();
    // The last port is tried first; if there is none or it cannot be bound, port 0 lets the system
    // choose a free one.
    if (!(last && s.api->start(*last)) && !s.api->start(0))
        throw std::runtime_error("no free port on the loopback address");
    s.apiPort = s.api->port();
    if (!s.page->start(0))
        throw std::runtime_error("no free port on the loopback address");
    s.pagePort = s.page->port();
    {
        // Calls may arrive already.
        std::lock_guard lock(s.mutex);
        // Only the API port is remembered; the page server gets a new port on each start.
        s.store->setLastPort(quint16(s.apiPort));
    }
    // Comes last so that whoever reads the file finds both servers bound and both ports known.
    s.announce();
    qCInfo(lcServer) << "serving on port" << s.apiPort.load() << "and the sign-in page on"
                     << s.pagePort.load();
}

void HostedServer::stop()
{
    State& s = *m_state;
    if (s.announced) {
        // Only our own announcement: a later service may have replaced it.
        const auto current = LocalServiceEndpoint::read(s.options.endpointFile);
        // Port and process id must both match, as either one alone can be reused by a later
        // service.
        if (current && current->port == s.apiPort && current->processId == ::getpid())
            PathBytes::remove(s.options.endpointFile);
        s.announced = false;
    }
    // The servers are still null if start never ran or threw early, and the destructor comes
    // through here in that case too.
    if (s.api)
        s.api->stop();
    if (s.page)
        s.page->stop();
}

LocalServiceEndpoint HostedServer::endpoint() const
{
    return m_state->endpointOf();
}
