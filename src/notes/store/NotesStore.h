#pragma once

#include "audio/SectionWriter.h"
#include "notes/store/Note.h"
#include "platform/PlaceRefusal.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The notes folder on disk: one folder per note, named by its upper-case identifier, holding
// "note.json", the section files while recording and the joined audio afterwards. The files are
// the only truth: nothing is cached, every operation reads what it needs.
//
// Every store over one folder shares one lock (the composition root makes it once), so a
// read-modify-write of one store never interleaves with another store's. The lock is not
// re-entrant: a change passed to update() must not call any store over the same folder.
// Operations other than create() turn failures into an empty result.
class NotesStore
{
public:
    // Hands a written note and its folder to the review archive.
    using ReviewCapture = std::function<void(const Note& note, const QString& folder)>;

    // The notes whose folders are left out of the list as someone else could change them: how
    // many, and the places with what mends each.
    struct LeftOut
    {
        int notes = 0;
        PrivateFiles::PlacesRefusal places;
        friend bool operator==(const LeftOut&, const LeftOut&) = default;
    };
    struct Listing
    {
        std::vector<Note> notes;
        LeftOut leftOut;
    };

    // `root` empty: the default folder, $XDG_DATA_HOME/Kelvane/Notes. Nothing is created on disk
    // until the first create(). `lock` null: a lock of this store's own.
    explicit NotesStore(QString root = QString(), std::shared_ptr<std::mutex> lock = nullptr,
                        ReviewCapture captureReview = nullptr);

    // The default notes folder, computed without touching the disk.
    static QString defaultRoot();

    const QString& root() const { return m_root; }
    bool capturesReview() const { return bool(m_captureReview); }

    std::optional<Note> load(const QUuid& id) const;
    // Reads the note, applies `change`, raises its revision and writes it; the note as written,
    // or none (change not called when the note is missing; file untouched when writing fails).
    std::optional<Note> update(const QUuid& id, const std::function<void(Note&)>& change);
    // Creates the root and the note's folder (0700) and writes the note with its revision as it
    // is. Throws FileError.
    void create(const Note& note);
    // One locked read-change-write that may also create: `change` gets the stored note, or
    // nothing when the note has no "note.json", and gives the note to write (its revision is
    // raised) or nothing to leave it. A "note.json" that cannot be read is left alone. The note
    // as written, or none. Throws FileError when writing fails.
    std::optional<Note>
    merge(const QUuid& id, const std::function<std::optional<Note>(std::optional<Note>)>& change);
    // Removes the note's folder unless `keep` holds for the stored note, under the lock; a note
    // that cannot be read is kept. True when it was removed.
    bool deleteUnless(const QUuid& id, const std::function<bool(const Note&)>& keep);
    // Whether the note's folder holds any of its audio: the joined file or a section's file.
    bool hasAudio(const Note& note) const;
    // Removes the note's folder with everything in it; a missing note is no error. A folder that
    // is a link is left whole (see folderIsLink).
    void deleteNote(const QUuid& id);
    // Gives the note of `from` the id `to`, with everything in its folder. False when there is no
    // such note or `to` is taken. Throws FileError; a failure midway leaves both notes readable.
    bool moveNote(const QUuid& from, const QUuid& to);
    // Every readable note, newest first; notes created at the same instant keep listing order.
    std::vector<Note> loadAll() const;
    // The same, and the notes left out.
    Listing list() const;
    // Deletes every file of the note but "note.json" and keeps its text only. Nothing, and the
    // note unchanged, when its folder is a link.
    std::optional<Note> removeAudio(const QUuid& id);
    // Whether the note's folder is a link. Delete and "Remove audio" leave such a folder whole:
    // what a link names may be a folder of the user's that is not the note's.
    bool folderIsLink(const QUuid& id) const;
    // Repairs every note left "recording" from the section files on disk and marks it
    // "interrupted"; the notes repaired and saved, in listing order.
    std::vector<Note> recoverInterrupted(const SectionWriterConfiguration& configuration);

    // The note's joined audio, when it has one that can be played: a plain file name (no
    // folder, not "." or "..") of a regular file in the note's folder that no one else could
    // have put there or changed.
    std::optional<QString> playbackURL(const Note& note) const;
    // Free bytes for an ordinary user on the volume that holds (or will hold) the root.
    std::optional<qint64> freeBytes() const;
    QString sectionAudioURL(const QUuid& id, qint64 index) const;
    QString sectionEnvelopeURL(const QUuid& id, qint64 index) const;

    static inline const QString noteFileName = QStringLiteral("note.json");
    // Short: it shows in the note page's toolbar.
    static inline const QString linkedFolderProblem =
        QStringLiteral("Nothing removed: this note’s folder is a link");
    static inline const QString interruptedMessage = QStringLiteral(
        "Ondrel quit while this was recording. The audio captured so far is kept on this "
        "computer.");

private:
    // Removes a note's folder and all in it; a link there is removed, never followed.
    static void removeFolder(const QString& path);
    QString folder(const QUuid& id) const;
    // The name of the note's folder as it exists on disk, in either case.
    QString folderName(const QUuid& id) const;
    // The UUIDs among the root's entries, with their folder names, in listing order; a folder
    // someone else could change is left out, and added to `leftOut` when given.
    std::vector<std::pair<QUuid, QString>> listNotes(LeftOut* leftOut = nullptr) const;
    std::optional<Note> read(const QUuid& id, const QString& folderName) const;
    // Both run with the lock held. Throws FileError.
    void write(const Note& note);
    // Raises the revision and writes; the note as written, or none.
    std::optional<Note> saveChanged(Note note);

    QString m_root;
    std::shared_ptr<std::mutex> m_lock;
    ReviewCapture m_captureReview;
};
