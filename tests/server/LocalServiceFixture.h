#pragma once

#include "server/HostedServer.h"
#include "service/DesktopSignIn.h"
#include "service/HostedClient.h"
#include "service/LocalService.h"
#include "support/TaskRunner.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/resource.h>
#include <unistd.h>

inline void PrintTo(const HostedError& error, std::ostream* out)
{
    *out << error.what();
}

// The environment of a process run as another account, with its folders in `home`.
inline QProcessEnvironment environmentIn(const QString& home)
{
    QProcessEnvironment env;
    env.insert("HOME", home);
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_STATE_HOME", home + "/state");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("PATH", "/usr/bin:/bin");
    return env;
}

// The built service, with its runtime, data and state folders in `home` (the runtime folder 0700).
inline LocalService::Options serviceIn(const QTemporaryDir& home)
{
    const QString runtime = home.filePath("run");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    qputenv("XDG_STATE_HOME", home.filePath("state").toUtf8());
    LocalService::Options options = LocalService::standard(runtime + "/Kelvane");
    options.executable = TestEnvironment::buildPath(QStringLiteral("ondrel-service"));
    return options;
}

// A copy of the service in `elsewhere`, started over the folders of `options`.
inline std::optional<LocalServiceEndpoint> startCopy(const LocalService::Options& options,
                                                     const QTemporaryDir& elsewhere)
{
    LocalService::Options copy = options;
    copy.executable = elsewhere.filePath(LocalService::executableName);
    if (!QFile::copy(options.executable, copy.executable))
        return std::nullopt;
    return LocalService::ensureRunningNow(copy);
}

// The local service in a temporary folder, with the program's real client reading its
// announcement; `signIn()` goes through the approval page as a browser would.
class LocalServiceTest : public ::testing::Test
{
protected:
    void SetUp() override { startServer(); }

    void startServer(std::function<void(HostedServer::Options&)> adjust = {})
    {
        HostedServer::Options options;
        options.dataFolder = dataFolder();
        options.endpointFile = endpointFile();
        options.uid = ::getuid();
        if (adjust)
            adjust(options);
        server = std::make_unique<HostedServer>(options);
        server->start();
    }

    QString dataFolder() const { return folder.filePath("data/Kelvane/service"); }
    // Where the service announces itself: the fixture's own file, or the runtime folder's when the
    // real executable runs (`announcement`).
    QString endpointFile() const
    {
        return announcement.isEmpty() ? folder.filePath("ondrel-service.json") : announcement;
    }

    std::unique_ptr<HostedClient> makeClient()
    {
        const QString file = endpointFile();
        return std::make_unique<HostedClient>(
            nullptr, [file] { return LocalServiceEndpoint::read(file); },
            [this] { return bearer; });
    }

    template <class T> std::optional<HostedError> hostedError(QCoro::Task<T>&& task)
    {
        return TaskRunner::errorOf<HostedError>(std::move(task));
    }

    // The page a browser shows for `page`: status and body.
    std::pair<int, QString> fetchPage(const QUrl& page)
    {
        httplib::Client browser(page.host().toStdString(), page.port());
        const auto res = browser.Get((page.path() + "?" + page.query()).toStdString());
        return res ? std::pair(res->status, QString::fromStdString(res->body))
                   : std::pair(0, QString());
    }

    static QString formToken(const QString& html)
    {
        static const QRegularExpression field(QStringLiteral("name=\"token\" value=\"([^\"]+)\""));
        return field.match(html).captured(1);
    }

    // Submits the page's form with `decision`; the status of the answer.
    int submitPage(const QUrl& page, const QString& decision, QString token = {},
                   const std::string& origin = {})
    {
        if (token.isEmpty())
            token = formToken(fetchPage(page).second);
        lastFormToken = token;
        httplib::Client browser(page.host().toStdString(), page.port());
        httplib::Headers headers;
        if (!origin.empty())
            headers.emplace("Origin", origin);
        const httplib::Params form{{"poll", QUrlQuery(page).queryItemValue("poll").toStdString()},
                                   {"token", token.toStdString()},
                                   {"decision", decision.toStdString()}};
        const auto res = browser.Post("/signin", headers, form);
        return res ? res->status : 0;
    }

    struct Started
    {
        QString verifier;
        DesktopSignInStart start;
    };
    Started startSignIn(const QString& device = QStringLiteral("desk"))
    {
        Started s;
        s.verifier = *DesktopSignIn::randomVerifier();
        s.start =
            TaskRunner::run(client->desktopStart(DesktopSignIn::challenge(s.verifier), device));
        return s;
    }

    // A whole sign-in, approved on the page; the bearer is the new session afterwards.
    AccountView signIn()
    {
        const Started s = startSignIn();
        EXPECT_EQ(submitPage(s.start.authURL, QStringLiteral("approve")), 200);
        const DesktopClaim claim =
            TaskRunner::run(client->desktopClaim(s.start.pollId, s.verifier));
        EXPECT_EQ(claim.kind, DesktopClaim::Kind::signedIn);
        bearer = HostedBearer::withToken(claim.session);
        return claim.account.value_or(AccountView{});
    }

    // One request as the client would send it, with whatever body and headers the case needs.
    HttpResponse post(const QString& path, const QByteArray& body,
                      QList<QPair<QByteArray, QByteArray>> headers = {
                          {"Content-Type", "application/json"}})
    {
        const auto endpoint = LocalServiceEndpoint::read(endpointFile());
        HttpTransport transport({});
        HttpRequest request;
        request.url = QUrl(endpoint->baseURL().toString() + path);
        request.body = body;
        request.headers = headers;
        request.trustedCertificate = endpoint->certificatePem;
        return transport.post(request);
    }
    QByteArray authorization() const { return "Bearer " + bearer.token.toUtf8(); }
    static QJsonObject json(const HttpResponse& r)
    {
        return QJsonDocument::fromJson(r.body).object();
    }

    QTemporaryDir folder;
    QString announcement;
    std::unique_ptr<HostedServer> server;
    HostedBearer bearer = HostedBearer::none();
    std::unique_ptr<HostedClient> client = makeClient();
    QString lastFormToken;
};

// The real executable, in this fixture's folder.
class SpawnedServiceTest : public LocalServiceTest
{
protected:
    void SetUp() override {}
    void TearDown() override
    {
        if (pid > 0)
            ::kill(pid, SIGTERM);
        qunsetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_STATE_HOME");
    }

    // Starts it, under `fileSizeLimit` when one is given, from `executable` when one is given.
    void spawn(std::optional<rlim_t> fileSizeLimit = std::nullopt, const QString& executable = {})
    {
        LocalService::Options options = serviceIn(folder);
        if (!executable.isEmpty())
            options.executable = executable;
        announcement = options.endpointFile;
        rlimit before{};
        ::getrlimit(RLIMIT_FSIZE, &before);
        const rlimit limited{fileSizeLimit.value_or(before.rlim_cur), before.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limited);
        const auto started = LocalService::ensureRunningNow(options);
        ::setrlimit(RLIMIT_FSIZE, &before);
        ASSERT_TRUE(started);
        pid = pid_t(started->processId);
        client = makeClient();
    }

    // A line of the service's /proc status, in KiB.
    qint64 statusKiB(const char* field) const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith(field))
                return line.mid(qsizetype(std::strlen(field)))
                    .trimmed()
                    .split(' ')
                    .first()
                    .toLongLong();
        }
        return 0;
    }

    pid_t pid = -1;
};
