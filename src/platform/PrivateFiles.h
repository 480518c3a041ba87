#pragma once

#include "platform/PlaceRefusal.h"

#include <QByteArray>
#include <QException>
#include <QString>
#include <QStringList>

#include <cerrno>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// A file or folder of ours that could not be written or made private. The message names the
// path and the cause and can be shown as it is; `systemError` keeps the errno value so callers
// can tell a full disk (ENOSPC) from other causes.
class FileError : public QException
{
public:
    FileError(QString message, int systemError = 0);

    const QString& message() const { return m_message; }
    int systemError() const { return m_systemError; }
    const char* what() const noexcept override { return m_utf8.constData(); }

    void raise() const override { throw *this; }
    FileError* clone() const override { return new FileError(*this); }

private:
    QString m_message;
    QByteArray m_utf8;
    int m_systemError = 0;
};

// Places the program will not use (platform/PlaceRefusal.h), as the value and its one sentence.
class PlacesRefused : public FileError
{
public:
    explicit PlacesRefused(PrivateFiles::PlacesRefusal refusal)
        : FileError(refusal.render(), EPERM)
        , m_refusal(std::move(refusal))
    {}
    const PrivateFiles::PlacesRefusal& refusal() const { return m_refusal; }
    void raise() const override { throw *this; }
    PlacesRefused* clone() const override { return new PlacesRefused(*this); }

private:
    PrivateFiles::PlacesRefusal m_refusal;
};

// Files and folders that only this user may read: settings, recordings, transcripts, notes.
namespace PrivateFiles {

// Replaces the file at `path` with `bytes` so that a reader or a crash sees either the old file
// or the whole new one. The bytes go to a temporary file in the same folder that is mode 0600
// from its creation, are flushed to disk and renamed over `path`. Throws FileError; the old file
// is then untouched and no temporary file is left behind. `beforeReplacing` runs once the new
// bytes are on disk and before the old file is replaced (to keep the old file elsewhere); when it
// throws FileError nothing is replaced.
void writeAtomically(const QString& path, const QByteArray& bytes,
                     const std::function<void()>& beforeReplacing = {});

// Creates the file `path` with `bytes`, flushed to disk, mode 0600; an existing file is never
// replaced (FileError with EEXIST). A reader or a crash sees no file or the whole new one.
void writeNew(const QString& path, const QByteArray& bytes);

// How `ensureFolder` treats the folder itself when it already exists.
enum class Existing
{
    // Follow a symbolic link the user put in place, but only to a folder that is already this
    // user's alone (no one else may read, enter or change it), and only where no one else could
    // have put the link; refuse a folder of another user's.
    FollowLinks,
    // For folders in places other users can write to (the shared temporary directory): the
    // folder must be a real folder owned by this user, never a link; otherwise FileError.
    MustBeOwn,
};

// Creates the folder `path`, and any missing folders above it, with mode 0700. Every folder and
// link on the way is checked as `trustedPath` checks it; an existing folder is handled as
// `existing` says, and must be this user's. A real folder of this user's is made private (0700)
// itself, logged when others could change it; nothing in it is removed, moved or re-moded: what
// the program uses from it is checked where it is used. Throws FileError with the reason, the
// owner of what failed and what to do.
void ensureFolder(const QString& path, Existing existing = Existing::FollowLinks);
// The same, and a descriptor of the folder (O_RDONLY | O_DIRECTORY, close-on-exec) that the
// caller closes: what is used in it is then reached from the folder that was checked.
int openFolder(const QString& path, Existing existing = Existing::FollowLinks);
// Throws the FileError `ensureFolder` would, creating and changing nothing; nothing when the
// folder, or a folder on the way to it, is missing where no one else could add it.
void checkFolder(const QString& path, Existing existing = Existing::FollowLinks);

// The names in the folder `fd` (named `path` in messages), "." and ".." left out. Throws FileError.
std::vector<std::string> namesAt(int fd, const QString& path);

// Removes `name` from the folder `fd` (named `path` in messages), and everything in it when it is
// a folder, never following a link. Nothing when it is missing. Throws FileError.
void removeAt(int fd, const QString& name, const QString& path);
// The same for the last entry of `path`: a link there is removed, never followed.
void removePath(const QString& path);

// `path` with its links resolved, when neither it nor any folder or link on the way to it can be
// changed by anyone but this user and the system (root), a group that is the user's alone
// counting as the user where no ACL entry lets anyone else write; a sticky shared folder is
// passed through, never taken as `path` itself. Each folder is judged by its own mode wherever it
// is: one inside a folder closed to others is still in their reach through a descriptor or working
// folder opened before it was closed, or a bind mount. Followed through descriptors from the root.
// What is run or loaded from there is ours. Throws FileError naming the first place that fails.
// Bytes, as the system names it: a name that is no UTF-8 reaches the open as it is.
QByteArray trustedPath(const QString& path);
// The first `limit` bytes of such a regular file. Throws FileError.
QByteArray readTrusted(const QString& path, qint64 limit);
// The same, nothing when the file is missing where no one else could add it.
std::optional<QByteArray> readTrustedIfThere(const QString& path, qint64 limit);
// Throws FileError unless `folder` is such a place and so is everything in it, the places its
// links name and everything in them included (a link to nothing only where nothing can appear):
// for a program's environment or a model, whose files are all loaded.
void checkTrustedTree(const QString& folder);

// The first place on the way to `path`, or `path` itself or what it names, that someone other
// than this user and root could change, as `trustedPath` checks it; nothing when there is none,
// or when nothing is there and no one else could add it, or when the way cannot be followed to
// its end (a file or a loop of links on it) and no one else could change that.
std::optional<RefusedPlace> othersCouldChange(const QString& path);
// The same for an entry of the user's that may be a link of theirs (a note's folder or file): where
// what the link leads to is refused and is not the user's to mend (another account's, or only the
// administrator's), the place named is the link, and removing it is the mend, never what it names.
std::optional<RefusedPlace> othersCouldChangeEntry(const QString& path);

// Who else may change the file or folder `fd`, as a clause for a message ("the group “staff” may
// write to it (mode 0775)"); empty when no one but this user and root may.
QString whoElseMayChange(int fd);
// The same as a refused place named `path`, with what mends it; nothing when no one else may.
std::optional<RefusedPlace> openPlaceAt(int fd, const QByteArray& path);

// The first `limit` bytes of `path` when it is a regular file of this user's that no one else
// may change, reached as `trustedPath` checks it without following a link as its last name;
// nothing otherwise (missing included).
std::optional<QByteArray> readOwn(const QString& path, qint64 limit);
// The same, with the reason as FileError where `readOwn` gives nothing; nothing only when it is
// missing where no one else could add it.
std::optional<QByteArray> readOwnIfThere(const QString& path, qint64 limit);
// The same for a secret: only when no one else may read it either.
std::optional<QByteArray> readSecret(const QString& path, qint64 limit);
// Throws FileError unless `path`, when it exists or could appear, is such a file (and not a
// link).
void checkOwnFile(const QString& path);
void checkOwnFile(const QByteArray& path);

} // namespace PrivateFiles
