#include "EarlierLibrary.h"
#include "LocalServiceFixture.h"

#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/Sha256.h"
#include "server/ServiceCertificate.h"
#include "server/ServiceStore.h"
#include "service/ServiceIdentity.h"
#include "support/FileChecks.h"
#include "support/Wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QScopeGuard>
#include <QUuid>

#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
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
    // Or read by another account through an ACL entry.
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_TRUE(LocalServiceEndpoint::read(file));
    ASSERT_TRUE(FileChecks::shareThroughAcl(file, 65534, 0, 4));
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
    qunsetenv("XDG_STATE_HOME");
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
    qunsetenv("XDG_STATE_HOME");
}

namespace {

// What a call reports when the service's folder is a link, which the service refuses: the
// program starts it, and the start fails with the service's reason.
std::optional<HostedError> refusedStart(const QTemporaryDir& home,
                                        const LocalService::Options& options, const QString& folder)
{
    QDir().mkpath(home.filePath("elsewhere"));
    if (!QDir().mkpath(QFileInfo(folder).path()) ||
        !QFile::link(home.filePath("elsewhere"), folder))
        return std::nullopt;
    LocalService service(options);
    HostedClient client(nullptr, service.endpointSource(),
                        [] { return HostedBearer::withToken("kvs_" + QString(43, 'x')); });
    return TaskRunner::errorOf<HostedError>(client.me());
}

} // namespace

// A service that cannot start says why, and the program shows that reason, one line, where it
// would otherwise only say it could not reach the service.
TEST(LocalServiceStart, AServiceThatCannotStartSaysWhy)
{
    QTemporaryDir home;
    LocalService::Options options = serviceIn(home);
    const QString folder = home.filePath("data/Kelvane/service");
    const auto error = refusedStart(home, options, folder);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HostedError::Kind::offline);
    const QString shown = error->message(HostedContext::dictation);
    EXPECT_TRUE(shown.startsWith("Ondrel’s web service didn’t start: ")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(folder)) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(" Your recording is kept in History.")) << shown.toStdString();
    EXPECT_FALSE(shown.contains('\n'));
    EXPECT_FALSE(LocalService(options).endpoint());
    // Asked to be there (at launch, for a page), it gives the same reason.
    const LocalService::Reached reached = TaskRunner::run(LocalService(options).reach());
    EXPECT_FALSE(reached.endpoint);
    EXPECT_EQ(reached.failure, error->reason());
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_STATE_HOME");
}

