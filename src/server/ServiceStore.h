#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// The local account's library on disk, in the service's own folder (0700, files 0600, every
// file written atomically): the account, its sessions (kept only as digests), its workspace
// records and its review uploads. Not thread-safe: the server serialises every call.
class ServiceStore
{
public:
    // Opens (creating) `folder`. Throws FileError.
    explicit ServiceStore(QString folder);

    const QString& folder() const { return m_folder; }

    // The account's id; nothing before the first sign-in and after a deletion.
    std::optional<QString> accountId() const;
    // The account, created with a new id when there is none. Throws FileError.
    QString ensureAccount();
    // Removes the account and everything kept for it. Throws FileError.
    void deleteAccount();

    // Sessions are kept as SHA-256 digests of the token.
    void addSession(const QString& token);
    bool hasSession(const QString& token) const;
    void removeSession(const QString& token);

    // The last port the service answered on, to keep it across restarts when it is free.
    std::optional<quint16> lastPort() const;
    void setLastPort(quint16 port);

    // Workspace records. Answers are the bodies and statuses the service sends.
    struct Answer
    {
        int status = 200;
        QJsonObject body;
    };
    Answer workspaceRead(qint64 sinceRevision) const;
    Answer workspaceSave(const QJsonObject& record, qint64 expectedVersion,
                         const QString& mutationId);

    // Review uploads: pieces by digest, then record manifests.
    Answer reviewChunk(const QString& hash, const QByteArray& data);
    Answer reviewCommit(const QJsonObject& manifest);

private:
    QString path(const QString& name) const;
    QJsonObject readObject(const QString& name) const;
    void writeObject(const QString& name, const QJsonObject& object);
    QString reviewFolder() const;

    QString m_folder;
};
