#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

class QFile;

// A path is bytes, as the system names it, and need not be UTF-8. Where the program carries one
// as text, each byte that is no part of UTF-8 stands as the lone surrogate U+DC80..U+DCFF, so that
// the bytes come back exactly: a folder named by a byte that is no text is used, never a twin of
// it that a decoder's replacement character names. Only `shownPath` makes a path into text to
// read.
namespace PathBytes {

// `path` as text that `encode` turns back into the very bytes.
QString decode(const QByteArray& path);
// The bytes `path` names (see `decode`).
QByteArray encode(const QString& path);

// The environment variable `name` as a path, as `decode` carries it; empty when unset.
QString environment(const char* name);
// The user's home folder: $HOME, else the account's.
QString home();

// Plain file operations on a path carried as text, by its bytes: Qt's own would name a twin of
// a path that is no UTF-8.
//
// Whether anything is at `path`, a link counting when what it names is there.
bool exists(const QString& path);
// Removes the file or link at `path` (never a folder); true when it was removed.
bool remove(const QString& path);
// Removes the folder `path` and everything in it, never following a link; true when nothing is
// left there.
bool removeAll(const QString& path);
bool rename(const QString& from, const QString& to);
// Whether `path` is a link; a real folder (never a link).
bool isLink(const QString& path);
bool isFolder(const QString& path);
// Removes the empty folder `path`.
bool removeFolder(const QString& path);
// `path` with every link and "." and ".." resolved, as realpath(3) gives it; empty when it
// cannot be (a missing file included).
QString canonical(const QString& path);
// What the link `path` names, as it is written; empty when `path` is no link.
QString linkTarget(const QString& path);
// Opens `file` on `path` for reading; false with errno set when it cannot.
bool openForReading(QFile& file, const QString& path);

enum class Kind
{
    any,
    files,   // anything but a folder
    folders, // real folders, no links
};
// The names in the folder `path` that match one of `patterns` (all when none; "*" any run of
// characters, "?" any one, without regard to case as QDir::match, a byte that is no text one
// character), of `kind`, hidden ones included and "." and ".." left out, in the order of their
// bytes; empty when it cannot be read.
QStringList names(const QString& path, const QStringList& patterns = {}, Kind kind = Kind::any);

} // namespace PathBytes