// The reason is shown as one line of at most 300 characters: hidden characters (also those
// beyond the BMP) taken out, cut by character so that no pair of UTF-16 units is split, and
// trimmed after the cut. Three paddings put the cut at each place of a two-unit character
// followed by a space.
TEST(LocalServiceStart, AStartReasonIsShownAsOneBoundedLine)
{
    for (int padding = 0; padding < 3; ++padding) {
        QTemporaryDir home;
        LocalService::Options options = serviceIn(home);
        QString data = home.filePath(QString(padding, u'p') + QStringLiteral(u"d\U000E0001"));
        for (int component = 0; component < 4; ++component)
            data += u'/' + QStringLiteral(u"\U0001D400 ").repeated(40);
        qputenv("XDG_DATA_HOME", QFile::encodeName(data));
        const QString folder = data + "/Kelvane/service";
        const auto error = refusedStart(home, options, folder);
        ASSERT_TRUE(error);
        const QString shown = error->message(HostedContext::dictation);
        const QString prefix = "Ondrel’s web service didn’t start: ";
        const QString suffix = " Your recording is kept in History.";
        ASSERT_TRUE(shown.startsWith(prefix) && shown.endsWith(suffix)) << shown.toStdString();
        // The message ends the reason with a full stop of its own.
        const QString reason =
            shown.mid(prefix.size(), shown.size() - prefix.size() - suffix.size()).chopped(1);
        // The first 300 characters of the service's line, less a space the cut left at the end.
        // The service writes a hidden character as an escape, which the program shows as it is.
        QString line = QStringLiteral(u"Could not use the folder “") + folder;
        line.replace(QStringLiteral(u"\U000E0001"), QStringLiteral("\\u{E0001}"));
        const QList<uint> first = line.toUcs4().mid(0, LocalService::maxFailureCharacters);
        QString expected =
            QString::fromUcs4(reinterpret_cast<const char32_t*>(first.data()), first.size());
        if (expected.endsWith(u' '))
            expected.chop(1);
        EXPECT_EQ(reason.toStdString(), expected.toStdString()) << padding;
        EXPECT_TRUE(reason.isValidUtf16()) << padding;
        EXPECT_EQ(reason, reason.trimmed()) << padding;
        EXPECT_FALSE(reason.contains(QStringLiteral(u"\U000E0001"))) << padding;
    }
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_STATE_HOME");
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
    const LocalService::Reached reached = TaskRunner::run(service.reach());
    ASSERT_TRUE(reached.endpoint);
    EXPECT_EQ(reached.failure, QString());
    const std::optional<QUrl> page = reached.endpoint->pageURL("/app/");
    EXPECT_EQ(*page, QUrl(QStringLiteral("http://127.0.0.1:%1/app/").arg(started->pagePort)));
    httplib::Client browser("127.0.0.1", page->port());
    const auto res = browser.Get("/app/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("Sign in from Ondrel first."), std::string::npos);

    ::kill(pid_t(started->processId), SIGTERM);
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_STATE_HOME");
}

// A copy of the service elsewhere, of this user, answering with its own certificate: the
// program trusts only the executable it would start itself; it asks the copy, which holds the
// service's lock, to stop, and starts its own.
TEST(LocalServiceStart, ACopyOfTheServiceElsewhereIsNotTrusted)
{
    QTemporaryDir home;
    QTemporaryDir elsewhere;
    const LocalService::Options options = serviceIn(home);
    const auto impostor = startCopy(options, elsewhere);
    ASSERT_TRUE(impostor);

    LocalService service(options);
    HostedClient client(nullptr, service.endpointSource(),
                        [] { return HostedBearer::withToken("kvs_" + QString(43, 'x')); });
    EXPECT_EQ(TaskRunner::errorOf<HostedError>(client.me()), HostedError::sessionExpired());
    const auto used = service.endpoint();
    ASSERT_TRUE(used);
    EXPECT_NE(used->processId, impostor->processId);
    // (A stopped process may wait for its parent as a zombie, which runs nothing.)
    EXPECT_TRUE(waitUntil([&] {
        return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(impostor->processId))
            .isEmpty();
    }));
    ::kill(pid_t(impostor->processId), SIGTERM);
    if (used->processId != impostor->processId)
        ::kill(pid_t(used->processId), SIGTERM);
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_STATE_HOME");
}

