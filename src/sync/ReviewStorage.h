#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <set>
#include <vector>

// An audio file opened by whoever offered it, so it can be read after its path is gone (a
// dictation's recording is deleted once its text is placed). Closed with the last holder.
class ReviewAudioFile
{
public:
    // Nothing when the file cannot be opened for reading. Throws FileError, opening nothing, when
    // it is a link or someone else owns or could change it or a folder on the way.
    static std::shared_ptr<ReviewAudioFile> open(const QString& path);
    ~ReviewAudioFile();
    ReviewAudioFile(const ReviewAudioFile&) = delete;
    ReviewAudioFile& operator=(const ReviewAudioFile&) = delete;

    int descriptor() const { return m_fd; }

private:
    explicit ReviewAudioFile(int fd)
        : m_fd(fd)
    {}
    int m_fd = -1;
};

// One record offered to the archive: a dictation outcome or a written note.
struct ReviewRecord
{
    struct Audio
    {
        QString name; // as the reviewer sees it
        QString path;
        std::shared_ptr<ReviewAudioFile> opened; // read instead of `path` when set
    };

    QString feature; // "dictation" or "notes"
    QString group;   // the dictation's or note's identifier, lower case
    qint64 createdMs = 0;
    QString title;
    QString state;
    QByteArray data; // "record.json"
    std::vector<Audio> audio;
};

// One account's review archive on disk: content pieces named by their digest, record manifests
// waiting in the outbox, markers of pieces the service took, descriptors of audio files already
// cut, the digest of each group's last record, and manifests that could never be sent. Every
// file is written atomically, 0600; every folder is 0700. Not thread-safe: the archive's worker
// is its only user. File failures throw FileError.
class ReviewStorage
{
public:
    static constexpr qint64 pieceBytes = 2'000'000;
    static constexpr qint64 queueBytesLimit = 512'000'000;
    static constexpr int outboxLimit = 2000;

    static inline const QString chunksFolder = QStringLiteral("chunks");
    static inline const QString outboxFolder = QStringLiteral("outbox");
    static inline const QString sentFolder = QStringLiteral("sent");
    static inline const QString fileCacheFolder = QStringLiteral("file-cache");
    static inline const QString snapshotsFolder = QStringLiteral("snapshots");
    static inline const QString rejectedFolder = QStringLiteral("rejected");

    enum class Outcome
    {
        taken,
        unchanged,
        queueFull,
    };

    explicit ReviewStorage(QString folder);
    const QString& folder() const { return m_folder; }

    // The account's folder below `root`: its identifier when it is a plain name, else the
    // identifier's digest, so no account can name a path.
    static QString accountFolder(const QString& root, const QString& accountId);

    // Takes one record: pieces, then its manifest, then the group's snapshot. `capturedMs`
    // begins the record's identifier.
    Outcome capture(const ReviewRecord& record, qint64 capturedMs, const QString& version);

    QJsonObject descriptor(const QString& name, const QString& type, const QByteArray& data);
    // Nothing when the file is gone.
    std::optional<QJsonObject> audioDescriptor(const ReviewRecord::Audio& audio);
    QString saveChunk(QByteArrayView bytes);
    qint64 directoryBytes(const QString& name) const;

    static QString hash(QByteArrayView bytes);
    static bool isDigest(const QString& text);
    static bool isManifestName(const QString& name);
    static bool isWriteLeftover(const QString& name);

    // Upload side. Before a pass: removes write leftovers, moves every manifest that cannot be
    // sent to "rejected", and deletes the pieces no manifest names with the descriptors that
    // name them. Only call it while no capture is half done.
    void tidy();
    struct Pending
    {
        QString name;
        QJsonObject manifest;
        QStringList digests; // every piece it names, in order, repeats kept
    };
    // The oldest `count` manifests that can be sent (after tidy()).
    std::vector<Pending> pending(int count) const;
    bool isSent(const QString& digest) const;
    QByteArray readChunk(const QString& digest) const;
    // Marks the piece as taken by the service and drops it from "chunks".
    void acknowledge(const QString& digest);
    void removeManifest(const QString& name);

    QString path(const QString& folder, const QString& name = QString()) const;
    // Creates the account folder and its six folders (0700) where missing.
    void ensureFolders() const;

private:
    QStringList entries(const QString& folder) const;
    // The manifest's pieces when it can be sent; nothing otherwise.
    std::optional<QStringList> sendable(const QString& name, QJsonObject* manifest) const;
    bool cachedDescriptorFits(const QJsonObject& cached, qint64 size) const;
    void reject(const QString& name, const char* why);
    QString snapshotName(const QString& feature, const QString& group) const;

    QString m_folder;
};
