#include "LocalServiceFixture.h"

#include "platform/PrivateFiles.h"
#include "platform/Sha256.h"
#include "server/ServiceStore.h"

#include <QFile>
#include <QJsonArray>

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

TEST_F(LocalServiceTest, AnUnreadableLibraryAnswers500)
{
    signIn();
    server.reset();
    const QString database = QDir(dataFolder()).filePath(ServiceStore::databaseFileName);
    for (const QString& f : {database, database + "-wal", database + "-shm"})
        QFile::remove(f);
    writeFile(database, "not a database, and never to be taken for an empty one");
    startServer();
    const HttpResponse r =
        post("account", R"({"action":"me"})",
             {{"Content-Type", "application/json"}, {"Authorization", authorization()}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json(r).value("error"), "storage_failed");
    EXPECT_EQ(contentOf(database), "not a database, and never to be taken for an empty one");
}
