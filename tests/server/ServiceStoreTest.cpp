#include "LocalServiceFixture.h"

#include "platform/PrivateFiles.h"
#include "platform/Sha256.h"
#include "server/ServiceStore.h"

#include <QFile>
#include <QJsonArray>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QString accountId = QStringLiteral("4b0a6f0e-2f7e-4c55-8f0e-1e2d3c4b5a69");
const QString wordId = QStringLiteral("0e3b1b2c-5f6a-4c1d-9e8f-1a2b3c4d5e6f");

} // namespace

// A library kept as JSON files by an earlier version, as it wrote them.
TEST(ServiceStore, TakesOverTheEarlierFilesOnceWithoutLosingARecord)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("service");
    PrivateFiles::ensureFolder(folder);
    const QString session = "kvs_" + QString(43, 's');
    writeFile(folder + "/account.json",
              R"({"createdAt":"2026-01-01T00:00:00Z","id":")" + accountId.toUtf8() + R"("})");
    writeFile(folder + "/sessions.json",
              R"({"sessions":[")" + Sha256::hash(session.toUtf8()).toHex() + R"("]})");
    writeFile(folder + "/service-state.json", R"({"port":40123})");
    writeFile(folder + "/workspace.json",
              R"({"revision":3,"records":{
        "writing-settings":{"record":{"id":"writing-settings","kind":"settings","title":"Style",
            "text":"","createdAt":0,"data":{},"deleted":false},"version":2,"revision":3},
        ")" + wordId.toUtf8() +
                  R"(":{"record":{"id":")" + wordId.toUtf8() +
                  R"(","kind":"word","deleted":true},"version":2,"revision":2}},
        "mutations":[{"id":"M1","record":{"id":"writing-settings","kind":"settings","title":"Style",
            "text":"","createdAt":0,"data":{},"deleted":false,"version":2}}]})");

    const QJsonObject settings{
        {"id", "writing-settings"}, {"kind", "settings"},    {"title", "Style"}, {"text", ""},
        {"createdAt", 0},           {"data", QJsonObject{}}, {"version", 2}};
    for (int open = 0; open < 2; ++open) {
        ServiceStore store(folder);
        EXPECT_EQ(store.accountId(), accountId) << open;
        EXPECT_TRUE(store.hasSession(session)) << open;
        EXPECT_EQ(store.lastPort(), 40123) << open;
        const auto read = [&store](qint64 since) {
            return QJsonDocument::fromJson(
                       QByteArray::fromStdString(store.workspaceRead(since).body))
                .object();
        };
        const QJsonObject all = read(-1);
        EXPECT_EQ(all.value("revision").toInteger(), 3) << open;
        EXPECT_EQ(all.value("records").toArray(), QJsonArray{settings}) << open;
        const auto since = read(1).value("records").toArray();
        ASSERT_EQ(since.size(), 2) << open;
        EXPECT_EQ(since[0].toObject().value("deleted"), true);
        // A mutation answered before is answered again, not saved twice.
        EXPECT_EQ(store.workspaceSave(settings, 0, "M1").body.value("record").toObject(), settings);
    }
    for (const char* name : {"account.json", "sessions.json", "workspace.json"})
        EXPECT_FALSE(QFile::exists(folder + "/" + name)) << name;
}

// A database or an earlier file that does not read is an error for every call, never an empty
// library that the next save would overwrite, and the file stays as it was.
TEST(ServiceStore, AnUnreadableLibraryIsAnErrorAndKept)
{
    const QByteArray garbage = QByteArray("this is not a library ") + QByteArray(5000, '\x7f');
    for (const QString& name : {ServiceStore::databaseFileName, QStringLiteral("workspace.json")}) {
        QTemporaryDir dir;
        const QString file = dir.filePath(name);
        writeFile(file, garbage);
        ServiceStore store(dir.path());
        EXPECT_THROW(store.accountId(), FileError) << name.toStdString();
        EXPECT_THROW(store.ensureAccount(), FileError) << name.toStdString();
        EXPECT_THROW(store.workspaceSave(QJsonObject{{"id", "a"}, {"kind", "word"}}, 0, "m"),
                     FileError)
            << name.toStdString();
        EXPECT_EQ(store.lastPort(), std::nullopt);
        EXPECT_EQ(contentOf(file), garbage) << name.toStdString();
    }
}

