#include "LocalServiceFixture.h"

#include "platform/PrivateFiles.h"
#include "server/ServiceCertificate.h"

#include <QFile>

#include <csignal>
#include <sys/stat.h>

TEST_F(LocalServiceTest, TheClientTrustsOnlyTheAnnouncedCertificate)
{
    auto endpoint = *LocalServiceEndpoint::read(endpointFile());
    EXPECT_EQ(QFileInfo(endpointFile()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    struct stat key
    {};
    ASSERT_EQ(::stat(QFile::encodeName(QDir(dataFolder()).filePath("service-key.pem")), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);

    // Another certificate, rightly pinned in the file: the service's own does not match it.
    endpoint.certificatePem = ServiceCertificate::create().certificatePem;
    endpoint.certificateSha256 = LocalServiceEndpoint::certificateDigest(endpoint.certificatePem);
    const QString other = folder.filePath("other.json");
    PrivateFiles::writeAtomically(other, endpoint.toJson());
    HostedClient pinned(
        nullptr, [other] { return LocalServiceEndpoint::read(other); },
        [] { return HostedBearer::withToken("kvs_" + QString(43, 'x')); });
    EXPECT_EQ(hostedError(pinned.me()), HostedError::offline());
    EXPECT_EQ(hostedError(client->me()), HostedError::signInRequired());
}

TEST(LocalServiceEndpoint, AnAnnouncementIsReadOnlyWhenItHoldsTogether)
{
    LocalServiceEndpoint e;
    e.port = 4000;
    e.pagePort = 4001;
    e.certificatePem = ServiceCertificate::create().certificatePem;
    e.certificateSha256 = LocalServiceEndpoint::certificateDigest(e.certificatePem);
    ASSERT_TRUE(LocalServiceEndpoint::fromJson(e.toJson()));
    EXPECT_EQ(LocalServiceEndpoint::fromJson(e.toJson())->baseURL(),
              QUrl("https://127.0.0.1:4000/api/"));

    auto wrongPin = e;
    wrongPin.certificateSha256 = QByteArray(64, '0');
    auto noPort = e;
    noPort.port = 0;
    EXPECT_FALSE(LocalServiceEndpoint::fromJson(wrongPin.toJson()));
    EXPECT_FALSE(LocalServiceEndpoint::fromJson(noPort.toJson()));
    EXPECT_FALSE(LocalServiceEndpoint::fromJson("{}"));

    QTemporaryDir dir;
    const QString file = dir.filePath("e.json");
    PrivateFiles::writeAtomically(file, e.toJson());
    EXPECT_TRUE(LocalServiceEndpoint::read(file));
    // Readable by others: someone could have put it there.
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    EXPECT_FALSE(LocalServiceEndpoint::read(file));
}

TEST(LocalServiceEndpoint, OnlyItsOwnPageMayBePlainHttp)
{
    LocalServiceEndpoint e;
    e.port = 4000;
    e.pagePort = 4001;
    const std::pair<const char*, bool> pages[] = {
        {"http://127.0.0.1:4001/signin?poll=a", true},
        {"http://127.0.0.1:4000/signin", false},
        {"http://127.0.0.1/signin", false},
        {"http://localhost:4001/signin", false},
        {"http://127.0.0.2:4001/signin", false},
        {"http://me@127.0.0.1:4001/signin", false},
        {"https://127.0.0.1:4001/signin", false},
    };
    for (const auto& [page, allowed] : pages)
        EXPECT_EQ(e.isSignInPage(QUrl(page)), allowed) << page;
    EXPECT_EQ(e.pageURL("/support"), QUrl("http://127.0.0.1:4001/support"));
}

// The program starts the real executable when nothing answers, and finds the running one after.
TEST(LocalServiceStart, StartsTheServiceOnceAndFindsItAfterwards)
{
    QTemporaryDir home;
    const QString runtime = home.filePath("run");
    LocalService::Options options = serviceIn(home);
    // A stale announcement of a service that is gone.
    PrivateFiles::ensureFolder(runtime + "/Kelvane");
    PrivateFiles::writeAtomically(options.endpointFile, "{\"port\": 1}");

    const auto started = LocalService::ensureRunningNow(options);
    ASSERT_TRUE(started);
    EXPECT_TRUE(LocalService::answers(*started));
    const auto again = LocalService::ensureRunningNow(options);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->processId, started->processId);

    ::kill(pid_t(started->processId), SIGTERM);
    // It takes its announcement away as it stops.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (QFile::exists(options.endpointFile) && std::chrono::steady_clock::now() < deadline)
        QThread::msleep(20);
    EXPECT_FALSE(QFile::exists(options.endpointFile));
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
}

TEST(LocalServiceStart, TheTestHookStillTakesPrecedenceOverTheLocalService)
{
    const auto credentials = [] { return HostedBearer::none(); };
    const auto source = [] { return std::optional<LocalServiceEndpoint>(); };
    ASSERT_TRUE(HostedClient::buildUsesLocalService());
    qunsetenv("ONDREL_SERVICE_BASE_URL");
    EXPECT_TRUE(HostedClient::forBuild(credentials, source)->usesLocalService());
    qputenv("ONDREL_SERVICE_BASE_URL", "https://127.0.0.1:9/api/");
    EXPECT_FALSE(HostedClient::forBuild(credentials, source)->usesLocalService());
    qunsetenv("ONDREL_SERVICE_BASE_URL");
}

// A client whose service went away starts it again by itself before its next call.
TEST(LocalServiceStart, AClientStartsItsServiceAgainWhenItIsGone)
{
    QTemporaryDir home;
    LocalService::Options options = serviceIn(home);
    LocalService service(options);
    HostedClient client(nullptr, service.endpointSource(),
                        [] { return HostedBearer::withToken("kvs_" + QString(43, 'x')); });

    // Nothing runs yet: the first call starts it.
    EXPECT_EQ(TaskRunner::errorOf<HostedError>(client.me()), HostedError::sessionExpired());
    const auto first = service.endpoint();
    ASSERT_TRUE(first);
    ::kill(pid_t(first->processId), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::kill(pid_t(first->processId), 0) == 0 && std::chrono::steady_clock::now() < deadline)
        QThread::msleep(20);
    EXPECT_EQ(TaskRunner::errorOf<HostedError>(client.me()), HostedError::sessionExpired());
    const auto second = service.endpoint();
    ASSERT_TRUE(second);
    EXPECT_NE(second->processId, first->processId);
    ::kill(pid_t(second->processId), SIGTERM);
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
}

// An announcement left by a service that is gone, whose pid now belongs to another program of
// this user (here the test itself): the client does not trust it, and starts the service.
TEST(LocalServiceStart, AStalePidOfAnotherProgramIsNotTrusted)
{
    QTemporaryDir home;
    LocalService::Options options = serviceIn(home);
    LocalServiceEndpoint stale;
    stale.port = 1;
    stale.pagePort = 2;
    stale.certificatePem = ServiceCertificate::create().certificatePem;
    stale.certificateSha256 = LocalServiceEndpoint::certificateDigest(stale.certificatePem);
    stale.processId = ::getpid();
    PrivateFiles::ensureFolder(QFileInfo(options.endpointFile).path());
    PrivateFiles::writeAtomically(options.endpointFile, stale.toJson());

    LocalService service(options);
    HostedClient client(nullptr, service.endpointSource(),
                        [] { return HostedBearer::withToken("kvs_" + QString(43, 'x')); });
    EXPECT_EQ(TaskRunner::errorOf<HostedError>(client.me()), HostedError::sessionExpired());
    const auto started = service.endpoint();
    ASSERT_TRUE(started);
    EXPECT_NE(started->processId, ::getpid());

    // Its pages are on the page port of the service that answers.
    const auto page = TaskRunner::run(service.sitePage("/app/"));
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, QUrl(QStringLiteral("http://127.0.0.1:%1/app/").arg(started->pagePort)));
    httplib::Client browser("127.0.0.1", page->port());
    const auto res = browser.Get("/app/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("Sign in from Ondrel first."), std::string::npos);

    ::kill(pid_t(started->processId), SIGTERM);
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
}
