#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>

class FileError;
struct sqlite3;

// The local account's library in the service's own folder (0700, files 0600): one SQLite
// database (write-ahead log, one transaction per call) holding the account, its sessions (kept
// only as digests) and its workspace records, and a folder of review uploads. A database that
// does not read is never taken for an empty one: every call throws FileError until it reads
// again, and the file is left as it is. Not thread-safe: the server serialises every call.
class ServiceStore
{
public:
    static inline const QString databaseFileName = QStringLiteral("service.sqlite");

    // Opens (creating) `folder` and the database in it; a library kept in the JSON files of
    // earlier versions is taken over once. Throws FileError when the folder cannot be made or
    // trusted; a database that cannot be opened only fails the calls that need it. A folder
    // others could change is made private again only once what they could have put in it, and
    // review pieces that no longer match their hash, are removed; until then every start
    // refuses with the reason.
    explicit ServiceStore(QString folder);
    ~ServiceStore();
    ServiceStore(const ServiceStore&) = delete;
    ServiceStore& operator=(const ServiceStore&) = delete;

    const QString& folder() const { return m_folder; }

    // Throws FileError when the library does not open or read: a service that could keep
    // nothing it is sent does not start.
    void openLibrary();

    // The account's id; nothing before the first sign-in and after a deletion. Throws FileError.
    std::optional<QString> accountId();
    // The account, created with a new id when there is none. Throws FileError.
    QString ensureAccount();
    // Removes the account and everything kept for it. Throws FileError.
    void deleteAccount();

    // Sessions are kept as SHA-256 digests of the token. Throw FileError.
    void addSession(const QString& token);
    bool hasSession(const QString& token);
    void removeSession(const QString& token);

    // The last port the service answered on, to keep it across restarts when it is free. Best
    // effort: nothing when the database does not read, and a failed write is only logged.
    std::optional<quint16> lastPort();
    void setLastPort(quint16 port);

    // The seconds of audio transcribed in one month ("yyyy-MM"), for the account's usage line.
    // Best effort like the port: zero when the database does not read.
    struct Usage
    {
        qint64 dictationSeconds = 0;
        qint64 notesSeconds = 0;
    };
    Usage usage(const QString& period);
    // Adds to `period`'s count; a new month starts from zero.
    void addUsage(const QString& period, Usage seconds);

    // Workspace records. Answers are the bodies and statuses the service sends. Throw FileError.
    struct Answer
    {
        int status = 200;
        QJsonObject body;
    };
    // A library's read is answered with its body already encoded, written out one record at a
    // time rather than held as objects and copied again.
    struct EncodedAnswer
    {
        int status = 200;
        std::string body;
    };
    EncodedAnswer workspaceRead(qint64 sinceRevision);
    Answer workspaceSave(const QJsonObject& record, qint64 expectedVersion,
                         const QString& mutationId);
    // How many live records the library holds.
    qint64 workspaceCount();
#if ONDREL_SERVICE_TEST_HOOKS
    // Database pages this store's connection has fetched so far: a test bounds what a call reads.
    qint64 pagesFetchedForTests();
#endif

    // Review uploads: pieces by digest, then record manifests. Throw FileError.
    Answer reviewChunk(const QString& hash, const QByteArray& data);
    Answer reviewCommit(const QJsonObject& manifest);
    // The pieces a committed manifest named that were not here, by record name.
    QStringList reviewMissing(const QString& recordName);

    // Notes a failure of the library in the log, once per episode: the same failure again only
    // after a write has gone through.
    void reportFailure(const FileError& e);

    class Database;

private:
    QString path(const QString& name) const;
    QString reviewFolder() const;
    // `name` in the review folder, both made (or checked to be) real folders of this user's.
    QString reviewSubfolder(const QString& name) const;
    Database& database();
    void importEarlierFiles(Database& db);

    QString m_folder;
    // The folder with its links resolved, as the walk that trusted it found it.
    QByteArray m_resolvedFolder; // bytes: the name on disk need not be UTF-8
    std::unique_ptr<Database> m_database;
    QString m_reportedFailure;
};