// A library that does not read fails the service's start with the reason, which the program
// shows: no service answers calls it could keep nothing of. The file stays as it was.
TEST(LocalServiceStart, AServiceWhoseLibraryDoesNotReadDoesNotStart)
{
    QTemporaryDir home;
    const LocalService::Options options = serviceIn(home);
    const QString database =
        home.filePath("data/Kelvane/service/") + ServiceStore::databaseFileName;
    PrivateFiles::ensureFolder(QFileInfo(database).path());
    writeFile(database, "not a database, and never to be taken for an empty one");
    QString failure;
    EXPECT_FALSE(LocalService::ensureRunningNow(options, &failure));
    EXPECT_TRUE(failure.contains(
        QStringLiteral("The service's library “%1” does not read: file is not a database")
            .arg(database)))
        << failure.toStdString();
    EXPECT_FALSE(QFile::exists(options.endpointFile));
    EXPECT_EQ(contentOf(database), "not a database, and never to be taken for an empty one");
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_STATE_HOME");
}

// A library others may write to loses their write access through the real start, and nothing
// more: who may read it stays as the user set it, the log says so, and it is still the library.
TEST(LocalServiceStart, ALibraryOthersMayWriteToLosesOnlyTheirWriteAccess)
{
    const std::pair<mode_t, mode_t> modes[] = {{0666, 0644}, {0642, 0640}};
    for (const auto& [before, after] : modes) {
        SCOPED_TRACE(before);
        QTemporaryDir home;
        const LocalService::Options options = serviceIn(home);
        const QString service = home.filePath("data/Kelvane/service");
        const QString library = QDir(service).filePath(ServiceStore::databaseFileName);
        const QString account = ServiceStore(service).ensureAccount();
        ASSERT_EQ(::chmod(QFile::encodeName(library).constData(), before), 0);
        const auto started = LocalService::ensureRunningNow(options);
        ASSERT_TRUE(started);
        ::kill(pid_t(started->processId), SIGTERM);
        struct stat status = {};
        ASSERT_EQ(::stat(QFile::encodeName(library).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, after);
        EXPECT_TRUE(contentOf(home.filePath("state/Kelvane/ondrel-service.log"))
                        .contains("could be changed by others (everyone may write to it"));
        EXPECT_EQ(ServiceStore(service).accountId(), account);
    }
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_STATE_HOME");
}

// A piece that changed on disk while the service runs (still this user's own file) is written
// again when it is sent: only a start checks the pieces against their hashes.
TEST(ServiceStore, APieceChangedSinceTheStartIsWrittenAgainWhenSent)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("service");
    ServiceStore store(folder);
    const QByteArray piece = "a piece";
    const QString hash = QString::fromLatin1(Sha256::hash(piece).toHex());
    ASSERT_EQ(store.reviewChunk(hash, piece).status, 200);
    const QString file = folder + "/review/chunks/" + hash;
    {
        QFile changed(file);
        ASSERT_TRUE(changed.open(QIODevice::WriteOnly | QIODevice::Truncate));
        changed.write("not the piece");
    }
    EXPECT_EQ(store.reviewChunk(hash, piece).body, QJsonObject({{"saved", true}}));
    EXPECT_EQ(contentOf(file), piece);
}

