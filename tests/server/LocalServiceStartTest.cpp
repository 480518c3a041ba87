#include "LocalServiceFixture.h"

#include "platform/PrivateFiles.h"
#include "platform/Sha256.h"
#include "server/ServiceCertificate.h"
#include "server/ServiceStore.h"

#include <QFile>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

constexpr uid_t nobody = 65534;

void giveTo(const QString& path, uid_t uid)
{
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), uid, uid), 0) << path.toStdString();
}

} // namespace

// The service trusts its folder's key, certificate and library as this user's: a folder or file
// of another user, or a link, is refused, never used.
TEST(ServiceFolder, AFolderOrFileNotTheUsersOwnIsNeverUsed)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const ServiceCertificate planted = ServiceCertificate::create();
    const auto plant = [&](const QString& folder) {
        PrivateFiles::writeAtomically(folder + "/service-key.pem", planted.keyPem);
        PrivateFiles::writeAtomically(folder + "/service-cert.pem", planted.certificatePem);
    };
    enum class Outcome
    {
        refused,
        freshCertificate,
    };
    const struct
    {
        const char* name;
        std::function<void(const QString& service, const QString& elsewhere)> prepare;
        Outcome outcome;
    } cases[] = {
        {"the folder is another user's",
         [&](const QString& service, const QString&) {
             plant(service);
             giveTo(service, nobody);
         },
         Outcome::refused},
        {"the folder above is another user's",
         [&](const QString& service, const QString&) {
             plant(service);
             giveTo(QFileInfo(service).path(), nobody);
         },
         Outcome::refused},
        {"the folder is a link",
         [&](const QString& service, const QString& elsewhere) {
             plant(elsewhere);
             QDir(service).removeRecursively();
             QFile::link(elsewhere, service);
         },
         Outcome::refused},
        {"key and certificate are another user's",
         [&](const QString& service, const QString&) {
             plant(service);
             giveTo(service + "/service-key.pem", nobody);
             giveTo(service + "/service-cert.pem", nobody);
         },
         Outcome::freshCertificate},
        {"key and certificate are links",
         [&](const QString& service, const QString& elsewhere) {
             plant(elsewhere);
             for (const char* name : {"/service-key.pem", "/service-cert.pem"})
                 QFile::link(elsewhere + name, service + name);
         },
         Outcome::freshCertificate},
        {"others may change key and certificate",
         [&](const QString& service, const QString&) {
             plant(service);
             for (const char* name : {"/service-key.pem", "/service-cert.pem"})
                 QFile::setPermissions(service + name,
                                       QFile::ReadOwner | QFile::WriteOwner | QFile::WriteGroup);
         },
         Outcome::freshCertificate},
    };
    for (const auto& c : cases) {
        QTemporaryDir home;
        const QString service = home.filePath("data/Kelvane/service");
        const QString elsewhere = home.filePath("elsewhere");
        PrivateFiles::ensureFolder(service);
        PrivateFiles::ensureFolder(elsewhere);
        c.prepare(service, elsewhere);
        HostedServer::Options options;
        options.dataFolder = service;
        options.endpointFile = home.filePath("ondrel-service.json");
        options.uid = ::getuid();
        HostedServer server(options);
        if (c.outcome == Outcome::refused) {
            EXPECT_THROW(server.start(), FileError) << c.name;
            EXPECT_FALSE(QFile::exists(options.endpointFile)) << c.name;
            continue;
        }
        ASSERT_NO_THROW(server.start()) << c.name;
        EXPECT_NE(server.endpoint().certificatePem, planted.certificatePem) << c.name;
        EXPECT_FALSE(QFileInfo(service + "/service-key.pem").isSymLink()) << c.name;
    }

    // A library file that is a link or another user's does not read.
    for (const bool link : {true, false}) {
        QTemporaryDir home;
        const QString library = home.filePath(ServiceStore::databaseFileName);
        if (link) {
            QFile(home.filePath("elsewhere")).open(QIODevice::WriteOnly);
            QFile::link(home.filePath("elsewhere"), library);
        } else {
            PrivateFiles::writeNew(library, {});
            giveTo(library, nobody);
        }
        EXPECT_THROW(ServiceStore(home.path()).accountId(), FileError) << link;
    }
}

// An announced service that answers with its certificate is trusted only while its process runs
// the service's executable, as the client's fast path checks: otherwise the service is started.
TEST(LocalServiceStart, AnAnnouncedServiceOfAnotherProgramIsNotTrusted)
{
    QTemporaryDir home;
    LocalService::Options options = serviceIn(home);
    PrivateFiles::ensureFolder(QFileInfo(options.endpointFile).path());
    // This test's own process answers in its name.
    HostedServer::Options impostor;
    impostor.dataFolder = home.filePath("impostor");
    impostor.endpointFile = options.endpointFile;
    impostor.uid = ::getuid();
    HostedServer server(impostor);
    server.start();
    ASSERT_TRUE(LocalService::answers(server.endpoint()));

    const auto started = LocalService::ensureRunningNow(options);
    ASSERT_TRUE(started);
    ASSERT_NE(started->processId, ::getpid());
    ::kill(pid_t(started->processId), SIGTERM);
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
}

namespace {

// The real executable, started under a limit on the size of the files it writes.
class FileSizeLimitTest : public LocalServiceTest
{
protected:
    static constexpr rlim_t limit = 1024 * 1024;

    void SetUp() override
    {
        const LocalService::Options options = serviceIn(folder);
        announcement = options.endpointFile;
        rlimit before{};
        ::getrlimit(RLIMIT_FSIZE, &before);
        const rlimit limited{limit, before.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limited);
        const auto started = LocalService::ensureRunningNow(options);
        ::setrlimit(RLIMIT_FSIZE, &before);
        ASSERT_TRUE(started);
        pid = pid_t(started->processId);
        client = makeClient();
    }
    void TearDown() override
    {
        if (pid > 0)
            ::kill(pid, SIGTERM);
        qunsetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_DATA_HOME");
    }

    pid_t pid = -1;
};

} // namespace

// A write past the limit fails the call as a full disk would; the service lives on.
TEST_F(FileSizeLimitTest, AWritePastTheLimitFailsTheCallNotTheService)
{
    signIn();
    const QByteArray piece(limit + limit / 2, 'p');
    const HttpResponse r =
        post("review",
             QJsonDocument(QJsonObject{{"action", "chunk"},
                                       {"hash", QString::fromLatin1(Sha256::hash(piece).toHex())},
                                       {"data", QString::fromLatin1(piece.toBase64())}})
                 .toJson(QJsonDocument::Compact),
             {{"Content-Type", "application/json"}, {"Authorization", authorization()}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json(r).value("error"), "storage_failed");
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_NO_THROW(TaskRunner::run(client->me()));
}
