#include "server/LocalHttpServer.h"
#include "platform/LogFile.h"

#include <QLoggingCategory>
#include <QRegularExpression>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <strings.h>
#include <thread>
#include <unordered_map>

Q_DECLARE_LOGGING_CATEGORY(lcServer)

namespace {

using SteadyClock = std::chrono::steady_clock;

bool sameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string valueOf(const std::vector<std::pair<std::string, std::string>>& list,
                    const std::string& name, bool anyCase)
{
    for (const auto& [key, value] : list) {
        if (anyCase ? sameName(key, name) : key == name)
            return value;
    }
    return {};
}

// application/x-www-form-urlencoded: "+" is a space, then percent escapes.
std::vector<std::pair<std::string, std::string>> formFields(const std::string& body)
{
    std::vector<std::pair<std::string, std::string>> fields;
    const auto decode = [](std::string text) {
        std::replace(text.begin(), text.end(), '+', ' ');
        const QByteArray bytes = QByteArray::fromPercentEncoding(QByteArray::fromStdString(text));
        return bytes.toStdString();
    };
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string field = body.substr(start, end - start);
        if (!field.empty()) {
            const size_t eq = field.find('=');
            fields.emplace_back(decode(field.substr(0, eq)), eq == std::string::npos
                                                                 ? std::string()
                                                                 : decode(field.substr(eq + 1)));
        }
        start = end + 1;
    }
    return fields;
}

// After a call that moved this much, the freed memory goes back to the system: otherwise the
// allocator keeps a large read's peak for as long as the service runs.
constexpr size_t largeCallBytes = 1024 * 1024;

void releaseAfter(size_t bytes)
{
    if (bytes >= largeCallBytes)
        ::malloc_trim(0);
}

} // namespace

std::string LocalHttpServer::Request::headerValue(const std::string& name) const
{
    return valueOf(headers, name, true);
}

std::string LocalHttpServer::Request::paramValue(const std::string& name) const
{
    return valueOf(params, name, false);
}

