#pragma once

#include <QByteArray>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct sockaddr_in;

// One HTTP (or HTTPS) server on a loopback port for the local service. It guards what arrives
// before any handler runs: a connection is admitted or dropped at accept, before a byte of it is
// read; the header of a request may hold at most `headerBytes` and must arrive within
// `headerDeadline` of the connection (or of the previous request's end); a body over the path's
// limit is answered 413 as soon as its length is announced. Connections are accepted by a few
// threads of its own, each on a listening socket of the port's group, so a flood of connections
// to be dropped is turned away in parallel. Each connection served has a thread of its own, so a
// slow handler holds up nobody else.
class LocalHttpServer
{
public:
    struct Request
    {
        std::string method;
        std::string path;
        // The port the request arrived on.
        quint16 localPort = 0;
        // The route pattern's whole match over `path`, then its groups.
        std::vector<std::string> matches;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::pair<std::string, std::string>> params; // query, then form fields

        // The first header or parameter of that name (header names in any case); empty if none.
        std::string headerValue(const std::string& name) const;
        std::string paramValue(const std::string& name) const;
    };

    struct Response
    {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string contentType;

        void setHeader(const std::string& name, const std::string& value);
        void setContent(const char* data, size_t size, const std::string& type);
    };

    using Handler = std::function<void(const Request&, Response&)>;

    struct Options
    {
        // The certificate and key for HTTPS, in PEM; empty: plain HTTP.
        QByteArray certificatePem;
        QByteArray keyPem;
        // Decides at accept whether a connection from `peer` to `localPort` is served; one that is
        // not is reset, so that a peer holding it on its side keeps no port of the computer.
        std::function<bool(const sockaddr_in& peer, quint16 localPort)> admit;
        // The largest body each path takes.
        std::function<size_t(const std::string& path)> bodyLimit = [](const std::string&) {
            return size_t(64 * 1024);
        };
        // Writes the body of a status the server answers itself (404, 413) into the response.
        std::function<void(Response&)> errorBody;
        size_t headerBytes = 64 * 1024;
        std::chrono::milliseconds headerDeadline{5000};
        unsigned idleSeconds = 30;
        unsigned connectionLimit = 256;
    };

    explicit LocalHttpServer(Options options);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    // Routes take a full match of the path.
    void get(const std::string& pattern, Handler handler);
    void post(const std::string& pattern, Handler handler);

    // Listens on 127.0.0.1:`port` (0: any free port) and serves from then on; false when the
    // port is taken, also by another server of this user. `port()` is the port bound.
    bool start(quint16 port);
    void stop();
    quint16 port() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};
