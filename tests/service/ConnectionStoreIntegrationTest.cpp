#include "records/TranscriptionServiceError.h"
#include "service/ConnectionStore.h"
#include "service/CredentialBackend.h"
#include "service/CredentialForm.h"
#include "service/HostedTokenStore.h"
#include "support/TestEnvironment.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include <vector>

// Last: it takes back Qt's "signals" keyword for GLib.
#include "TestKeyring.h"

namespace {

using TestKeyring::Keyring;
using TestKeyring::kTestPassword;

QString token(const char* prefix)
{
    QString body =
        QUuid::createUuid().toString(QUuid::Id128) + QUuid::createUuid().toString(QUuid::Id128);
    return QLatin1String(prefix) + body.left(43);
}

void secretToolStore(const QString& account, const QString& value)
{
    QProcess p;
    p.start("secret-tool", {"store", "--label=stored by hand", "service", ConnectionStore::service,
                            "account", account});
    p.write(value.toUtf8());
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(10000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

class ConnectionStoreIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::require("ONDREL_TEST_SERVICES");
        TestEnvironment::require("DBUS_SESSION_BUS_ADDRESS");
        for (const char* name : {"session", "accessCode", "groq"})
            store.remove(name);
    }
    void TearDown() override { keyring.unlock(); }

    ConnectionStore store;
    Keyring keyring;
};

} // namespace

TEST_F(ConnectionStoreIntegration, SavesReadsUpdatesAndRemoves)
{
    EXPECT_EQ(store.lookup("session", false), CredentialLookup::missing());
    const QString first = token(CredentialForm::sessionPrefix);
    const QString second = token(CredentialForm::sessionPrefix);
    store.save(first, "session");
    EXPECT_EQ(store.lookup("session", false), CredentialLookup::value(first));
    store.save(second, "session");
    EXPECT_EQ(store.lookup("session", false), CredentialLookup::value(second));
    EXPECT_EQ(keyring.itemCount(ConnectionStore::service, "session"), 1);
    EXPECT_EQ(store.lookup("accessCode", false), CredentialLookup::missing());
    store.remove("session");
    EXPECT_EQ(store.lookup("session", false), CredentialLookup::missing());
    EXPECT_EQ(keyring.itemCount(ConnectionStore::service, "session"), 0);
    store.remove("session"); // a missing item is no error
}

// The speech-service key is stored by the user with another tool, with only the two attributes.
TEST_F(ConnectionStoreIntegration, FindsAnItemStoredByAnotherTool)
{
    secretToolStore("groq", "gsk_user-key");
    EXPECT_EQ(store.lookup("groq", false), CredentialLookup::value("gsk_user-key"));
    store.save("gsk_replaced", "groq");
    EXPECT_EQ(store.lookup("groq", false), CredentialLookup::value("gsk_replaced"));
    EXPECT_EQ(keyring.itemCount(ConnectionStore::service, "groq"), 1);
}

TEST_F(ConnectionStoreIntegration, LockedCollectionReadsAsUnknownNotMissing)
{
    const QString session = token(CredentialForm::sessionPrefix);
    store.save(session, "session");
    keyring.lock();
    EXPECT_EQ(store.lookup("session", false), CredentialLookup::unknown());
    EXPECT_EQ(store.lookup("accessCode", false), CredentialLookup::unknown());

    // The token store keeps nothing from a locked keyring and tells the client it is locked.
    HostedTokenStore tokens(CredentialBackend::keychain(store), [](auto) {});
    EXPECT_EQ(tokens.bearer(), HostedBearer::locked());

    // No prompter runs here: the unlock prompt ends unanswered, as when the user dismisses it.
    EXPECT_EQ(store.lookup("session", true), CredentialLookup::unknown());
    EXPECT_FALSE(tokens.authorize());
    EXPECT_EQ(tokens.bearer(), HostedBearer::locked());

    keyring.unlock();
    EXPECT_EQ(tokens.bearer(), HostedBearer::withToken(session));
}

