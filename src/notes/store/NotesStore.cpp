/*
 * Keeps each note as a folder with its JSON file and audio, and changes it by reading, altering
 * and writing that file under one shared lock. An operation finds the folder's name on disk, reads
 * the note through an ownership check and writes it back atomically, after which the review
 * capture gets it when one is set. The private helpers take no lock themselves, because the mutex
 * cannot be taken twice by one thread. Deleting and moving order their steps around "note.json",
 * so that a failure midway still leaves a readable note.
 */
#include "notes/store/NotesStore.h"

#include "audio/WaveFileWriter.h"
#include "platform/AppFolders.h"
#include "platform/JsonCoding.h"
#include "platform/LogFile.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <sys/stat.h>
#include <sys/statvfs.h>

Q_LOGGING_CATEGORY(lcNotesStore, "ondrel.notes-store")

NotesStore::NotesStore(QString root, std::shared_ptr<std::mutex> lock, ReviewCapture captureReview)
    : m_root(root.isEmpty() ? defaultRoot() : std::move(root))
    , m_lock(lock ? std::move(lock) : std::make_shared<std::mutex>())
    , m_captureReview(std::move(captureReview))
{}

QString NotesStore::defaultRoot()
{
    // AppFolders' getters create the folders; this must not.
    return AppFolders::standardDataHome() + u'/' + AppFolders::applicationFolderName + u'/' +
           AppFolders::notesName;
}

// Builds the upper-case path without looking at the disk. To reach a note that may already exist
// under a lower-case name, use folderName() instead.
QString NotesStore::folder(const QUuid& id) const
{
    return m_root + u'/' + Json::uuidText(id);
}

QString NotesStore::folderName(const QUuid& id) const
{
    // Folders are named in upper case; one named in lower case (by hand, or by another
    // program) is the same note.
    const QString upper = Json::uuidText(id);
    // The upper-case folder wins when both exist. When neither does, the upper-case name comes
    // back too, so a result does not prove that the folder is there.
    if (!PathBytes::exists(m_root + u'/' + upper)) {
        const QString lower = upper.toLower();
        if (PathBytes::exists(m_root + u'/' + lower)) {
            return lower;
        }
    }
    return upper;
}

QString NotesStore::sectionAudioURL(const QUuid& id, qint64 index) const
{
    return folder(id) + QStringLiteral("/part-%1.wav").arg(index);
}

QString NotesStore::sectionEnvelopeURL(const QUuid& id, qint64 index) const
{
    return folder(id) + QStringLiteral("/part-%1.env").arg(index);
}

std::vector<std::pair<QUuid, QString>> NotesStore::listNotes(LeftOut* leftOut) const
{
    std::vector<std::pair<QUuid, QString>> notes;
    const QStringList names = PathBytes::names(m_root);
    for (const QString& name : names) {
        // Entries whose names are not UUIDs are passed over without a warning.
        const auto id = Json::parseUuid(name);
        if (!id) {
            continue;
        }
        // Never loaded, changed or removed: it is not the user's note alone.
        const QString folder = m_root + u'/' + name;
        if (const auto refusal = PrivateFiles::othersCouldChangeEntry(folder)) {
            const LogFile::AsShown shown;
            // The message already names the folder, so when the refusal is about that very folder
            // only the "who" part follows; for another place or a link's target the full reason is
            // given.
            qCWarning(lcNotesStore).noquote()
                << QStringLiteral("skipped the note folder “%1”: %2. %3.")
                       .arg(PrivateFiles::shownPath(folder),
                            refusal->path == PathBytes::encode(folder) && refusal->target.isEmpty()
                                ? refusal->who
                                : PrivateFiles::reason(*refusal),
                            PrivateFiles::advice(*refusal));
            if (leftOut) {
                ++leftOut->notes;
                leftOut->places.add(*refusal);
            }
            continue;
        }
        notes.emplace_back(*id, name);
    }
    return notes;
}

std::optional<Note> NotesStore::read(const QUuid& id, const QString& folderName) const
{
    // Only what no one but this user (and root) could have changed, on the whole way to it.
    std::optional<QByteArray> bytes;
    // A refused or failed read ends like a missing file, as none. Callers that must tell the cases
    // apart, merge() and list(), look at the path again themselves.
    try {
        bytes = PrivateFiles::readTrustedIfThere(m_root + u'/' + folderName + u'/' + noteFileName,
                                                 qint64(1) << 31);
    } catch (const FileError&) {
    }
    if (!bytes) {
        return std::nullopt;
    }
    auto note = Note::decode(*bytes);
    // The id inside the file must match the one asked for. A folder copied under another UUID
    // would otherwise show the same note twice, and saving the copy would write into the
    // original's folder.
    if (!note || note->id != id) {
        return std::nullopt;
    }
    return note;
}

