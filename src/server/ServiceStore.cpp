#include "server/ServiceStore.h"

#include "platform/LogFile.h"
#include "platform/PathBytes.h"
#include "server/ServiceCertificate.h"

#include "platform/PrivateFiles.h"
#include "platform/Sha256.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUuid>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcServer)

namespace {

// The library of earlier versions, taken over once.
const QString accountFile = QStringLiteral("account.json");
const QString sessionsFile = QStringLiteral("sessions.json");
const QString workspaceFile = QStringLiteral("workspace.json");
const QString stateFile = QStringLiteral("service-state.json");
const QString reviewName = QStringLiteral("review");

// Saves answered again when a client repeats a mutation whose answer it lost.
constexpr qint64 rememberedMutations = 1000;
constexpr qsizetype maximumIdCharacters = 200;
constexpr qsizetype reviewPieceBytes = 2'000'000;

const QStringList recordKinds = {"settings", "dictation", "word", "snippet", "note"};

const char* const schema = R"(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (digest TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS libraries (library TEXT PRIMARY KEY, revision INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS records (
    library TEXT NOT NULL, id TEXT NOT NULL, record TEXT NOT NULL, deleted INTEGER NOT NULL,
    version INTEGER NOT NULL, revision INTEGER NOT NULL, PRIMARY KEY (library, id));
CREATE INDEX IF NOT EXISTS records_by_revision ON records (library, revision);
CREATE INDEX IF NOT EXISTS records_live ON records (library, deleted);
CREATE INDEX IF NOT EXISTS records_by_uuid ON records (library, lower(id));
CREATE TABLE IF NOT EXISTS mutations (
    seq INTEGER PRIMARY KEY AUTOINCREMENT, library TEXT NOT NULL, id TEXT NOT NULL,
    answer TEXT NOT NULL, UNIQUE (library, id));
CREATE TABLE IF NOT EXISTS review_missing (
    record TEXT NOT NULL, hash TEXT NOT NULL, PRIMARY KEY (record, hash));
)";

QString digestOf(const QString& token)
{
    return QString::fromLatin1(Sha256::hash(token.toUtf8()).toHex());
}

bool isDigest(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{64}$"));
    return form.match(text).hasMatch();
}

QJsonObject withVersion(QJsonObject record, qint64 version)
{
    record.insert("version", version);
    return record;
}

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QJsonObject objectOf(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

// A record as the library keeps it: as sent without its "version", "deleted" only on
// tombstones, which keep nothing but their identity.
QJsonObject storedForm(QJsonObject record)
{
    record.remove("version");
    if (record.value("deleted").toBool())
        return QJsonObject{
            {"id", record.value("id")}, {"kind", record.value("kind")}, {"deleted", true}};
    record.remove("deleted");
    return record;
}

// A regular file of this user's that no one else may change, not followed through a link.
bool isOwnFile(const QString& path)
{
    return PrivateFiles::readOwn(path, 0).has_value();
}

} // namespace