// A private session bus of the test's own, on which nothing can be started by name.
class PrivateBus
{
public:
    PrivateBus()
    {
        // The standard session bus without its service folders.
        QFile standard("/usr/share/dbus-1/session.conf");
        QFile config(m_folder.filePath("bus.conf"));
        if (!standard.open(QIODevice::ReadOnly) || !config.open(QIODevice::WriteOnly))
            return;
        QByteArray text = standard.readAll();
        text.replace("<standard_session_servicedirs />", "");
        text.replace("<listen>unix:tmpdir=/tmp</listen>",
                     "<listen>unix:dir=" + m_folder.path().toUtf8() + "</listen>");
        config.write(text);
        config.close();
        m_daemon.start("dbus-daemon",
                       {"--config-file=" + config.fileName(), "--nofork", "--print-address=1"});
        if (m_daemon.waitForReadyRead(10000))
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
    }
    const QString& address() const { return m_address; }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", m_address);
        return env;
    }

    // Runs `count` non-interactive lookups of "session" in one process on this bus: their
    // answers, one a line, and how many milliseconds each took, the start of the process apart.
    struct Lookups
    {
        QByteArray answers;
        std::vector<qint64> ms;
    };
    Lookups lookup(int count = 1) const
    {
        QProcess tool;
        tool.setProcessEnvironment(environment());
        tool.start(QStringLiteral(ONDREL_BUILD_DIR "/tests/service/service_secret_lookup"),
                   {"session", "quiet", QString::number(count)});
        if (!tool.waitForFinished(60000))
            return {"still running", {}};
        Lookups found{tool.readAllStandardOutput().trimmed(), {}};
        // Among what the store logs there.
        for (const QByteArray& line : tool.readAllStandardError().split('\n')) {
            if (line.startsWith("took ") && line.endsWith(" ms"))
                found.ms.push_back(line.mid(5, line.size() - 8).toLongLong());
        }
        return found;
    }

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QString m_address;
};

TEST_F(ConnectionStoreIntegration, NoSecretServiceReadsAsUnknown)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    const auto [answer, ms] = bus.lookup();
    EXPECT_EQ(answer, "unknown");
    ASSERT_EQ(ms.size(), 1u);
    // The lookup's own short deadline at most, not D-Bus's 25 seconds.
    EXPECT_LT(ms[0], 10000);
}

// A keyring daemon that takes calls and never answers must not hold the caller for long: one
// deadline, after which the next lookups answer at once.
TEST_F(ConnectionStoreIntegration, HangingSecretServiceReadsAsUnknownWithinTheDeadline)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    QProcess silent;
    silent.setProcessEnvironment(bus.environment());
    silent.start("/usr/bin/python3",
                 {TestEnvironment::sourcePath("tests/service/silent_secret_service.py")});
    ASSERT_TRUE(silent.waitForReadyRead(10000)) << silent.readAllStandardError().toStdString();
    ASSERT_EQ(silent.readLine().trimmed(), "ready");

    const auto [answers, ms] = bus.lookup(3);
    EXPECT_EQ(answers, "unknown\nunknown\nunknown");
    ASSERT_EQ(ms.size(), 3u);
    // The first waits out the lookup's deadline, not D-Bus's 25 seconds; the next ones wait for
    // nothing, where another wait would take the whole deadline again.
    constexpr qint64 deadline = 2000;
    EXPECT_GE(ms[0], deadline - 100);
    EXPECT_LT(ms[0], 10000);
    EXPECT_LT(ms[1], deadline / 2);
    EXPECT_LT(ms[2], deadline / 2);
    silent.kill();
    silent.waitForFinished(5000);
}

TEST_F(ConnectionStoreIntegration, NothingIsWrittenInTheClear)
{
    const QString secret = token(CredentialForm::accessCodePrefix);
    store.save(secret, "accessCode");
    ASSERT_EQ(store.lookup("accessCode", false), CredentialLookup::value(secret));
    const QByteArray needle = secret.toUtf8();
    int files = 0;
    for (const char* variable :
         {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        QDirIterator it(TestEnvironment::require(variable), QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (!f.open(QIODevice::ReadOnly))
                continue;
            ++files;
            EXPECT_FALSE(f.readAll().contains(needle)) << f.fileName().toStdString();
        }
    }
    EXPECT_GT(files, 0); // the keyring file itself is among them
}
