/*
 * Stores records and their audio as pieces of at most `pieceBytes`, each named by the SHA-256 of
 * its content, with a JSON manifest per record that lists its pieces. `capture` saves the pieces,
 * then the manifest in the outbox, then a snapshot digest that lets the next identical record be
 * skipped. On the upload side `tidy` clears what no manifest needs, `pending` hands out manifests
 * whose pieces are all accounted for, and `acknowledge` swaps a piece for a marker in "sent". The
 * folders on disk are the only state these steps share, so the order of writes is what keeps the
 * archive consistent after a kill.
 */
#include "sync/ReviewStorage.h"

#include "platform/JsonCoding.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/Sha256.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcReviewStorage, "review-archive")

namespace {

// The error code comes in by value, so building the message cannot change the code that the
// exception carries.
[[noreturn]] void fail(const QString& what, const QString& path, int error)
{
    throw FileError(
        QStringLiteral("Could not %1 “%2”: %3")
            .arg(what, PrivateFiles::shownPath(path), QString::fromLocal8Bit(std::strerror(error))),
        error);
}

// The archive's own files: one someone else could have put or changed there reads as none.
QByteArray readSmallFile(const QString& path)
{
    // Empty bytes stand for no file. They never equal a 64-character digest, so `capture` then
    // takes the record instead of calling it unchanged.
    return PrivateFiles::readOwn(path, 1 << 20).value_or(QByteArray());
}

// Unreadable bytes, broken JSON and a top level that is not an object all give nothing, so callers
// handle a damaged file like an absent one.
std::optional<QJsonObject> readObject(const QString& path)
{
    // The cast comes before the shift because 1 << 31 does not fit a positive 32-bit int.
    const std::optional<QByteArray> bytes = PrivateFiles::readOwn(path, qint64(1) << 31);
    if (!bytes)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

qint64 pieceCount(qint64 bytes)
{
    // Rounds up: 4,500,000 bytes give 6,499,999 / 2,000,000 = 3 pieces, 4,000,000 give exactly 2,
    // and an empty file gives 0.
    return (bytes + ReviewStorage::pieceBytes - 1) / ReviewStorage::pieceBytes;
}

// Fills `buffer` from `fd` at `offset` until it is full or the file ends; the bytes read.
qint64 readAt(int fd, char* buffer, qint64 size, qint64 offset, const QString& path)
{
    qint64 done = 0;
    while (done < size) {
        // `pread` leaves the descriptor's own position alone, so other holders of the same open
        // file are not disturbed. It may return less than asked before the end, hence the loop.
        const ssize_t n = ::pread(fd, buffer + done, size_t(size - done), off_t(offset + done));
        if (n < 0) {
            // A signal came before any byte was read; the same range is asked for again.
            if (errno == EINTR)
                continue;
            fail(QStringLiteral("read"), path, errno);
        }
        if (n == 0)
            break;
        done += n;
    }
    // Less than `size` means the file ended, which `audioDescriptor` relies on to stop cutting.
    return done;
}

} // namespace

std::shared_ptr<ReviewAudioFile> ReviewAudioFile::open(const QString& path)
{
    // The whole way to it checked first: opened by path after that, it is the file checked.
    PrivateFiles::checkOwnFile(path);
    const int fd = ::open(PathBytes::encode(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // The caller reads `errno` after a null result to tell a missing file from other failures, so
    // nothing that could change it belongs between the open and this return.
    if (fd < 0)
        return nullptr;
    return std::shared_ptr<ReviewAudioFile>(new ReviewAudioFile(fd));
}

ReviewAudioFile::~ReviewAudioFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

ReviewStorage::ReviewStorage(QString folder)
    : m_folder(std::move(folder))
{}

QString ReviewStorage::accountFolder(const QString& root, const QString& accountId)
{
    // `QDir` takes an empty path as the current directory, so an empty root has to stop here.
    if (root.isEmpty())
        throw FileError(QStringLiteral("There is no review archive folder"));
    // "user_42" is kept as it is; "a/b", with its slash, and an empty identifier become 64 hex
    // digits instead.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    const QString name = plain.match(accountId).hasMatch() ? accountId : hash(accountId.toUtf8());
    return QDir(root).filePath(name);
}

// Joins the parts without checking them. A name that comes from stored JSON has to pass `isDigest`
// first, as `sendable` and `cachedDescriptorFits` see to.
QString ReviewStorage::path(const QString& folder, const QString& name) const
{
    const QString base = m_folder + u'/' + folder;
    return name.isEmpty() ? base : base + u'/' + name;
}

QString ReviewStorage::hash(QByteArrayView bytes)
{
    return QString::fromLatin1(Sha256::hash(bytes).toHex());
}

bool ReviewStorage::isDigest(const QString& text)
{
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
    return digest.match(text).hasMatch();
}

bool ReviewStorage::isManifestName(const QString& name)
{
    // Digits, a hyphen, a lower-case UUID and ".json": the form `capture` builds. A change to one
    // needs the same change to the other, or new manifests are neither counted, sent nor tidied.
    static const QRegularExpression manifest(
        QStringLiteral("^[0-9]{1,20}-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
                       "\\.json$"));
    return manifest.match(name).hasMatch();
}

bool ReviewStorage::isWriteLeftover(const QString& name)
{
    // The temporary file of an atomic write that never reached its rename (a kill, a full disk).
    return name.startsWith(u'.') && name.contains(QLatin1String(".tmp-"));
}

void ReviewStorage::ensureFolders() const
{
    PrivateFiles::ensureFolder(m_folder);
    for (const QString& name :
         {chunksFolder, outboxFolder, sentFolder, fileCacheFolder, snapshotsFolder, rejectedFolder})
        PrivateFiles::ensureFolder(path(name));
}

QStringList ReviewStorage::entries(const QString& folder) const
{
    return PathBytes::names(path(folder));
}

qint64 ReviewStorage::directoryBytes(const QString& name) const
{
    qint64 total = 0;
    for (const QString& entry : entries(name)) {
        struct stat info
        {};
        // `lstat` measures a link itself, not its target. An entry that cannot be examined adds
        // nothing to the total.
        if (::lstat(PathBytes::encode(path(name, entry)).constData(), &info) == 0)
            total += info.st_size;
    }
    return total;
}

QString ReviewStorage::saveChunk(QByteArrayView bytes)
{
    const QString digest = hash(bytes);
    // Equal content has an equal name, so a piece shared by several records is stored once. A
    // marker in "sent" is enough too: the service has that content already, and writing it again
    // would only queue it again.
    if (PathBytes::exists(path(chunksFolder, digest)) ||
        PathBytes::exists(path(sentFolder, digest)))
        return digest;
    PrivateFiles::writeAtomically(path(chunksFolder, digest), bytes.toByteArray());
    return digest;
}

QJsonObject ReviewStorage::descriptor(const QString& name, const QString& type,
                                      const QByteArray& data)
{
    QJsonArray chunks;
    // 4,500,000 bytes are cut at 0, 2,000,000 and 4,000,000, the last piece being 500,000 long;
    // `std::min` keeps that slice inside the data. Empty data gives an empty list.
    for (qint64 offset = 0; offset < data.size(); offset += pieceBytes)
        chunks.append(saveChunk(
            QByteArrayView(data).sliced(offset, std::min(pieceBytes, data.size() - offset))));
    return QJsonObject{{"name", name}, {"type", type}, {"bytes", data.size()}, {"chunks", chunks}};
}

// A cached descriptor spares reading the audio again, but it holds only while each piece it names
// is still waiting or marked as sent.
bool ReviewStorage::cachedDescriptorFits(const QJsonObject& cached, qint64 size) const
{
    const QJsonValue bytes = cached.value(QStringLiteral("bytes"));
    const QJsonValue chunks = cached.value(QStringLiteral("chunks"));
    // JSON numbers are doubles, so the size is compared as one; whole numbers up to 2^53 compare
    // exactly.
    if (!cached.value(QStringLiteral("name")).isString() ||
        !cached.value(QStringLiteral("type")).isString() || !bytes.isDouble() ||
        bytes.toDouble() != double(size) || !chunks.isArray())
        return false;
    const QJsonArray list = chunks.toArray();
    if (list.size() != pieceCount(size))
        return false;
    for (const QJsonValue& chunk : list) {
        const QString digest = chunk.toString();
        // `isDigest` stands before the existence checks so that text from the cache file is not
        // put into a path unless it has the form of a digest.
        if (!chunk.isString() || !isDigest(digest) ||
            (!PathBytes::exists(path(chunksFolder, digest)) &&
             !PathBytes::exists(path(sentFolder, digest))))
            return false;
    }
    return true;
}

std::optional<QJsonObject> ReviewStorage::audioDescriptor(const ReviewRecord::Audio& audio)
{
    std::shared_ptr<ReviewAudioFile> file = audio.opened;
    if (!file) {
        file = ReviewAudioFile::open(audio.path);
        if (!file) {
            // A file that is gone is an expected case, which `capture` lists under "missingAudio".
            // Other errors throw and end the capture before its manifest is written.
            if (errno == ENOENT || errno == ENOTDIR)
                return std::nullopt;
            fail(QStringLiteral("open"), audio.path, errno);
        }
    }
    struct stat info
    {};
    // Asks the open descriptor, not the path, so it also works for a recording deleted since it
    // was opened.
    if (::fstat(file->descriptor(), &info) != 0)
        fail(QStringLiteral("read"), audio.path, errno);
    // Nanoseconds: a rewrite of the same size within one second is a different file.
    const qint64 modified = qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    // Path, size and modification time together stand for the content. A change to one of them
    // gives another cache name, and the file is cut anew.
    const QString fingerprint = audio.path + u'|' + QString::number(qint64(info.st_size)) + u'|' +
                                QString::number(modified);
    const QString cachePath = path(fileCacheFolder, hash(fingerprint.toUtf8()) + ".json");
    if (const std::optional<QJsonObject> cached = readObject(cachePath);
        cached && cachedDescriptorFits(*cached, info.st_size))
        return *cached;

    QJsonArray chunks;
    QByteArray buffer(pieceBytes, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        // `total` is both the bytes read so far and the offset of the next piece.
        const qint64 n = readAt(file->descriptor(), buffer.data(), pieceBytes, total, audio.path);
        // Reached when the length is an exact multiple: 4,000,000 bytes give two full pieces, then
        // a read of 0. Without this an empty third piece would be saved.
        if (n == 0)
            break;
        chunks.append(saveChunk(QByteArrayView(buffer.constData(), n)));
        total += n;
        if (n < pieceBytes)
            break;
    }
    const QString type = audio.name.endsWith(QLatin1String(".wav")) ? QStringLiteral("audio/wav")
                                                                    : QStringLiteral("audio/mp4");
    // "bytes" is what was really read, not the size from `fstat`, so it agrees with the pieces
    // listed.
    const QJsonObject descriptor{
        {"name", audio.name}, {"type", type}, {"bytes", total}, {"chunks", chunks}};
    // Written after the pieces, so a kill while cutting leaves no descriptor that names pieces not
    // yet saved.
    PrivateFiles::writeAtomically(cachePath, Json::serialize(descriptor));
    return descriptor;
}

QString ReviewStorage::snapshotName(const QString& feature, const QString& group) const
{
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    static const QRegularExpression word(QStringLiteral("^[a-z]{1,32}$"));
    if (word.match(feature).hasMatch() && uuid.match(group).hasMatch())
        return feature + u'-' + group;
    // The line break keeps pairs such as "ab" + "c" and "a" + "bc" apart. The result has no
    // hyphen, so it cannot meet a name of the plain form above.
    return hash((feature + u'\n' + group).toUtf8());
}

ReviewStorage::Outcome ReviewStorage::capture(const ReviewRecord& record, qint64 capturedMs,
                                              const QString& version)
{
    ensureFolders();
    // Counts what already waits, not what this record adds: at exactly 512,000,000 bytes one more
    // record is still taken and may carry the folder past the limit. Both limits are tested before
    // any piece is written.
    if (directoryBytes(chunksFolder) > queueBytesLimit)
        return Outcome::queueFull;
    qsizetype manifests = 0;
    for (const QString& name : entries(outboxFolder))
        manifests += isManifestName(name) ? 1 : 0;
    if (manifests >= outboxLimit)
        return Outcome::queueFull;

    // Only the data and the state decide whether a record is new; a title or audio list that
    // differs without touching either still counts as unchanged.
    const QString snapshot = hash(record.data + record.state.toUtf8());
    const QString snapshotPath = path(snapshotsFolder, snapshotName(record.feature, record.group));
    if (QString::fromLatin1(readSmallFile(snapshotPath)) == snapshot)
        return Outcome::unchanged;

    // Becomes the manifest's file name as well. The UUID keeps two records of the same millisecond
    // apart.
    const QString id = QString::number(capturedMs) + u'-' +
                       QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    QJsonArray files{
        descriptor(QStringLiteral("record.json"), QStringLiteral("application/json"), record.data)};
    QJsonArray missing;
    for (const ReviewRecord::Audio& audio : record.audio) {
        if (std::optional<QJsonObject> file = audioDescriptor(audio))
            files.append(*file);
        else
            missing.append(audio.name);
    }
    const QJsonObject manifest{
        {"schemaVersion", 1},
        {"id", id},
        {"groupId", record.group},
        {"feature", record.feature},
        {"platform", "linux"},
        {"version", version},
        {"createdAt", record.createdMs},
        {"capturedAt", capturedMs},
        {"title", record.title},
        {"state", record.state},
        {"files", files},
        {"missingAudio", missing},
    };
    // Everything the manifest names is on disk by now. A failure earlier leaves only unnamed
    // pieces, which `tidy` deletes.
    PrivateFiles::writeAtomically(path(outboxFolder, id + ".json"), Json::serialize(manifest));
    // Last, because it makes the next identical record count as unchanged. Written before the
    // manifest, a kill between the two would lose the record; in this order it can at worst be
    // queued twice.
    PrivateFiles::writeAtomically(snapshotPath, snapshot.toLatin1());
    return Outcome::taken;
}

// All or nothing: one malformed entry, or one piece neither waiting nor sent, makes the whole
// manifest unsendable.
std::optional<QStringList> ReviewStorage::sendable(const QString& name, QJsonObject* manifest) const
{
    const std::optional<QJsonObject> object = readObject(path(outboxFolder, name));
    if (!object || object->isEmpty())
        return std::nullopt;
    const QJsonValue files = object->value(QStringLiteral("files"));
    if (!files.isArray())
        return std::nullopt;
    QStringList digests;
    for (const QJsonValue& file : files.toArray()) {
        if (!file.isObject())
            return std::nullopt;
        const QJsonValue chunks = file.toObject().value(QStringLiteral("chunks"));
        if (!chunks.isArray())
            continue; // a file without pieces
        for (const QJsonValue& chunk : chunks.toArray()) {
            // Checked before it goes into any path.
            if (!chunk.isString() || !isDigest(chunk.toString()))
                return std::nullopt;
            const QString digest = chunk.toString();
            if (!isSent(digest) && !PathBytes::exists(path(chunksFolder, digest)))
                return std::nullopt;
            digests.append(digest);
        }
    }
    // Filled only on success; `tidy` passes null because it needs just the digests.
    if (manifest)
        *manifest = *object;
    return digests;
}

void ReviewStorage::reject(const QString& name, const char* why)
{
    qCWarning(lcReviewStorage) << "set aside review record" << name << "that" << why;
    // Within the archive a rename moves the manifest in one step, and it replaces one of the same
    // name already set aside.
    if (::rename(PathBytes::encode(path(outboxFolder, name)).constData(),
                 PathBytes::encode(path(rejectedFolder, name)).constData()) != 0)
        fail(QStringLiteral("set aside"), path(outboxFolder, name), errno);
}

void ReviewStorage::tidy()
{
    ensureFolders();
    for (const QString& folder : {chunksFolder, outboxFolder, sentFolder, fileCacheFolder,
                                  snapshotsFolder, rejectedFolder}) {
        for (const QString& name : entries(folder)) {
            if (isWriteLeftover(name))
                PathBytes::remove(path(folder, name));
        }
    }

    // Gathered from the whole outbox before any piece is deleted, since records can share pieces.
    // A rejected manifest adds nothing, so pieces that it alone named are deleted below.
    std::set<QString> named;
    for (const QString& name : entries(outboxFolder)) {
        if (!isManifestName(name))
            continue;
        const std::optional<QStringList> digests = sendable(name, nullptr);
        if (!digests) {
            reject(name, "cannot be sent");
            continue;
        }
        named.insert(digests->cbegin(), digests->cend());
    }

    // Pieces of a capture that failed or was killed before its manifest.
    std::set<QString> orphans;
    for (const QString& name : entries(chunksFolder)) {
        // The removal is tested last, so `orphans` holds just the pieces that were really deleted.
        if (isDigest(name) && !named.contains(name) && PathBytes::remove(path(chunksFolder, name)))
            orphans.insert(name);
    }
    if (orphans.empty())
        return;
    // These descriptors would fail `cachedDescriptorFits` from now on. One deleted piece is enough
    // to drop a descriptor.
    for (const QString& name : entries(fileCacheFolder)) {
        const std::optional<QJsonObject> cached = readObject(path(fileCacheFolder, name));
        if (!cached)
            continue;
        for (const QJsonValue& chunk : cached->value(QStringLiteral("chunks")).toArray()) {
            if (orphans.contains(chunk.toString())) {
                PathBytes::remove(path(fileCacheFolder, name));
                break;
            }
        }
    }
    qCInfo(lcReviewStorage) << "removed" << orphans.size() << "pieces no record names";
}

std::vector<ReviewStorage::Pending> ReviewStorage::pending(int count) const
{
    std::vector<Pending> out;
    for (const QString& name : entries(outboxFolder)) {
        if (int(out.size()) >= count)
            break;
        if (!isManifestName(name))
            continue;
        Pending p;
        p.name = name;
        // An unsendable manifest is passed over without using up `count`; moving it away is left
        // to `tidy`.
        if (std::optional<QStringList> digests = sendable(name, &p.manifest)) {
            p.digests = *digests;
            out.push_back(std::move(p));
        }
    }
    return out;
}

bool ReviewStorage::isSent(const QString& digest) const
{
    // The marker's existence is the whole answer; its one byte is not looked at.
    return PathBytes::exists(path(sentFolder, digest));
}

QByteArray ReviewStorage::readChunk(const QString& digest) const
{
    PrivateFiles::checkOwnFile(path(chunksFolder, digest));
    QFile file;
    // Throws instead of returning empty bytes, so a piece that cannot be opened is not taken for
    // one without content.
    if (!PathBytes::openForReading(file, path(chunksFolder, digest)))
        throw FileError(QStringLiteral("Could not read “%1”")
                            .arg(PrivateFiles::shownPath(path(chunksFolder, digest))));
    return file.readAll();
}

void ReviewStorage::acknowledge(const QString& digest)
{
    // The marker comes before the removal. A kill between them leaves the piece in both folders,
    // which counts as sent, and `tidy` deletes the copy once no manifest names it. The other way
    // round it could be in neither, and each manifest naming it would be rejected.
    PrivateFiles::writeAtomically(path(sentFolder, digest), QByteArray(1, '\x01'));
    PathBytes::remove(path(chunksFolder, digest));
}

void ReviewStorage::removeManifest(const QString& name)
{
    // A failed removal is an error only if the file is still there, so a manifest that is already
    // gone counts as removed.
    if (!PathBytes::remove(path(outboxFolder, name)) && PathBytes::exists(path(outboxFolder, name)))
        throw FileError(QStringLiteral("Could not remove “%1”")
                            .arg(PrivateFiles::shownPath(path(outboxFolder, name))));
}