void NotesStore::write(const Note& note)
{
    // Uses the folder's name as it is on disk, so a note in a lower-case folder is saved in place
    // and does not get a second folder.
    const QString directory = m_root + u'/' + folderName(note.id);
    PrivateFiles::writeAtomically(directory + u'/' + noteFileName, note.encoded());
    // Runs only after the write succeeded and while the caller still holds the lock, so the
    // capture must not call a store over the same folder.
    if (m_captureReview) {
        m_captureReview(note, directory);
    }
}

std::optional<Note> NotesStore::saveChanged(Note note)
{
    // The note is this function's own copy, so a raised revision reaches the caller only once it
    // is on disk.
    note.revision = Note::nextRevision(note.revision);
    try {
        write(note);
    } catch (const FileError& error) {
        LogFile::warn(lcNotesStore(), "note not saved:", error);
        return std::nullopt;
    }
    return note;
}

std::optional<Note> NotesStore::load(const QUuid& id) const
{
    std::lock_guard lock(*m_lock);
    return read(id, folderName(id));
}

std::optional<Note> NotesStore::update(const QUuid& id, const std::function<void(Note&)>& change)
{
    std::lock_guard lock(*m_lock);
    auto note = read(id, folderName(id));
    if (!note) {
        return std::nullopt;
    }
    // The change must leave the id alone: write() chooses the folder by the id in the note, not by
    // the one passed to update().
    change(*note);
    return saveChanged(std::move(*note));
}

void NotesStore::create(const Note& note)
{
    std::lock_guard lock(*m_lock);
    // The root comes first, as the note's folder lies in it. Once the upper-case folder exists,
    // folderName() inside write() is sure to pick it.
    PrivateFiles::ensureFolder(m_root);
    PrivateFiles::ensureFolder(folder(note.id));
    write(note);
}

std::optional<Note>
NotesStore::merge(const QUuid& id,
                  const std::function<std::optional<Note>(std::optional<Note>)>& change)
{
    std::lock_guard lock(*m_lock);
    const QString name = folderName(id);
    std::optional<Note> stored = read(id, name);
    // The file is there but could not be read. Calling the change with nothing would make it look
    // like a new note, and the write would then replace the unreadable file.
    if (!stored && PathBytes::exists(m_root + u'/' + name + u'/' + noteFileName)) {
        return std::nullopt;
    }
    const bool created = !stored;
    std::optional<Note> note = change(std::move(stored));
    if (!note) {
        return std::nullopt;
    }
    note->revision = Note::nextRevision(note->revision);
    // Only a new note needs its folders made; a stored one is written back to the folder it was
    // found in.
    if (created) {
        PrivateFiles::ensureFolder(m_root);
        PrivateFiles::ensureFolder(folder(note->id));
    }
    // Unlike update(), this lets a FileError through to the caller.
    write(*note);
    return note;
}

void NotesStore::removeFolder(const QString& path)
{
    try {
        PrivateFiles::removePath(path);
    } catch (const FileError& error) {
        LogFile::warn(lcNotesStore(), "note folder not removed:", error);
    }
}

bool NotesStore::deleteUnless(const QUuid& id, const std::function<bool(const Note&)>& keep)
{
    std::lock_guard lock(*m_lock);
    const QString name = folderName(id);
    const auto note = read(id, name);
    // The stored note is judged under the same lock as the removal, so no other store sharing the
    // lock can change it between the two.
    if (!note || keep(*note)) {
        return false;
    }
    removeFolder(m_root + u'/' + name);
    return true;
}

bool NotesStore::hasAudio(const Note& note) const
{
    // The playable file is tried first. Failing that, any section file or .m4a in the folder
    // counts, so the answer can be true for audio that playbackURL() refuses.
    if (playbackURL(note)) {
        return true;
    }
    const QString directory = m_root + u'/' + folderName(note.id);
    const QStringList audio = PathBytes::names(
        directory, {QStringLiteral("part-*.wav"), QStringLiteral("*.m4a")}, PathBytes::Kind::files);
    return !audio.isEmpty();
}