// The signal to another copy goes only where the lock, read again just before it, still names
// that copy: a lock that changed hands since the first reading (another process, a pid taken
// over by a later process, no lock) leaves the process running.
TEST(LocalServiceStart, AnotherCopyIsAskedToStopOnlyWhileItsLockStillNamesIt)
{
    QTemporaryDir home;
    QTemporaryDir elsewhere;
    const LocalService::Options options = serviceIn(home);
    const auto started = startCopy(options, elsewhere);
    ASSERT_TRUE(started);
    const qint64 pid = started->processId;
    const QString lockFile =
        QFileInfo(options.endpointFile).dir().filePath(ServiceIdentity::lockFileName);
    const auto identity = ServiceIdentity::read(lockFile);
    ASSERT_TRUE(identity);
    ASSERT_EQ(identity->processId, pid);
    const auto alive = [pid] { return ::kill(pid_t(pid), 0) == 0; };

    ServiceIdentity another = *ServiceIdentity::ofThisProcess();
    ServiceIdentity laterProcess = *identity;
    laterProcess.startTime += 1;
    const struct
    {
        const char* why;
        std::optional<ServiceIdentity> lock;
    } changed[] = {
        {"another process holds the lock", another},
        {"a later process took the pid", laterProcess},
        {"no lock", std::nullopt},
    };
    for (const auto& c : changed) {
        QFile::remove(lockFile);
        if (c.lock)
            PrivateFiles::writeAtomically(lockFile, c.lock->toJson());
        EXPECT_FALSE(LocalService::askOtherCopyToStop(options, pid)) << c.why;
        EXPECT_TRUE(alive()) << c.why;
    }
    // Still named: asked, and it stops.
    PrivateFiles::writeAtomically(lockFile, identity->toJson());
    EXPECT_TRUE(LocalService::askOtherCopyToStop(options, pid));
    EXPECT_TRUE(waitUntil([&] { return !identity->isRunning(); }));
    ::kill(pid_t(pid), SIGTERM);
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_STATE_HOME");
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
    const QString pair[] = {ServiceCertificate::keyFileName,
                            ServiceCertificate::certificateFileName};
    const auto plant = [&](const QString& folder) {
        PrivateFiles::writeAtomically(QDir(folder).filePath(ServiceCertificate::keyFileName),
                                      planted.keyPem);
        PrivateFiles::writeAtomically(
            QDir(folder).filePath(ServiceCertificate::certificateFileName), planted.certificatePem);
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
        const char* refusal = ""; // how the refusal ends
    } cases[] = {
        {"the folder is another user's",
         [&](const QString& service, const QString&) {
             plant(service);
             giveTo(service, nobody);
         },
         Outcome::refused,
         "it belongs to nobody. Rename it out of the way (mv -T …/service …/service.nobody); as it "
         "belongs to nobody, the administrator may have to remove it."},
        {"the folder above is another user's",
         [&](const QString& service, const QString&) {
             plant(service);
             giveTo(QFileInfo(service).path(), nobody);
         },
         Outcome::refused,
         "another user could change “…”: it belongs to nobody. Rename it out of the way (mv -T … "
         "….nobody); as it belongs to nobody, the administrator may have to remove it."},
        {"others may change the folder above",
         [&](const QString& service, const QString&) {
             plant(service);
             QFile::setPermissions(QFileInfo(service).path(),
                                   QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                       QFile::WriteOther | QFile::ExeOther);
         },
         Outcome::refused,
         "another user could change “…”: everyone may write to it (mode 0703). Take their write "
         "access away (chmod go-w …)."},
        {"the folder is a link",
         [&](const QString& service, const QString& elsewhere) {
             plant(elsewhere);
             QDir(service).removeRecursively();
             QFile::link(elsewhere, service);
         },
         Outcome::refused, "it is a link."},
        {"others may read the key",
         [&](const QString& service, const QString&) {
             plant(service);
             QFile::setPermissions(QDir(service).filePath(ServiceCertificate::keyFileName),
                                   QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                       QFile::ReadOther);
         },
         Outcome::freshCertificate},
        {"key and certificate are another user's",
         [&](const QString& service, const QString&) {
             plant(service);
             for (const QString& name : pair)
                 giveTo(QDir(service).filePath(name), nobody);
         },
         Outcome::freshCertificate},
        {"key and certificate are links",
         [&](const QString& service, const QString& elsewhere) {
             plant(elsewhere);
             for (const QString& name : pair)
                 QFile::link(QDir(elsewhere).filePath(name), QDir(service).filePath(name));
         },
         Outcome::freshCertificate},
        {"others may change key and certificate",
         [&](const QString& service, const QString&) {
             plant(service);
             for (const QString& name : pair) {
                 // A group of others: the user's own private group would be the user's.
                 ASSERT_EQ(::chown(QFile::encodeName(QDir(service).filePath(name)).constData(),
                                   uid_t(-1), nobody),
                           0);
                 QFile::setPermissions(QDir(service).filePath(name),
                                       QFile::ReadOwner | QFile::WriteOwner | QFile::WriteGroup);
             }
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
            try {
                server.start();
                ADD_FAILURE() << c.name;
            } catch (const FileError& e) {
                EXPECT_TRUE(e.message().endsWith(
                    QString::fromUtf8(c.refusal)
                        .replace("…/..", QFileInfo(QFileInfo(service).path()).path())
                        .replace("…", QFileInfo(service).path())))
                    << c.name << ": " << e.what();
            }
            EXPECT_FALSE(QFile::exists(options.endpointFile)) << c.name;
            continue;
        }
        ASSERT_NO_THROW(server.start()) << c.name;
        EXPECT_NE(server.endpoint().certificatePem, planted.certificatePem) << c.name;
        struct stat key = {};
        ASSERT_EQ(
            ::lstat(QFile::encodeName(QDir(service).filePath(ServiceCertificate::keyFileName)),
                    &key),
            0)
            << c.name;
        EXPECT_TRUE(S_ISREG(key.st_mode)) << c.name;
        EXPECT_EQ(key.st_mode & 0777, 0600u) << c.name;
    }

    // A library file that is a link or another user's does not read, and says which.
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
        try {
            ServiceStore(home.path()).accountId();
            ADD_FAILURE() << link;
        } catch (const FileError& e) {
            EXPECT_TRUE(e.message().endsWith(link ? QLatin1String("does not read: it is a link")
                                                  : QLatin1String("is not this user's own file")))
                << e.what();
        }
    }
}

