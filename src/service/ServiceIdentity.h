#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The running service as it describes itself in its lock file once it holds the lock: what the
// program needs to know that a service is its own without reading /proc/PID/exe, which a service
// started from a file its user may run but not read (mode 0711) does not show even to that user.
struct ServiceIdentity
{
    static inline const QString lockFileName = QStringLiteral("ondrel-service.lock");

    qint64 processId = 0;
    // When the process started, in clock ticks after boot: a pid taken again by another process
    // has another one.
    quint64 startTime = 0;
    // The executable it runs: its path when it started, and the file's device and inode.
    QString executable;
    quint64 device = 0;
    quint64 inode = 0;

    // This process; nothing when /proc does not tell.
    static std::optional<ServiceIdentity> ofThisProcess();

    QByteArray toJson() const;
    static std::optional<ServiceIdentity> fromJson(const QByteArray& json);
    // From the lock file: a regular file of this user's that others may not read, not a link;
    // nothing otherwise.
    static std::optional<ServiceIdentity> read(const QString& lockFile);

    // True while the process it names is alive, this user's, and the one that started then.
    bool isRunning() const;
    // True when it runs `executable`: the same file, or the one at that path when it started
    // (since replaced by an update, or missing for a moment).
    bool runs(const QString& executable) const;

    // The process holding an flock on `lockFile` (from /proc/locks); 0 when none is found.
    static qint64 lockHolder(const QString& lockFile);
    // “name” (process N), for messages.
    static QString describeProcess(qint64 pid);
};