// One connection, with statements that throw FileError naming the database.
class ServiceStore::Database
{
public:
    // `file` names it in messages; `opened` is the same file by the path the folder walk
    // resolved, with no link on the way: SQLite refuses a link in any folder of the path.
    Database(const QString& file, const QByteArray& opened)
        : m_file(file)
    {
        // Made 0600 before SQLite sees it; its log files take the same mode. The program's own
        // file: one that others could change loses their write access (an ACL entry's too, as
        // its mask is the group bits), nothing more.
        const QByteArray& name = opened;
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            fail(errno == ELOOP ? QStringLiteral("it is a link")
                                : QStringLiteral("could not be opened"));
        struct stat status = {};
        bool own =
            ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
        if (const QString who = own ? PrivateFiles::whoElseMayChange(fd) : QString();
            !who.isEmpty()) {
            own = ::fchmod(fd, status.st_mode & 0755) == 0;
            // The path shown, and who else may write to it.
            const LogFile::AsShown shown;
            if (own)
                qCWarning(lcServer).noquote()
                    << QStringLiteral("the library “%1” could be changed by others (%2): their "
                                      "write access is taken away")
                           .arg(PrivateFiles::shownPath(file), who);
        }
        ::close(fd);
        if (!own)
            fail(QStringLiteral("is not this user's own file"));
        try {
            for (const char* log : {"-wal", "-shm"})
                PrivateFiles::checkOwnFile(opened + log);
        } catch (const FileError& e) {
            fail(e.message());
        }
        if (sqlite3_open_v2(name.constData(), &m_db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                            nullptr) != SQLITE_OK)
            fail();
        sqlite3_busy_timeout(m_db, 5000);
        // The first statements read the file's header: a file that is not a database fails here.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec(schema);
    }
    ~Database() { sqlite3_close(m_db); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    [[noreturn]] void fail(QString what = {}) const
    {
        bool writing = false;
        if (what.isEmpty()) {
            what = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("no memory");
            writing = m_db && isWriteFailure(sqlite3_extended_errcode(m_db));
        }
        throw FileError((writing
                             ? QStringLiteral("The service's library “%1” could not be written: %2")
                             : QStringLiteral("The service's library “%1” does not read: %2"))
                            .arg(PrivateFiles::shownPath(m_file), what));
    }

    // A write refused by the disk: full, past the file size limit, or failing.
    static bool isWriteFailure(int code)
    {
        return code == SQLITE_FULL || code == SQLITE_IOERR_WRITE || code == SQLITE_IOERR_FSYNC ||
               code == SQLITE_IOERR_DIR_FSYNC || code == SQLITE_IOERR_TRUNCATE ||
               code == SQLITE_IOERR_SHMSIZE;
    }

    // Set by each commit: failures noted once per episode start a new one after a write went
    // through.
    bool committed = false;

    void exec(const char* sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail();
    }

#if ONDREL_SERVICE_TEST_HOOKS
    qint64 pagesFetched()
    {
        int hits = 0;
        int misses = 0;
        int highest = 0;
        sqlite3_db_status(m_db, SQLITE_DBSTATUS_CACHE_HIT, &hits, &highest, 0);
        sqlite3_db_status(m_db, SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 0);
        return qint64(hits) + misses;
    }
#endif

    class Statement
    {
    public:
        Statement(Database& db, const char* sql)
            : m_db(db)
        {
            if (sqlite3_prepare_v2(db.m_db, sql, -1, &m_statement, nullptr) != SQLITE_OK)
                db.fail();
        }
        ~Statement() { sqlite3_finalize(m_statement); }
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;

        Statement& bind(int index, const QByteArray& text)
        {
            check(sqlite3_bind_text(m_statement, index, text.constData(), int(text.size()),
                                    SQLITE_TRANSIENT));
            return *this;
        }
        Statement& bind(int index, const QString& text) { return bind(index, text.toUtf8()); }
        Statement& bind(int index, qint64 value)
        {
            check(sqlite3_bind_int64(m_statement, index, value));
            return *this;
        }
        // True while there is a row.
        bool step()
        {
            const int rc = sqlite3_step(m_statement);
            if (rc == SQLITE_ROW)
                return true;
            if (rc != SQLITE_DONE)
                m_db.fail();
            return false;
        }
        void run() { step(); }
        qint64 integer(int column) const { return sqlite3_column_int64(m_statement, column); }
        QByteArray bytes(int column) const
        {
            const auto* data = static_cast<const char*>(sqlite3_column_blob(m_statement, column));
            return QByteArray(data, sqlite3_column_bytes(m_statement, column));
        }
        QString text(int column) const { return QString::fromUtf8(bytes(column)); }

    private:
        void check(int rc)
        {
            if (rc != SQLITE_OK)
                m_db.fail();
        }
        Database& m_db;
        sqlite3_stmt* m_statement = nullptr;
    };

    // One transaction per call: committed by `commit()`, rolled back otherwise.
    class Transaction
    {
    public:
        explicit Transaction(Database& db)
            : m_db(db)
        {
            m_db.exec("BEGIN IMMEDIATE");
        }
        ~Transaction()
        {
            if (!m_done)
                sqlite3_exec(m_db.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void commit()
        {
            m_db.exec("COMMIT");
            m_done = true;
            m_db.committed = true;
        }

    private:
        Database& m_db;
        bool m_done = false;
    };

    std::optional<QString> meta(const char* key)
    {
        Statement s(*this, "SELECT value FROM meta WHERE key = ?");
        s.bind(1, QByteArray(key));
        if (!s.step())
            return std::nullopt;
        return s.text(0);
    }
    void setMeta(const char* key, const QString& value)
    {
        Statement(*this, "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)")
            .bind(1, QByteArray(key))
            .bind(2, value)
            .run();
    }
    qint64 revision(const QString& library)
    {
        Statement s(*this, "SELECT revision FROM libraries WHERE library = ?");
        s.bind(1, library);
        return s.step() ? s.integer(0) : 0;
    }
    void setRevision(const QString& library, qint64 revision)
    {
        Statement(*this, "INSERT OR REPLACE INTO libraries (library, revision) VALUES (?, ?)")
            .bind(1, library)
            .bind(2, revision)
            .run();
    }
    void putRecord(const QString& library, const QJsonObject& stored, qint64 version,
                   qint64 revision)
    {
        Statement(*this, "INSERT OR REPLACE INTO records (library, id, record, deleted, version, "
                         "revision) VALUES (?, ?, ?, ?, ?, ?)")
            .bind(1, library)
            .bind(2, stored.value("id").toString())
            .bind(3, compact(stored))
            .bind(4, qint64(stored.value("deleted").toBool()))
            .bind(5, version)
            .bind(6, revision)
            .run();
    }
    void rememberMutation(const QString& library, const QString& id, const QJsonObject& answer)
    {
        Statement(*this, "INSERT OR IGNORE INTO mutations (library, id, answer) VALUES (?, ?, ?)")
            .bind(1, library)
            .bind(2, id)
            .bind(3, compact(answer))
            .run();
        Statement(*this, "DELETE FROM mutations WHERE seq <= (SELECT max(seq) FROM mutations) - ?")
            .bind(1, rememberedMutations)
            .run();
    }

private:
    QString m_file;
    sqlite3* m_db = nullptr;
};

using Statement = ServiceStore::Database::Statement;
using Transaction = ServiceStore::Database::Transaction;

ServiceStore::ServiceStore(QString folder)
    : m_folder(std::move(folder))
{
    // Its key, certificate and library are trusted as this user's: the folder must be this
    // user's own and no link, and every folder on the way to it one that no one else could
    // change (a sticky folder lets no one replace what is not theirs). Checked before anything in
    // it is touched; then made private itself. What is in it is checked where it is used: a key
    // or certificate others could change is made anew, a review piece that is not this user's
    // alone counts as missing, and the library must be this user's own file.
    PrivateFiles::ensureFolder(m_folder, PrivateFiles::Existing::MustBeOwn);
    m_resolvedFolder = PrivateFiles::trustedPath(m_folder);
    try {
        database();
    } catch (const FileError& e) {
        // Each call tries again and reports it.
        reportFailure(e);
    }
}

void ServiceStore::openLibrary()
{
    database();
}

void ServiceStore::reportFailure(const FileError& e)
{
    // Once per episode: the same failure is noted again only after a write went through.
    const bool recovered = m_database && std::exchange(m_database->committed, false);
    if (!recovered && e.message() == m_reportedFailure)
        return;
    m_reportedFailure = e.message();
    LogFile::warn(lcServer(), "", e);
}

ServiceStore::~ServiceStore() = default;

QString ServiceStore::path(const QString& name) const
{
    return QDir(m_folder).filePath(name);
}

ServiceStore::Database& ServiceStore::database()
{
    if (!m_database) {
        auto db = std::make_unique<Database>(
            path(databaseFileName), m_resolvedFolder + '/' + PathBytes::encode(databaseFileName));
        importEarlierFiles(*db);
        m_database = std::move(db);
    }
    return *m_database;
}

void ServiceStore::importEarlierFiles(Database& db)
{
    const QStringList names{accountFile, sessionsFile, workspaceFile, stateFile};
    QHash<QString, QJsonObject> files;
    for (const QString& name : names) {
        const QString file = path(name);
        struct stat status = {};
        if (::lstat(PathBytes::encode(file).constData(), &status) != 0)
            continue;
        // A file someone else could have put there does not read either.
        const QJsonDocument document =
            QJsonDocument::fromJson(PrivateFiles::readOwn(file, qint64(1) << 31).value_or(""));
        // Never taken for an empty library: it stays until it reads.
        if (!document.isObject())
            throw FileError(QStringLiteral("The service's earlier library file “%1” does not read")
                                .arg(PrivateFiles::shownPath(file)));
        files.insert(name, document.object());
    }
    if (files.isEmpty())
        return;

    Transaction t(db);
    const QString account = files.value(accountFile).value("id").toString();
    if (!account.isEmpty() && !db.meta("accountId")) {
        db.setMeta("accountId", account);
        db.setMeta("createdAt", files.value(accountFile).value("createdAt").toString());
    }
    for (const QJsonValue& digest : files.value(sessionsFile).value("sessions").toArray()) {
        if (isDigest(digest.toString()))
            Statement(db, "INSERT OR IGNORE INTO sessions (digest) VALUES (?)")
                .bind(1, digest.toString())
                .run();
    }
    const qint64 port = files.value(stateFile).value("port").toInteger(0);
    if (port > 0)
        db.setMeta("lastPort", QString::number(port));
    const QJsonObject workspace = files.value(workspaceFile);
    if (!account.isEmpty() && !workspace.isEmpty()) {
        db.setRevision(account, workspace.value("revision").toInteger(0));
        const QJsonObject entries = workspace.value("records").toObject();
        for (auto e = entries.begin(); e != entries.end(); ++e) {
            const QJsonObject entry = e.value().toObject();
            db.putRecord(account, storedForm(entry.value("record").toObject()),
                         entry.value("version").toInteger(0), entry.value("revision").toInteger(0));
        }
        for (const QJsonValue& m : workspace.value("mutations").toArray()) {
            QJsonObject record = m.toObject().value("record").toObject();
            const qint64 version = record.value("version").toInteger(0);
            db.rememberMutation(account, m.toObject().value("id").toString(),
                                QJsonObject{{"record", withVersion(storedForm(record), version)}});
        }
    }
    t.commit();
    // Their content lives in the database now.
    for (auto f = files.keyBegin(); f != files.keyEnd(); ++f)
        PathBytes::remove(path(*f));
    qCInfo(lcServer) << "took over the library of an earlier version:" << files.keys();
}

std::optional<QString> ServiceStore::accountId()
{
    const auto id = database().meta("accountId");
    if (!id || id->isEmpty())
        return std::nullopt;
    return id;
}

QString ServiceStore::ensureAccount()
{
    Database& db = database();
    Transaction t(db);
    if (const auto id = db.meta("accountId"); id && !id->isEmpty())
        return *id;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    db.setMeta("accountId", id);
    db.setMeta("createdAt", QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    t.commit();
    return id;
}

void ServiceStore::deleteAccount()
{
    Database& db = database();
    {
        Transaction t(db);
        db.exec("DELETE FROM sessions; DELETE FROM libraries; DELETE FROM records; "
                "DELETE FROM mutations; DELETE FROM review_missing; "
                "DELETE FROM meta WHERE key IN ('accountId', 'createdAt')");
        t.commit();
    }
    // Never through a link: only what is in the service's own folder goes.
    const int folder = ::open(PathBytes::encode(m_folder).constData(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        throw FileError(
            QStringLiteral("Could not remove “%1”").arg(PrivateFiles::shownPath(reviewFolder())),
            errno);
    try {
        PrivateFiles::removeAt(folder, reviewName, reviewFolder());
    } catch (...) {
        ::close(folder);
        throw;
    }
    ::close(folder);
}

ServiceStore::Usage ServiceStore::usage(const QString& period)
{
    try {
        const QJsonObject o =
            QJsonDocument::fromJson(database().meta("usage").value_or(QString()).toUtf8()).object();
        if (o.value("period").toString() != period)
            return {};
        return {std::max<qint64>(0, o.value("dictationSeconds").toInteger()),
                std::max<qint64>(0, o.value("notesSeconds").toInteger())};
    } catch (const FileError&) {
        return {};
    }
}

void ServiceStore::addUsage(const QString& period, Usage seconds)
{
    try {
        Database& db = database();
        Transaction t(db);
        const Usage before = usage(period);
        const QJsonObject o{
            {"period", period},
            {"dictationSeconds", before.dictationSeconds + seconds.dictationSeconds},
            {"notesSeconds", before.notesSeconds + seconds.notesSeconds}};
        db.setMeta("usage", QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        t.commit();
    } catch (const FileError& e) {
        reportFailure(e);
    }
}

void ServiceStore::addSession(const QString& token)
{
    Database& db = database();
    Transaction t(db);
    Statement(db, "INSERT OR IGNORE INTO sessions (digest) VALUES (?)")
        .bind(1, digestOf(token))
        .run();
    t.commit();
}

bool ServiceStore::hasSession(const QString& token)
{
    Statement s(database(), "SELECT 1 FROM sessions WHERE digest = ?");
    s.bind(1, digestOf(token));
    return s.step();
}

void ServiceStore::removeSession(const QString& token)
{
    Database& db = database();
    Transaction t(db);
    Statement(db, "DELETE FROM sessions WHERE digest = ?").bind(1, digestOf(token)).run();
    t.commit();
}

std::optional<quint16> ServiceStore::lastPort()
{
    try {
        const qint64 port = database().meta("lastPort").value_or(QString()).toLongLong();
        if (port <= 1024 || port > 65535)
            return std::nullopt;
        return quint16(port);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

void ServiceStore::setLastPort(quint16 port)
{
    try {
        Database& db = database();
        Transaction t(db);
        db.setMeta("lastPort", QString::number(port));
        t.commit();
    } catch (const FileError& e) {
        reportFailure(e);
    }
}

ServiceStore::EncodedAnswer ServiceStore::workspaceRead(qint64 sinceRevision)
{
    Database& db = database();
    const QString library = accountId().value_or(QString());
    Transaction t(db); // one consistent view of the library
    const qint64 revision = db.revision(library);
    // A revision from a library this one does not know (the account was made again): everything,
    // with 409 so the client takes the new revision.
    const bool unknown = sinceRevision > revision;
    const bool everything = sinceRevision < 0 || unknown;
    Statement s(db, everything ? "SELECT record, version FROM records WHERE library = ? AND "
                                 "deleted = 0 ORDER BY revision"
                               : "SELECT record, version FROM records WHERE library = ? AND "
                                 "revision > ? ORDER BY revision");
    s.bind(1, library);
    if (!everything)
        s.bind(2, sinceRevision);
    // The same bytes as the object {"records": [...], "revision": n} encoded compactly.
    EncodedAnswer a{unknown ? 409 : 200, "{\"records\":["};
    for (bool first = true; s.step(); first = false) {
        if (!first)
            a.body += ',';
        const QByteArray record = compact(withVersion(objectOf(s.bytes(0)), s.integer(1)));
        a.body.append(record.constData(), size_t(record.size()));
    }
    a.body += "],\"revision\":" + std::to_string(revision) + '}';
    return a;
}

ServiceStore::Answer ServiceStore::workspaceSave(const QJsonObject& record, qint64 expectedVersion,
                                                 const QString& mutationId)
{
    const QJsonValue id = record.value("id");
    const QJsonValue kind = record.value("kind");
    if (!id.isString() || id.toString().isEmpty() || id.toString().size() > maximumIdCharacters ||
        !kind.isString() || !recordKinds.contains(kind.toString()) || mutationId.isEmpty() ||
        (record.contains("deleted") && !record.value("deleted").isBool()))
        return {400, QJsonObject{{"error", "invalid_record"}}};

    Database& db = database();
    const QString library = accountId().value_or(QString());
    Transaction t(db);
    {
        Statement known(db, "SELECT answer FROM mutations WHERE library = ? AND id = ?");
        known.bind(1, library).bind(2, mutationId);
        if (known.step())
            return {200, objectOf(known.bytes(0))};
    }
    QJsonObject current;
    qint64 version = 0;
    QJsonObject stored = storedForm(record);
    {
        // One record per UUID, and one settings record, in any letter case, under the spelling
        // it was first saved with; where older data holds two, the one spelt as asked.
        const bool anyCase = !QUuid::fromString(id.toString()).isNull() ||
                             id.toString().compare(u"writing-settings", Qt::CaseInsensitive) == 0;
        Statement s(db, anyCase ? "SELECT record, version, id FROM records WHERE library = ?1 AND "
                                  "lower(id) = lower(?2) ORDER BY id = ?2 DESC LIMIT 1"
                                : "SELECT record, version, id FROM records WHERE library = ?1 AND "
                                  "id = ?2");
        s.bind(1, library).bind(2, id.toString());
        if (s.step()) {
            current = objectOf(s.bytes(0));
            version = s.integer(1);
            stored.insert("id", s.text(2));
        }
    }
    QJsonObject answer;
    if (!current.isEmpty() && stored == current) {
        // Nothing to change: a client that lost its baseline gets the version it has.
        answer = QJsonObject{{"record", withVersion(current, version)}};
    } else if (expectedVersion != version) {
        QJsonObject refusal{{"error", "version_conflict"}};
        if (!current.isEmpty())
            refusal.insert("record", withVersion(current, version));
        return {409, refusal};
    } else {
        const qint64 revision = db.revision(library) + 1;
        db.putRecord(library, stored, version + 1, revision);
        db.setRevision(library, revision);
        answer = QJsonObject{{"record", withVersion(stored, version + 1)}};
    }
    db.rememberMutation(library, mutationId, answer);
    t.commit();
    return {200, answer};
}

qint64 ServiceStore::workspaceCount()
{
    Statement s(database(), "SELECT count(*) FROM records WHERE library = ? AND deleted = 0");
    s.bind(1, accountId().value_or(QString()));
    s.step();
    return s.integer(0);
}

#if ONDREL_SERVICE_TEST_HOOKS
qint64 ServiceStore::pagesFetchedForTests()
{
    return database().pagesFetched();
}
#endif

QString ServiceStore::reviewFolder() const
{
    return path(reviewName);
}

QString ServiceStore::reviewSubfolder(const QString& name) const
{
    // One folder at a time, each a real folder of this user's: never written through a link.
    PrivateFiles::ensureFolder(reviewFolder(), PrivateFiles::Existing::MustBeOwn);
    const QString folder = QDir(reviewFolder()).filePath(name);
    PrivateFiles::ensureFolder(folder, PrivateFiles::Existing::MustBeOwn);
    return folder;
}

ServiceStore::Answer ServiceStore::reviewChunk(const QString& hash, const QByteArray& data)
{
    if (!isDigest(hash))
        return {400, QJsonObject{{"error", "invalid_hash"}}};
    if (data.size() > reviewPieceBytes)
        return {400, QJsonObject{{"error", "chunk_too_large"}}};
    if (QString::fromLatin1(Sha256::hash(data).toHex()) != hash)
        return {400, QJsonObject{{"error", "hash_mismatch"}}};
    const QString file = QDir(reviewSubfolder(QStringLiteral("chunks"))).filePath(hash);
    // Anything else in its place (a link included, or a piece no longer the same) is replaced.
    if (PrivateFiles::readOwn(file, reviewPieceBytes + 1) != data)
        PrivateFiles::writeAtomically(file, data);
    return {200, QJsonObject{{"saved", true}}};
}

ServiceStore::Answer ServiceStore::reviewCommit(const QJsonObject& manifest)
{
    const QJsonValue files = manifest.value("files");
    if (manifest.isEmpty() || !files.isArray())
        return {400, QJsonObject{{"error", "invalid_manifest"}}};
    const QDir chunks(reviewSubfolder(QStringLiteral("chunks")));
    QStringList missing;
    for (const QJsonValue& f : files.toArray()) {
        if (!f.isObject())
            return {400, QJsonObject{{"error", "invalid_manifest"}}};
        for (const QJsonValue& c : f.toObject().value("chunks").toArray()) {
            if (!isDigest(c.toString()))
                return {400, QJsonObject{{"error", "invalid_manifest"}}};
            // A piece gone with an account deletion is never sent again: the record is kept
            // without it rather than blocking every later upload.
            if (!isOwnFile(chunks.filePath(c.toString())) && !missing.contains(c.toString()))
                missing.append(c.toString());
        }
    }
    // Named by the record's own id when it has a plain one, so a repeated commit replaces it.
    static const QRegularExpression plainId(QStringLiteral("^[A-Za-z0-9._-]{1,120}$"));
    QString name = manifest.value("id").toString();
    if (!plainId.match(name).hasMatch() || name.startsWith(QLatin1Char('.')))
        name = QString::fromLatin1(Sha256::hash(compact(manifest)).toHex());
    Database& db = database();
    Transaction t(db);
    Statement(db, "DELETE FROM review_missing WHERE record = ?").bind(1, name).run();
    for (const QString& hash : missing)
        Statement(db, "INSERT INTO review_missing (record, hash) VALUES (?, ?)")
            .bind(1, name)
            .bind(2, hash)
            .run();
    const QString records = reviewSubfolder(QStringLiteral("records"));
    PrivateFiles::writeAtomically(QDir(records).filePath(name + ".json"), compact(manifest));
    t.commit();
    if (!missing.isEmpty())
        qCInfo(lcServer) << "kept review record" << name << "without" << missing.size()
                         << "pieces it named";
    return {200, QJsonObject{{"saved", true}}};
}

QStringList ServiceStore::reviewMissing(const QString& recordName)
{
    Statement s(database(), "SELECT hash FROM review_missing WHERE record = ? ORDER BY hash");
    s.bind(1, recordName);
    QStringList hashes;
    while (s.step())
        hashes.append(s.text(0));
    return hashes;
}
