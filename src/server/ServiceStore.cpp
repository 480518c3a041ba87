#include "server/ServiceStore.h"

#include "platform/PrivateFiles.h"
#include "platform/Sha256.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>

namespace {

const QString accountFile = QStringLiteral("account.json");
const QString sessionsFile = QStringLiteral("sessions.json");
const QString workspaceFile = QStringLiteral("workspace.json");
const QString stateFile = QStringLiteral("service-state.json");
const QString reviewName = QStringLiteral("review");

// Saves answered again when a client repeats a mutation whose answer it lost.
constexpr qsizetype rememberedMutations = 1000;
constexpr qsizetype maximumIdCharacters = 200;
constexpr qsizetype reviewPieceBytes = 2'000'000;

const QStringList recordKinds = {"settings", "dictation", "word", "snippet", "note"};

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

} // namespace

ServiceStore::ServiceStore(QString folder)
    : m_folder(std::move(folder))
{
    PrivateFiles::ensureFolder(m_folder);
}

QString ServiceStore::path(const QString& name) const
{
    return QDir(m_folder).filePath(name);
}

QJsonObject ServiceStore::readObject(const QString& name) const
{
    QFile file(path(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

void ServiceStore::writeObject(const QString& name, const QJsonObject& object)
{
    PrivateFiles::writeAtomically(path(name), QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<QString> ServiceStore::accountId() const
{
    const QJsonValue id = readObject(accountFile).value("id");
    if (!id.isString() || id.toString().isEmpty())
        return std::nullopt;
    return id.toString();
}

QString ServiceStore::ensureAccount()
{
    if (const auto id = accountId())
        return *id;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    writeObject(accountFile,
                QJsonObject{{"id", id},
                            {"createdAt", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}});
    return id;
}

void ServiceStore::deleteAccount()
{
    for (const QString& name : {sessionsFile, workspaceFile}) {
        if (QFile::exists(path(name)) && !QFile::remove(path(name)))
            throw FileError(QStringLiteral("Could not remove %1").arg(path(name)));
    }
    if (!QDir(reviewFolder()).removeRecursively())
        throw FileError(QStringLiteral("Could not remove %1").arg(reviewFolder()));
    // The account last: until it is gone, a failed deletion can be repeated.
    if (QFile::exists(path(accountFile)) && !QFile::remove(path(accountFile)))
        throw FileError(QStringLiteral("Could not remove %1").arg(path(accountFile)));
}

void ServiceStore::addSession(const QString& token)
{
    QJsonArray sessions = readObject(sessionsFile).value("sessions").toArray();
    sessions.append(digestOf(token));
    writeObject(sessionsFile, QJsonObject{{"sessions", sessions}});
}

bool ServiceStore::hasSession(const QString& token) const
{
    const QString digest = digestOf(token);
    const QJsonArray sessions = readObject(sessionsFile).value("sessions").toArray();
    return std::any_of(sessions.begin(), sessions.end(),
                       [&](const QJsonValue& v) { return v.toString() == digest; });
}

void ServiceStore::removeSession(const QString& token)
{
    const QString digest = digestOf(token);
    QJsonArray kept;
    for (const QJsonValue& v : readObject(sessionsFile).value("sessions").toArray()) {
        if (v.toString() != digest)
            kept.append(v);
    }
    writeObject(sessionsFile, QJsonObject{{"sessions", kept}});
}

std::optional<quint16> ServiceStore::lastPort() const
{
    const qint64 port = readObject(stateFile).value("port").toInteger(0);
    if (port <= 1024 || port > 65535)
        return std::nullopt;
    return quint16(port);
}

void ServiceStore::setLastPort(quint16 port)
{
    writeObject(stateFile, QJsonObject{{"port", port}});
}

ServiceStore::Answer ServiceStore::workspaceRead(qint64 sinceRevision) const
{
    const QJsonObject workspace = readObject(workspaceFile);
    const qint64 revision = workspace.value("revision").toInteger(0);
    const QJsonObject entries = workspace.value("records").toObject();
    // A revision from a library this one does not know (the account was made again): everything,
    // with 409 so the client takes the new revision.
    const bool unknown = sinceRevision > revision;
    const bool everything = sinceRevision < 0 || unknown;
    QJsonArray records;
    for (const QJsonValue& v : entries) {
        const QJsonObject entry = v.toObject();
        const QJsonObject record = entry.value("record").toObject();
        const bool deleted = record.value("deleted").toBool();
        if (everything ? deleted : entry.value("revision").toInteger(0) <= sinceRevision)
            continue;
        records.append(withVersion(record, entry.value("version").toInteger(0)));
    }
    return {unknown ? 409 : 200, QJsonObject{{"revision", revision}, {"records", records}}};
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

    QJsonObject workspace = readObject(workspaceFile);
    QJsonArray mutations = workspace.value("mutations").toArray();
    for (const QJsonValue& m : mutations) {
        if (m.toObject().value("id").toString() == mutationId)
            return {200, QJsonObject{{"record", m.toObject().value("record")}}};
    }
    QJsonObject entries = workspace.value("records").toObject();
    const QJsonObject current = entries.value(id.toString()).toObject();
    const qint64 version = current.value("version").toInteger(0);
    if (expectedVersion != version) {
        QJsonObject answer{{"error", "version_conflict"}};
        if (!current.isEmpty())
            answer.insert("record", withVersion(current.value("record").toObject(), version));
        return {409, answer};
    }

    QJsonObject stored = record;
    stored.remove("version");
    if (record.value("deleted").toBool())
        stored = QJsonObject{{"id", id}, {"kind", kind}, {"deleted", true}};
    else
        stored.insert("deleted", false);
    const qint64 revision = workspace.value("revision").toInteger(0) + 1;
    entries.insert(
        id.toString(),
        QJsonObject{{"record", stored}, {"version", version + 1}, {"revision", revision}});
    const QJsonObject answerRecord = withVersion(stored, version + 1);
    mutations.append(QJsonObject{{"id", mutationId}, {"record", answerRecord}});
    while (mutations.size() > rememberedMutations)
        mutations.removeFirst();
    workspace.insert("revision", revision);
    workspace.insert("records", entries);
    workspace.insert("mutations", mutations);
    writeObject(workspaceFile, workspace);
    return {200, QJsonObject{{"record", answerRecord}}};
}

QString ServiceStore::reviewFolder() const
{
    return path(reviewName);
}

ServiceStore::Answer ServiceStore::reviewChunk(const QString& hash, const QByteArray& data)
{
    if (!isDigest(hash))
        return {400, QJsonObject{{"error", "invalid_hash"}}};
    if (data.size() > reviewPieceBytes)
        return {400, QJsonObject{{"error", "chunk_too_large"}}};
    if (QString::fromLatin1(Sha256::hash(data).toHex()) != hash)
        return {400, QJsonObject{{"error", "hash_mismatch"}}};
    const QString chunks = QDir(reviewFolder()).filePath("chunks");
    PrivateFiles::ensureFolder(chunks);
    const QString file = QDir(chunks).filePath(hash);
    if (!QFile::exists(file))
        PrivateFiles::writeAtomically(file, data);
    return {200, QJsonObject{{"saved", true}}};
}

ServiceStore::Answer ServiceStore::reviewCommit(const QJsonObject& manifest)
{
    const QJsonValue files = manifest.value("files");
    if (manifest.isEmpty() || !files.isArray())
        return {400, QJsonObject{{"error", "invalid_manifest"}}};
    const QDir chunks(QDir(reviewFolder()).filePath("chunks"));
    for (const QJsonValue& f : files.toArray()) {
        if (!f.isObject())
            return {400, QJsonObject{{"error", "invalid_manifest"}}};
        for (const QJsonValue& c : f.toObject().value("chunks").toArray()) {
            if (!isDigest(c.toString()) || !QFile::exists(chunks.filePath(c.toString())))
                return {400, QJsonObject{{"error", "missing_chunk"}}};
        }
    }
    // Named by the record's own id when it has a plain one, so a repeated commit replaces it.
    static const QRegularExpression plainId(QStringLiteral("^[A-Za-z0-9._-]{1,120}$"));
    QString name = manifest.value("id").toString();
    if (!plainId.match(name).hasMatch() || name.startsWith(QLatin1Char('.')))
        name = QString::fromLatin1(
            Sha256::hash(QJsonDocument(manifest).toJson(QJsonDocument::Compact)).toHex());
    const QString records = QDir(reviewFolder()).filePath("records");
    PrivateFiles::ensureFolder(records);
    PrivateFiles::writeAtomically(QDir(records).filePath(name + ".json"),
                                  QJsonDocument(manifest).toJson(QJsonDocument::Compact));
    return {200, QJsonObject{{"saved", true}}};
}