bool NotesStore::moveNote(const QUuid& from, const QUuid& to)
{
    std::lock_guard lock(*m_lock);
    const QString oldFolder = m_root + u'/' + folderName(from);
    std::optional<Note> note = read(from, folderName(from));
    // What a link names is not ours to move.
    if (!note || PathBytes::isLink(oldFolder) ||
        PathBytes::exists(m_root + u'/' + folderName(to))) {
        // Moving a note to its own id ends here too, since that folder already exists.
        return false;
    }
    // The note under its new id is written first and the old one removed last, so that a
    // failure or a crash in between leaves two readable notes rather than none.
    note->id = to;
    PrivateFiles::ensureFolder(folder(to));
    write(*note);
    for (const QString& name : PathBytes::names(oldFolder)) {
        // The old "note.json" stays behind: its successor is already written, and renaming it
        // would put the old id back over the new one.
        if (name == noteFileName) {
            continue;
        }
        // A failure leaves the entries moved so far in the new folder and the rest in the old one;
        // both folders still have their "note.json".
        if (!PathBytes::rename(oldFolder + u'/' + name, folder(to) + u'/' + name)) {
            throw FileError(QStringLiteral("Could not move “%1”.")
                                .arg(PrivateFiles::shownPath(oldFolder + u'/' + name)));
        }
    }
    removeFolder(oldFolder);
    return true;
}

void NotesStore::deleteNote(const QUuid& id)
{
    std::lock_guard lock(*m_lock);
    // "note.json" goes last: a folder that cannot be emptied (a read-only file system) keeps
    // its note readable, so the note stays listed instead of leaving its audio on disk unseen.
    const QString folder = m_root + u'/' + folderName(id);
    if (PathBytes::isLink(folder) || PrivateFiles::othersCouldChange(folder) ||
        PrivateFiles::othersCouldChange(folder + u'/' + noteFileName)) {
        // Without the link the note would look deleted while its transcript and audio stay; what
        // another account owns is not the user's to remove.
        return;
    }
    bool emptied = true;
    for (const QString& name : PathBytes::names(folder)) {
        if (name == noteFileName) {
            continue;
        }
        const QString entry = folder + u'/' + name;
        const bool removed =
            PathBytes::isFolder(entry) ? PathBytes::removeAll(entry) : PathBytes::remove(entry);
        // The removal has already run on the line above, so each entry is tried even after an
        // earlier one failed. One failure keeps this false to the end, and "note.json" then stays.
        emptied = emptied && removed;
    }
    if (emptied) {
        PathBytes::remove(folder + u'/' + noteFileName);
        PathBytes::removeFolder(folder);
    }
}

std::vector<Note> NotesStore::loadAll() const
{
    return list().notes;
}

NotesStore::Listing NotesStore::list() const
{
    std::lock_guard lock(*m_lock);
    Listing listing;
    for (const auto& [id, name] : listNotes(&listing.leftOut)) {
        // A note that cannot be read for a reason other than ownership, such as damaged JSON, is
        // neither listed nor counted as left out.
        if (auto note = read(id, name)) {
            listing.notes.push_back(std::move(*note));
        } else if (const auto refusal = PrivateFiles::othersCouldChangeEntry(m_root + u'/' + name +
                                                                             u'/' + noteFileName)) {
            // The folder passed, but not its note: another account's, or a file with a second
            // name where others reach it.
            ++listing.leftOut.notes;
            listing.leftOut.places.add(*refusal);
        }
    }
    std::stable_sort(listing.notes.begin(), listing.notes.end(),
                     [](const Note& a, const Note& b) { return a.createdAt > b.createdAt; });
    return listing;
}

std::optional<Note> NotesStore::removeAudio(const QUuid& id)
{
    std::lock_guard lock(*m_lock);
    auto note = read(id, folderName(id));
    if (!note) {
        return std::nullopt;
    }
    const QString directory = m_root + u'/' + folderName(id);
    // Checked before anything is deleted, because the loop below would empty the folder the link
    // points to.
    if (PathBytes::isLink(directory)) {
        return std::nullopt;
    }
    for (const QString& name : PathBytes::names(directory)) {
        if (name == noteFileName) {
            continue;
        }
        const QString entry = directory + u'/' + name;
        if (PathBytes::isFolder(entry)) {
            PathBytes::removeAll(entry);
        } else {
            PathBytes::remove(entry);
        }
    }
    // The note is saved after its files are gone. Should that save fail, the stored note still
    // names its audio, but playbackURL() finds no file and gives none.
    note->audioRemoved = true;
    note->audioFile.reset();
    note->turnsFinal = true;
    for (auto& section : note->sections) {
        section.words.clear();
    }
    return saveChanged(std::move(*note));
}

bool NotesStore::folderIsLink(const QUuid& id) const
{
    return PathBytes::isLink(m_root + u'/' + folderName(id));
}