// Review pieces are this user's own files: a link in a piece's place is replaced when the piece
// is sent, and counts as missing when a record names it, and what it names is left alone.
TEST(ServiceStore, APieceIsNeverTakenThroughALink)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("service");
    ServiceStore store(folder);
    const QString elsewhere = dir.filePath("elsewhere");
    writeFile(elsewhere, "not a piece");
    const QByteArray piece = "a piece";
    const QString sent = QString::fromLatin1(Sha256::hash(piece).toHex());
    const QString neverSent = QString::fromLatin1(Sha256::hash("another piece").toHex());
    const QDir chunks(folder + "/review/chunks");
    PrivateFiles::ensureFolder(chunks.path());
    for (const QString& hash : {sent, neverSent})
        ASSERT_TRUE(QFile::link(elsewhere, chunks.filePath(hash)));

    EXPECT_EQ(store.reviewChunk(sent, piece).body, QJsonObject({{"saved", true}}));
    EXPECT_FALSE(QFileInfo(chunks.filePath(sent)).isSymLink());
    EXPECT_EQ(contentOf(chunks.filePath(sent)), piece);
    EXPECT_EQ(contentOf(elsewhere), "not a piece");
    EXPECT_EQ(store
                  .reviewCommit(QJsonObject{
                      {"id", "r1"},
                      {"files", QJsonArray{QJsonObject{{"chunks", QJsonArray{sent, neverSent}}}}}})
                  .status,
              200);
    EXPECT_EQ(store.reviewMissing("r1"), QStringList{neverSent});
}

namespace {

// The local service's warnings while the object lives.
class ServiceWarnings
{
public:
    ServiceWarnings()
    {
        current = this;
        m_previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& text) {
                if (type == QtWarningMsg && context.category &&
                    QByteArray(context.category) == "local-service") {
                    std::lock_guard lock(current->m_mutex);
                    current->m_lines.append(text);
                }
            });
    }
    ~ServiceWarnings() { qInstallMessageHandler(m_previous); }
    ServiceWarnings(const ServiceWarnings&) = delete;
    ServiceWarnings& operator=(const ServiceWarnings&) = delete;

    int containing(const QString& part)
    {
        std::lock_guard lock(m_mutex);
        return int(std::count_if(m_lines.begin(), m_lines.end(),
                                 [&](const QString& line) { return line.contains(part); }));
    }

private:
    static inline ServiceWarnings* current = nullptr;
    QtMessageHandler m_previous = nullptr;
    std::mutex m_mutex;
    QStringList m_lines;
};

} // namespace

// Saves that the disk refuses (here a write past the file size limit) are noted as writes, once
// for each run of them: a save that goes through ends the run.
TEST_F(LocalServiceTest, ARefusedWriteIsNotedOncePerEpisode)
{
    const QString id = signIn().account.id;
    ServiceWarnings warnings;
    const auto save = [&](int n, qsizetype textBytes) {
        const QJsonObject record{{"id", QStringLiteral("record-%1").arg(n)},
                                 {"kind", "dictation"},
                                 {"text", QString(textBytes, 'x')}};
        return post("account",
                    QJsonDocument(QJsonObject{{"action", "workspace-save"},
                                              {"accountId", id},
                                              {"record", record},
                                              {"expectedVersion", 0},
                                              {"mutationId", QStringLiteral("m%1").arg(n)}})
                        .toJson(QJsonDocument::Compact),
                    {{"Content-Type", "application/json"}, {"Authorization", authorization()}})
            .status;
    };
    // Past the limit, a write fails as on a full disk instead of ending the process.
    const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit unlimited{};
    ::getrlimit(RLIMIT_FSIZE, &unlimited);
    int n = 0;
    for (int episode = 0; episode < 2; ++episode) {
        EXPECT_EQ(save(++n, 100), 200);
        const rlimit limited{256 * 1024, unlimited.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limited);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(save(++n, 1024 * 1024), 500);
        ::setrlimit(RLIMIT_FSIZE, &unlimited);
    }
    std::signal(SIGXFSZ, previousSignal);
    EXPECT_EQ(warnings.containing("could not be written"), 2);
    EXPECT_EQ(warnings.containing("does not read"), 0);
}