// A service folder that others could change is made private itself, and nothing in it is removed,
// moved or re-moded: what another user put there is never used (a key and certificate of theirs
// are made anew, a link in a record's place is not followed), the user's own piece others may
// change is not taken for its hash, and the user's own library and entries stay as they are.
TEST(ServiceFolder, AFolderOthersCouldChangeIsClosedAndWhatTheyPutIsNotUsed)
{
    ASSERT_EQ(::getuid(), 0u) << "acts as another user";
    QTemporaryDir home;
    const QString service = home.filePath("data/Kelvane/service");
    const QString theirs = home.filePath("theirs");
    PrivateFiles::writeNew(theirs, "another user's file");
    giveTo(theirs, nobody);
    const QByteArray piece = "a piece of a review upload";
    const QString pieceHash = QString::fromLatin1(Sha256::hash(piece).toHex());
    QString account;
    {
        ServiceStore store(service);
        account = store.ensureAccount();
        ASSERT_EQ(store.reviewChunk(pieceHash, piece).status, 200);
    }
    const QDir dir(service);
    ASSERT_TRUE(QFile::setPermissions(service, QFile::ReadOwner | QFile::WriteOwner |
                                                   QFile::ExeOwner | QFile::WriteOther |
                                                   QFile::ExeOther | QFile::ReadOther));
    // Meanwhile: another user's links, files, folder and pipe, and files of ours that others
    // may change.
    QFile::link(theirs, dir.filePath("engine.json"));
    giveTo(dir.filePath("engine.json"), nobody);
    QFile::link(theirs, dir.filePath("review/chunks/" + QString(64, 'a')));
    giveTo(dir.filePath("review/chunks/" + QString(64, 'a')), nobody);
    PrivateFiles::writeNew(dir.filePath(ServiceCertificate::keyFileName), "planted key");
    giveTo(dir.filePath(ServiceCertificate::keyFileName), nobody);
    ASSERT_TRUE(QDir().mkpath(dir.filePath("planted/inside")));
    PrivateFiles::writeNew(dir.filePath("planted/inside/file"), "planted");
    for (const char* name : {"planted/inside/file", "planted/inside", "planted"})
        giveTo(dir.filePath(name), nobody);
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("pipe")).constData(), 0600), 0);
    giveTo(dir.filePath("pipe"), nobody);
    ASSERT_TRUE(QFile::link(theirs, dir.filePath("own link")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("own pipe")).constData(), 0600), 0);
    PrivateFiles::writeNew(dir.filePath(ServiceCertificate::certificateFileName), "changed");
    QFile::setPermissions(dir.filePath(ServiceCertificate::certificateFileName),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::WriteOther);
    const QString ownPiece = dir.filePath("review/chunks/" + pieceHash);
    ASSERT_TRUE(QFile::setPermissions(ownPiece, QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ReadOther | QFile::WriteOther));

    ServiceStore store(service);
    struct stat status = {};
    ASSERT_EQ(::lstat(QFile::encodeName(ownPiece).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0606u);
    ASSERT_EQ(::stat(QFile::encodeName(service).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    for (const char* name : {"engine.json", "planted/inside/file", "pipe", "own link", "own pipe"})
        EXPECT_EQ(::lstat(QFile::encodeName(dir.filePath(name)).constData(), &status), 0) << name;
    EXPECT_EQ(QFile::symLinkTarget(dir.filePath("own link")), theirs);
    EXPECT_EQ(store.accountId(), account);
    // Not taken for its hash: sent again, it is written anew.
    EXPECT_FALSE(PrivateFiles::readOwn(ownPiece, 1024));
    ASSERT_EQ(store.reviewChunk(pieceHash, piece).status, 200);
    EXPECT_EQ(PrivateFiles::readOwn(ownPiece, 1024), piece);
    const ServiceCertificate made = ServiceCertificate::loadOrCreate(service);
    EXPECT_NE(made.keyPem, QByteArray("planted key"));
    EXPECT_EQ(PrivateFiles::readSecret(dir.filePath(ServiceCertificate::keyFileName), 64 * 1024),
              made.keyPem);
    // What the links named is left alone.
    EXPECT_EQ(QFileInfo(theirs).size(), qint64(std::strlen("another user's file")));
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
    qunsetenv("XDG_STATE_HOME");
}

namespace {

class FileSizeLimitTest : public SpawnedServiceTest
{
protected:
    static constexpr rlim_t limit = 1024 * 1024;
    void SetUp() override { spawn(limit); }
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

namespace {

constexpr int largeLibrary = 10'000;

} // namespace

// A first read of a large library is written out without holding every record several times
// over, and the memory it took goes back to the system afterwards. The library page counts the
// records from an index, without reading the records themselves, while it holds the lock the
// user's calls need.
TEST_F(SpawnedServiceTest, ALargeLibraryIsReadWithinBoundedMemory)
{
    constexpr int records = largeLibrary;
    const EarlierLibrary library = writeEarlierLibrary(dataFolder(), records);
    {
        ServiceStore store(dataFolder());
        ASSERT_EQ(store.workspaceCount(), records);
        // Counted again, as each page load counts: the records table alone spans thousands of
        // pages, its index on whether a record is live about a hundred.
        const qint64 before = store.pagesFetchedForTests();
        ASSERT_EQ(store.workspaceCount(), records);
        const qint64 pages = store.pagesFetchedForTests() - before;
        std::printf("database pages read to count %d records: %lld\n", records,
                    static_cast<long long>(pages));
        EXPECT_LT(pages, records / 20);
    }
    spawn();
    bearer = HostedBearer::withToken(library.session);
    const QByteArray read = QJsonDocument(QJsonObject{{"action", "workspace-read"},
                                                      {"sinceRevision", -1},
                                                      {"accountId", library.accountId}})
                                .toJson(QJsonDocument::Compact);
    const auto call = [&] {
        return post("account", read,
                    {{"Content-Type", "application/json"}, {"Authorization", authorization()}});
    };
    const qint64 idle = statusKiB("VmRSS:");
    // The peak is counted from here.
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    ASSERT_TRUE(clear.open(QIODevice::WriteOnly));
    clear.write("5");
    clear.close();
    const HttpResponse r = call();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json(r).value("records").toArray().size(), records);
    const qint64 peak = statusKiB("VmHWM:");
    // Read again: the allocator, having seen a large block freed, now keeps such blocks.
    EXPECT_EQ(call().body, r.body);
    // The service lets the memory go once it has sent the answer, a moment after it arrived.
    qint64 after = 0;
    const qint64 body = r.body.size() / 1024;
    waitUntil([&] {
        after = statusKiB("VmRSS:");
        return after - idle < body / 2;
    });
    std::printf("service memory, KiB: idle %lld, peak during the read %lld, after %lld "
                "(answer %lld)\n",
                static_cast<long long>(idle), static_cast<long long>(peak),
                static_cast<long long>(after), static_cast<long long>(body));
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(peak - idle, 5 * body / 2);
    EXPECT_LT(after - idle, body / 2);
#endif
}

namespace {

// The service in this process, over a large library, with a count of the pages that hold their
// turn at once.
class PageTurnTest : public LocalServiceTest
{
protected:
    void SetUp() override
    {
        library = writeEarlierLibrary(dataFolder(), largeLibrary);
        startServer([this](HostedServer::Options& options) {
            options.pageInTurnForTests = [this](const std::function<void()>& handler) {
                const int now = ++inTurn;
                for (int most = mostInTurn;
                     now > most && !mostInTurn.compare_exchange_weak(most, now);) {
                }
                handler();
                --inTurn;
            };
        });
        client = makeClient();
        bearer = HostedBearer::withToken(library.session);
    }

    EarlierLibrary library;
    std::atomic<int> inTurn = 0;
    std::atomic<int> mostInTurn = 0;
};

} // namespace

// Pages of the library, loaded in a loop by whatever web page asks for them, take turns: at most
// one of them at a time waits for the lock this user's calls need, so a call waits behind one
// page's count, however many pages load. How long a call takes meanwhile is measured by
// bench_library_pages.
TEST_F(PageTurnTest, PagesLoadedInALoopWaitForTheLockOneAtATime)
{
    const QUrl page = LocalServiceEndpoint::read(endpointFile())->pageURL("/app/");
    constexpr int wanted = 400;
    std::atomic<bool> stop = false;
    std::atomic<int> pages = 0;
    std::vector<std::thread> browsers;
    for (int i = 0; i < 8; ++i) {
        browsers.emplace_back([&] {
            httplib::Client browser(page.host().toStdString(), page.port());
            while (!stop) {
                const auto res = browser.Get("/app/");
                if (res && res->body.find(QString::number(largeLibrary).toStdString()) !=
                               std::string::npos)
                    ++pages;
            }
        });
    }
    // Until enough pages have loaded, or two held their turn at once; a bound on the calls in
    // case no page loads.
    int calls = 0;
    for (; calls < 10'000 && pages < wanted && mostInTurn < 2; ++calls)
        EXPECT_NO_THROW(TaskRunner::run(client->me()));
    stop = true;
    for (auto& browser : browsers)
        browser.join();
    std::printf("pages loaded: %d, this user's calls meanwhile: %d, most pages in turn at once: "
                "%d\n",
                pages.load(), calls, mostInTurn.load());
    EXPECT_TRUE(pages >= wanted || mostInTurn > 1);
    EXPECT_EQ(mostInTurn, 1);
}

// The service installed in a folder named in bytes that are no text, beside a look-alike copy: its
// lock names it by its bytes, it is known by its path once rebuilt, and without its lock by what
// the system shows it runs; it is used, never started again.
TEST(LocalServiceStart, AServiceInAFolderNamedInBytesThatAreNoTextIsKnownAsItself)
{
    QTemporaryDir home;
    QTemporaryDir elsewhere;
    LocalService::Options options = serviceIn(home);
    const FileChecks::BytesFolder cafe(elsewhere.path());
    ASSERT_TRUE(cafe.made);
    const QByteArray alike = QFile::encodeName(elsewhere.path()) + "/caf?";
    ASSERT_EQ(::mkdir(alike.constData(), 0700), 0);
    const QByteArray built = FileChecks::contents(options.executable);
    for (const QByteArray& folder : {cafe.path, alike}) {
        ASSERT_TRUE(FileChecks::writeFileAt(folder + "/ondrel-service", built));
        ASSERT_EQ(::chmod((folder + "/ondrel-service").constData(), 0700), 0);
    }
    options.executable = PathBytes::decode(cafe.path + "/ondrel-service");
    const auto first = LocalService::ensureRunningNow(options);
    ASSERT_TRUE(first);
    const auto stop = qScopeGuard([&] {
        ::kill(pid_t(first->processId), SIGTERM);
        qunsetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_STATE_HOME");
    });

    const QString lockFile =
        QFileInfo(options.endpointFile).dir().filePath(ServiceIdentity::lockFileName);
    const auto identity = ServiceIdentity::read(lockFile);
    ASSERT_TRUE(identity);
    const QByteArray real =
        PathBytes::encode(PathBytes::canonical(PathBytes::decode(cafe.path))) + "/ondrel-service";
    EXPECT_EQ(PathBytes::encode(identity->executable).toHex().toStdString(),
              real.toHex().toStdString());
    ServiceIdentity rebuilt = *identity;
    rebuilt.device = 0;
    rebuilt.inode = 0;
    EXPECT_TRUE(rebuilt.runs(options.executable));

    ASSERT_TRUE(PathBytes::remove(lockFile));
    const auto again = LocalService::ensureRunningNow(options);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->processId, first->processId);
    if (again->processId != first->processId)
        ::kill(pid_t(again->processId), SIGTERM);
    ::kill(pid_t(first->processId), SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return ::kill(pid_t(first->processId), 0) != 0; }));

    // Stopped as another copy where the program runs its own: the log names it as it is shown.
    const auto copy = LocalService::ensureRunningNow(options);
    ASSERT_TRUE(copy);
    LocalService::Options own = options;
    own.executable = TestEnvironment::buildPath(QStringLiteral("ondrel-service"));
    static QStringList logged;
    logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { logged.append(text); });
    const auto used = LocalService::ensureRunningNow(own);
    qInstallMessageHandler(previous);
    ::kill(pid_t(copy->processId), SIGTERM);
    ASSERT_TRUE(used);
    ::kill(pid_t(used->processId), SIGTERM);
    EXPECT_TRUE(logged.contains(QStringLiteral("asked another copy of the service to stop: "
                                               "“%1”, process %2")
                                    .arg(PrivateFiles::shownPath(real))
                                    .arg(copy->processId)))
        << logged.join(u'\n').toStdString();
}