std::vector<Note> NotesStore::recoverInterrupted(const SectionWriterConfiguration& configuration)
{
    std::lock_guard lock(*m_lock);
    // The distance between the starts of two neighbouring sections, in milliseconds: sections of
    // 600 s with an overlap of 10 s would start every 590,000 ms.
    const qint64 step = qint64(configuration.sectionSeconds - configuration.overlapSeconds) * 1000;
    std::vector<Note> recovered;
    for (const auto& [id, name] : listNotes()) {
        auto note = read(id, name);
        if (!note || note->state != NoteState::recording) {
            continue;
        }
        std::vector<NoteSection> kept;
        // Walks part-0, part-1 and so on up to the first number without a file. With files 0, 1
        // and 3, only sections 0 and 1 are looked at.
        for (qint64 index = 0;; ++index) {
            const QString path = m_root + u'/' + name + QStringLiteral("/part-%1.wav").arg(index);
            if (!PathBytes::exists(path)) {
                break;
            }
            // Stays zero when the repair fails, so one damaged file does not stop the recovery of
            // the others.
            qint64 length = 0;
            try {
                length = WaveFileWriter::repair(path);
            } catch (const FileError& error) {
                LogFile::warn(lcNotesStore(), "section not repaired:", error);
            }
            const auto stored =
                std::find_if(note->sections.begin(), note->sections.end(),
                             [index](const NoteSection& s) { return s.index == index; });
            NoteSection section;
            section.index = index;
            // The note has no record of this section, so its start follows from its number: with a
            // step of 590,000 ms, section 2 with 45,000 ms of audio runs from 1,180,000 to
            // 1,225,000.
            if (stored == note->sections.end()) {
                section.startMs = index * step;
                section.endMs = section.startMs + length;
            } else {
                section = *stored;
                // A closed section with a positive span keeps its stored end. For one still open,
                // or with no span, the end is worked out from the length of its file.
                if (!(stored->closed && stored->endMs > stored->startMs)) {
                    section.endMs = stored->startMs + length;
                }
            }
            section.closed = true;
            // A section without usable audio is dropped unless it is already done.
            if (length > 0 || section.done) {
                kept.push_back(std::move(section));
            }
        }
        note->sections = std::move(kept);
        for (const auto& section : note->sections) {
            // Takes the latest end rather than the sum of lengths, which would count the overlaps
            // twice. A longer duration already stored is kept.
            note->durationMs = std::max(note->durationMs, section.endMs);
        }
        note->state = NoteState::interrupted;
        note->message = interruptedMessage;
        // A note that could not be saved is left out of the result and stays "recording" on disk,
        // so the next recovery takes it up again.
        if (auto saved = saveChanged(std::move(*note))) {
            recovered.push_back(std::move(*saved));
        }
    }
    return recovered;
}

std::optional<QString> NotesStore::playbackURL(const Note& note) const
{
    if (note.audioRemoved || !note.audioFile) {
        return std::nullopt;
    }
    const QString& name = *note.audioFile;
    // The name comes from the stored note and is joined to a path, so it must not lead out of the
    // folder. A null character would end the path early in the system calls.
    if (name.isEmpty() || name == u'.' || name == QLatin1String("..") || name.contains(u'/') ||
        name.contains(QChar(0))) {
        return std::nullopt;
    }
    const QString path = m_root + u'/' + folderName(note.id) + u'/' + name;
    try {
        // Played as the user's own only when no one else could have put it there or changed it.
        PrivateFiles::checkOwnFile(path);
    } catch (const FileError& error) {
        LogFile::warn(lcNotesStore(), "audio not played:", error);
        return std::nullopt;
    }
    struct stat info
    {};
    // lstat looks at the entry itself, so a link is not a regular file here, whatever it points
    // to.
    if (::lstat(PathBytes::encode(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return path;
}

std::optional<qint64> NotesStore::freeBytes() const
{
    QString path = m_root;
    // statvfs needs a path that exists, and the root may not have been created yet, so this climbs
    // to the nearest existing parent. It stops at the latest at a path with one slash, such as
    // "/home".
    while (!PathBytes::exists(path) && path.count(u'/') >= 2) {
        path = QFileInfo(path).path();
    }
    struct statvfs volume
    {};
    if (::statvfs(PathBytes::encode(path).constData(), &volume) != 0) {
        return std::nullopt;
    }
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1,000 blocks of
    // 4,096 bytes give 4,096,000. Both are widened first so that the product is computed in 64
    // bits.
    return qint64(volume.f_bavail) * qint64(volume.f_frsize);
}