void LocalHttpServer::Response::setHeader(const std::string& name, const std::string& value)
{
    for (auto& header : headers) {
        if (sameName(header.first, name)) {
            header.second = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

void LocalHttpServer::Response::setContent(const char* data, size_t size, const std::string& type)
{
    body.assign(data, size);
    contentType = type;
}

struct LocalHttpServer::State
{
    struct Route
    {
        std::string method;
        QRegularExpression pattern;
        Handler handler;
    };

    // One request while its header and body arrive.
    struct Exchange
    {
        Request request;
        size_t limit = 0;
        bool tooLarge = false;
    };

    // A connection whose header is due: `socket` is our own duplicate of its descriptor, so a
    // late shutdown can never reach a descriptor number reused by another connection.
    struct Watch
    {
        int socket = -1;
        SteadyClock::time_point due;
        bool waiting = true; // for a header
    };

    Options options;
    std::vector<Route> routes;
    MHD_Daemon* daemon = nullptr;
    quint16 port = 0;
    QByteArray certificate;
    QByteArray key;

    std::mutex watchMutex;
    std::condition_variable watchWake;
    std::unordered_map<MHD_Connection*, Watch> watches;
    bool stopping = false;
    std::thread watchdog;

    // Connections are accepted here, by a thread per listening socket (all on the one port, each
    // with its own queue), and only those admitted reach the HTTP layer: a flood of other
    // connections is turned away as fast as it arrives, and seldom fills every queue.
    std::vector<int> listeners;
    std::atomic<bool> closing = false;
    std::vector<std::thread> acceptors;
    std::mutex addMutex;

    void acceptConnections(int listener, quint16 localPort)
    {
        for (;;) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd =
                ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (fd < 0) {
                if (closing)
                    return;
                // Out of descriptors or memory: a moment for connections to end.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (peer.sin_family != AF_INET || length < socklen_t(sizeof peer) ||
                (options.admit && !options.admit(peer, localPort))) {
                refuse(fd);
                continue;
            }
            std::lock_guard lock(addMutex);
            // Takes the socket, and closes it when it cannot serve it.
            MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&peer), length);
        }
    }

    // Closed with a reset rather than a close: a peer that keeps its end open after a close
    // would hold its port towards us, and with enough of them no one could call us.
    static void refuse(int fd)
    {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }

    void answer(MHD_Connection* connection, Response& response)
    {
        // The body is handed over, not copied: a large read is held once while it is sent.
        auto* body = new std::string(std::move(response.body));
        MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
            body->size(), body->data(),
            [](void* kept) {
                auto* done = static_cast<std::string*>(kept);
                const size_t bytes = done->size();
                delete done;
                releaseAfter(bytes);
            },
            body);
        if (!r) {
            delete body;
            return;
        }
        for (const auto& [name, value] : response.headers)
            MHD_add_response_header(r, name.c_str(), value.c_str());
        if (!response.contentType.empty())
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
        MHD_queue_response(connection, unsigned(response.status), r);
        MHD_destroy_response(r);
    }

    void answerError(MHD_Connection* connection, int status)
    {
        Response response;
        response.status = status;
        if (options.errorBody)
            options.errorBody(response);
        answer(connection, response);
    }

    static MHD_Result collect(void* list, MHD_ValueKind, const char* key, const char* value)
    {
        static_cast<std::vector<std::pair<std::string, std::string>>*>(list)->emplace_back(
            key ? key : "", value ? value : "");
        return MHD_YES;
    }

    void headerArrived(MHD_Connection* connection)
    {
        std::lock_guard lock(watchMutex);
        if (const auto w = watches.find(connection); w != watches.end())
            w->second.waiting = false;
    }

    MHD_Result handle(MHD_Connection* connection, const char* url, const char* method,
                      const char* uploadData, size_t* uploadSize, void** context)
    {
        auto* exchange = static_cast<Exchange*>(*context);
        if (!exchange) {
            // The header is complete.
            headerArrived(connection);
            exchange = new Exchange;
            *context = exchange;
            exchange->request.method = method;
            exchange->request.path = url;
            exchange->request.localPort = port;
            MHD_get_connection_values(connection, MHD_HEADER_KIND, &State::collect,
                                      &exchange->request.headers);
            MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &State::collect,
                                      &exchange->request.params);
            exchange->limit = options.bodyLimit(exchange->request.path);
            // A length over the limit is answered before a byte of the body is read.
            const std::string length =
                exchange->request.headerValue(MHD_HTTP_HEADER_CONTENT_LENGTH);
            unsigned long long announced = 0;
            if (!length.empty()) {
                const auto [end, error] =
                    std::from_chars(length.data(), length.data() + length.size(), announced);
                if (error != std::errc() || end != length.data() + length.size() ||
                    announced > exchange->limit) {
                    answerError(connection, 413);
                    return MHD_YES;
                }
            }
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            if (exchange->request.body.size() + *uploadSize > exchange->limit)
                exchange->tooLarge = true;
            else
                exchange->request.body.append(uploadData, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        if (exchange->tooLarge) {
            answerError(connection, 413);
            return MHD_YES;
        }
        Request& request = exchange->request;
        if (sameName(request.headerValue(MHD_HTTP_HEADER_CONTENT_TYPE).substr(0, 33),
                     "application/x-www-form-urlencoded")) {
            for (auto& field : formFields(request.body))
                request.params.push_back(std::move(field));
        }
        for (const Route& route : routes) {
            if (route.method != request.method)
                continue;
            const QRegularExpressionMatch match =
                route.pattern.match(QString::fromStdString(request.path));
            if (!match.hasMatch())
                continue;
            request.matches.clear();
            for (int group = 0; group <= match.lastCapturedIndex(); ++group)
                request.matches.push_back(match.captured(group).toStdString());
            Response response;
            try {
                route.handler(request, response);
            } catch (const std::exception& e) {
                LogFile::warn(lcServer(), "a request failed:", e);
                response = Response();
                response.status = 500;
                if (options.errorBody)
                    options.errorBody(response);
            }
            answer(connection, response);
            return MHD_YES;
        }
        answerError(connection, 404);
        return MHD_YES;
    }

    void completed(void** context)
    {
        const auto* exchange = static_cast<Exchange*>(*context);
        const size_t bytes = exchange ? exchange->request.body.size() : 0;
        delete exchange;
        *context = nullptr;
        releaseAfter(bytes);
    }

    void connectionEvent(MHD_Connection* connection, MHD_ConnectionNotificationCode code)
    {
        std::lock_guard lock(watchMutex);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            const int socket = info ? ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0) : -1;
            watches[connection] = Watch{socket, SteadyClock::now() + options.headerDeadline, true};
        } else if (const auto w = watches.find(connection); w != watches.end()) {
            if (w->second.socket >= 0)
                ::close(w->second.socket);
            watches.erase(w);
        }
    }

    // After a request, the next header on the same connection is due within the deadline too.
    void requestEnded(MHD_Connection* connection)
    {
        std::lock_guard lock(watchMutex);
        if (const auto w = watches.find(connection); w != watches.end())
            w->second = Watch{w->second.socket, SteadyClock::now() + options.headerDeadline, true};
    }

    void watch()
    {
        std::unique_lock lock(watchMutex);
        while (!stopping) {
            watchWake.wait_for(lock, std::chrono::milliseconds(100));
            const auto now = SteadyClock::now();
            for (auto& [connection, w] : watches) {
                if (!w.waiting || now < w.due || w.socket < 0)
                    continue;
                // The connection's thread sees the end and closes it.
                ::shutdown(w.socket, SHUT_RDWR);
                w.waiting = false;
            }
        }
    }
};

LocalHttpServer::LocalHttpServer(Options options)
    : m_state(std::make_unique<State>())
{
    m_state->options = std::move(options);
}

LocalHttpServer::~LocalHttpServer()
{
    stop();
}

