// Whether a running service is the program's own, proven through the real executables: by what
// the service writes in its lock file, not by /proc/PID/exe, which a service run from a file its
// user may not read does not show.
#include "LocalServiceFixture.h"

#include "platform/PrivateFiles.h"
#include "server/ServiceCertificate.h"
#include "service/ServiceIdentity.h"
#include "support/Wait.h"

#include <QJsonObject>
#include <QProcess>

#include <sys/stat.h>

namespace {

constexpr uid_t nobody = 65534;

const QString probe = QStringLiteral(ONDREL_BUILD_DIR "/tests/server/service_start_probe");

// What the probe found, run as `uid` with its folders in `home`.
QJsonObject probeAs(uid_t uid, const QString& executable, const QString& home)
{
    QProcess process;
    process.setProcessEnvironment(environmentIn(home));
    const QString id = QString::number(uid);
    process.start("setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", probe, executable,
                              home + "/run/Kelvane"});
    process.waitForFinished(30000);
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

bool gone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // A zombie waits for a parent that is not the test: it runs nothing.
    return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
}

} // namespace

// A service installed execute-only (0711, another owner) does not show its executable even to
// its own user: the program still finds it its own, and the second call uses the first's.
TEST(ServiceProof, AnExecuteOnlyInstallIsTrusted)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to install the service for another user";
    QTemporaryDir root;
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    const QString service = root.filePath("bin/ondrel-service");
    QDir().mkpath(root.filePath("bin"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(ONDREL_BUILD_DIR "/ondrel-service"), service));
    ASSERT_EQ(::chmod(QFile::encodeName(service).constData(), 0711), 0);
    const QString home = root.filePath("home");
    QDir().mkpath(home + "/run");
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), nobody, nobody), 0);
    ASSERT_EQ(::chown(QFile::encodeName(home + "/run").constData(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(home + "/run").constData(), 0700), 0);

    const QJsonObject first = probeAs(nobody, service, home);
    const QJsonObject second = probeAs(nobody, service, home);
    const qint64 pid = first.value("pid").toInteger();
    ASSERT_GT(pid, 0) << QJsonDocument(first).toJson().toStdString();
    // Not readable by its own user: the case this proves.
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/status").arg(pid)).ownerId(), 0u);
    EXPECT_EQ(second.value("pid").toInteger(), pid) << QJsonDocument(second).toJson().toStdString();
    // Found, not waited for until the start's limit.
    EXPECT_LT(second.value("ms").toInteger(), 5000);
    ::kill(pid_t(pid), SIGTERM);
}

// The service's file missing for a moment (a rebuild, an upgrade): the running service is still
// the program's own and is used, not stopped; with none running, the start fails at once and
// says why.
TEST(ServiceProof, AServiceWhoseFileIsBrieflyMissingIsNotStopped)
{
    QTemporaryDir home;
    LocalService::Options options = serviceIn(home);
    const QString saved = home.filePath("saved");
    options.executable = home.filePath("bin/ondrel-service");
    QDir().mkpath(home.filePath("bin"));
    ASSERT_TRUE(
        QFile::copy(QStringLiteral(ONDREL_BUILD_DIR "/ondrel-service"), options.executable));
    const auto running = LocalService::ensureRunningNow(options);
    ASSERT_TRUE(running);
    ASSERT_TRUE(QFile::copy(options.executable, saved));
    ASSERT_TRUE(QFile::remove(options.executable));

    const auto found = LocalService::ensureRunningNow(options);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->processId, running->processId);
    EXPECT_FALSE(gone(running->processId));

    ::kill(pid_t(running->processId), SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return gone(running->processId); }));
    QString failure;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(LocalService::ensureRunningNow(options, &failure));
    EXPECT_LT(std::chrono::steady_clock::now() - start, options.startLimit / 2);
    EXPECT_EQ(
        failure,
        QStringLiteral("“%1” could not be run: No such file or directory").arg(options.executable));
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_STATE_HOME");
}

// A process of this user named like the service that holds its lock and announces nothing, or is
// named in a stale announcement, is not shown to be the service: it is left running, and the
// start gives up at once saying so.
TEST(ServiceProof, ALockHolderThatIsNotTheServiceIsNamedAndLeftAlone)
{
    for (const bool announced : {false, true}) {
        QTemporaryDir home;
        const LocalService::Options options = serviceIn(home);
        const QString runtime = QFileInfo(options.endpointFile).path();
        PrivateFiles::ensureFolder(runtime);
        const QString lock = QDir(runtime).filePath(ServiceIdentity::lockFileName);
        const QString fake = home.filePath("fake/ondrel-service");
        QDir().mkpath(home.filePath("fake"));
        ASSERT_TRUE(QFile::copy("/usr/bin/flock", fake));
        QProcess holder;
        // --close: the lock stays with this process alone, not with the command it runs, which
        // ends when the test closes its input.
        holder.start(fake, {"--close", lock, "cat"});
        ASSERT_TRUE(holder.waitForStarted());
        ASSERT_TRUE(waitUntil([&] { return ServiceIdentity::lockHolder(lock) > 0; }));
        if (announced) {
            LocalServiceEndpoint stale;
            stale.port = 1;
            stale.pagePort = 2;
            stale.certificatePem = ServiceCertificate::create().certificatePem;
            stale.certificateSha256 = LocalServiceEndpoint::certificateDigest(stale.certificatePem);
            stale.processId = holder.processId();
            PrivateFiles::writeAtomically(options.endpointFile, stale.toJson());
        }

        QString failure;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(LocalService::ensureRunningNow(options, &failure));
        EXPECT_LT(std::chrono::steady_clock::now() - start, options.startLimit / 2);
        EXPECT_EQ(failure, QStringLiteral("“ondrel-service” (process %1) holds the service's lock "
                                          "“%2” but does not show that it is the service, so it "
                                          "was not stopped")
                               .arg(holder.processId())
                               .arg(lock))
            << announced;
        // The alert and the connection check give that reason.
        LocalService service(options);
        HostedClient client(nullptr, service.endpointSource(),
                            [] { return HostedBearer::withToken("kvs_" + QString(43, 'x')); });
        const auto error = TaskRunner::errorOf<HostedError>(client.me());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(HostedContext::account),
                  QStringLiteral("Ondrel’s web service didn’t start: ") + failure + ".");
        EXPECT_EQ(holder.state(), QProcess::Running) << announced;
        holder.kill();
        holder.waitForFinished();
        // Once it is gone the service starts, and tells who it is in the lock file the other
        // process made, private again.
        const auto started = LocalService::ensureRunningNow(options);
        ASSERT_TRUE(started);
        const auto identity = ServiceIdentity::read(lock);
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->processId, started->processId);
        EXPECT_TRUE(identity->isRunning());
        EXPECT_TRUE(identity->runs(options.executable));
        ::kill(pid_t(started->processId), SIGTERM);
        qunsetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_STATE_HOME");
    }
}