namespace {

constexpr int acceptingThreads = 4;

// Wakes and ends the accepting threads, then closes the listening socket.
void closeListener(LocalHttpServer::State& s)
{
    s.closing = true;
    for (const int listener : s.listeners)
        ::shutdown(listener, SHUT_RDWR);
    for (std::thread& acceptor : s.acceptors)
        acceptor.join();
    s.acceptors.clear();
    for (const int listener : s.listeners)
        ::close(listener);
    s.listeners.clear();
}

// A socket listening on `address`, the port bound going into `address`; -1 when the port is
// taken. The first socket of a group binds the port alone, so it never joins the group of another
// server of this user that listens there; it then opens the port to the `joining` others.
int listenOn(sockaddr_in& address, bool joining)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    socklen_t length = sizeof address;
    if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (joining && ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (!joining && ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return -1;
    }
    return listener;
}

// Routes match the whole path. (std::regex is avoided: g++ 12 warns inside it when optimising.)
QRegularExpression fullMatch(const std::string& pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromStdString(pattern)));
}
} // namespace

void LocalHttpServer::get(const std::string& pattern, Handler handler)
{
    m_state->routes.push_back({MHD_HTTP_METHOD_GET, fullMatch(pattern), std::move(handler)});
}

void LocalHttpServer::post(const std::string& pattern, Handler handler)
{
    m_state->routes.push_back({MHD_HTTP_METHOD_POST, fullMatch(pattern), std::move(handler)});
}

bool LocalHttpServer::start(quint16 port)
{
    State& s = *m_state;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // The first socket takes the port (a free one for port 0, never one another group holds);
    // the others join it.
    s.closing = false;
    for (int i = 0; i < acceptingThreads; ++i) {
        const int listener = listenOn(address, i > 0);
        if (listener < 0) {
            closeListener(s);
            return false;
        }
        s.listeners.push_back(listener);
    }
    const MHD_AccessHandlerCallback access =
        [](void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
           const char* data, size_t* size, void** context) -> MHD_Result {
        return static_cast<State*>(cls)->handle(connection, url, method, data, size, context);
    };
    using Completed = void (*)(void*, MHD_Connection*, void**, MHD_RequestTerminationCode);
    const Completed completed = [](void* cls, MHD_Connection* connection, void** context,
                                   MHD_RequestTerminationCode) {
        auto* state = static_cast<State*>(cls);
        state->completed(context);
        state->requestEnded(connection);
    };
    using Notify = void (*)(void*, MHD_Connection*, void**, MHD_ConnectionNotificationCode);
    const Notify notify = [](void* cls, MHD_Connection* connection, void**,
                             MHD_ConnectionNotificationCode code) {
        static_cast<State*>(cls)->connectionEvent(connection, code);
    };

    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                     MHD_USE_POLL | MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
    const bool tls = !s.options.certificatePem.isEmpty();
    if (tls)
        flags |= MHD_USE_TLS;
    // Both PEMs as C strings, kept while the daemon lives.
    s.certificate = s.options.certificatePem + '\0';
    s.key = s.options.keyPem + '\0';
    const auto logger = [](void*, const char* format, va_list arguments) {
        char line[512];
        std::vsnprintf(line, sizeof line, format, arguments);
        qCDebug(lcServer) << "http:" << QByteArray(line).trimmed();
    };
    using Logger = void (*)(void*, const char*, va_list);
    const MHD_OptionItem tlsOptions[] = {
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(s.certificate.constData())},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(s.key.constData())},
        {MHD_OPTION_END, 0, nullptr},
    };
    const MHD_OptionItem noOptions[] = {{MHD_OPTION_END, 0, nullptr}};
    s.daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, access, &s, MHD_OPTION_EXTERNAL_LOGGER, Logger(logger), nullptr,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, s.options.headerBytes, MHD_OPTION_CONNECTION_TIMEOUT,
        s.options.idleSeconds, MHD_OPTION_CONNECTION_LIMIT, s.options.connectionLimit,
        MHD_OPTION_NOTIFY_COMPLETED, completed, &s, MHD_OPTION_NOTIFY_CONNECTION, notify, &s,
        MHD_OPTION_ARRAY, tls ? tlsOptions : noOptions, MHD_OPTION_END);
    if (!s.daemon) {
        closeListener(s);
        return false;
    }
    s.port = ntohs(address.sin_port);
    s.stopping = false;
    s.watchdog = std::thread([state = &s] { state->watch(); });
    for (const int listener : s.listeners)
        s.acceptors.emplace_back(
            [state = &s, listener, port = s.port] { state->acceptConnections(listener, port); });
    return true;
}

void LocalHttpServer::stop()
{
    State& s = *m_state;
    closeListener(s);
    if (s.watchdog.joinable()) {
        {
            std::lock_guard lock(s.watchMutex);
            s.stopping = true;
        }
        s.watchWake.notify_all();
        s.watchdog.join();
    }
    if (s.daemon) {
        MHD_stop_daemon(s.daemon);
        s.daemon = nullptr;
    }
}

quint16 LocalHttpServer::port() const
{
    return m_state->port;
}
