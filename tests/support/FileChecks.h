#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

// Small checks of files that tests of private storage share.
namespace FileChecks {

// The permission bits of `path` (symbolic links not followed), or -1 when it does not exist.
int modeOf(const QString& path);
// The whole file, or "<missing>" when it cannot be read.
QByteArray contents(const QString& path);
// The same for a path as the system names it (bytes, that need not be UTF-8).
QByteArray contentsAt(const QByteArray& path);
// The names in the folder `path` (bytes), sorted, "." and ".." left out; empty when it cannot be
// read.
QByteArrayList namesIn(const QByteArray& path);
// Creates or replaces a plain file; returns false when it could not be written.
bool writeFile(const QString& path, const QByteArray& bytes);
// The same at a path as the system names it (bytes); the file is made mode 0600.
bool writeFileAt(const QByteArray& path, const QByteArray& bytes);
// Lets `uid` read and write `path` through an access ACL entry, as `setfacl -m u:<uid>:rwx`
// does (the group bits then show the mask, rwx), writing the kernel's stored form as it is;
// false when it could not be set. `readers` more accounts (from 10000 on) may read it first, to
// make a long ACL. `rights` are the entry's (rwx as 7, r-x as 5); the owning group keeps its bits.
bool shareThroughAcl(const QString& path, unsigned uid, unsigned readers = 0, unsigned rights = 7);

// The command that `sentence` gives in parentheses from `start` on ("chmod 700 "), as it shows
// it; empty when it gives none.
QString commandIn(const QString& sentence, const QString& start);
// Runs `command` as it is shown, by bash: its exit status.
int runByBash(const QString& command);

// A folder "caf\xE9" in `home`, named in bytes that are no text, made private; renamed to a name
// that is text when it goes, so that the temporary folder is removed with all in it.
class BytesFolder
{
public:
    explicit BytesFolder(const QString& home);
    ~BytesFolder();
    BytesFolder(const BytesFolder&) = delete;
    BytesFolder& operator=(const BytesFolder&) = delete;

    const QByteArray path;
    bool made = false;
};

// Makes the file `path` (bytes, as the system names it), empty and open to everyone's writes
// (mode 0666); false when it could not.
bool plantOpenFile(const QByteArray& path);

// Another account (nobody, of the group nogroup) that opened the folder `path` while the way to
// it was open, and keeps it open in a process of its own: closing a folder above it later keeps
// it out by path only. Needs root, to become that account.
class HeldFolder
{
public:
    static constexpr unsigned account = 65534;

    explicit HeldFolder(const QByteArray& path);
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // Whether the account opened the folder.
    bool held() const { return m_opened == 0; }
    // What each answers is 0 when done, or the system's error.
    // Makes the file `name` in the folder through the descriptor it holds, with `bytes` in it.
    int make(const QByteArray& name, const QByteArray& bytes = {});
    // Renames `from` to `to` in the folder through that descriptor.
    int rename(const QByteArray& from, const QByteArray& to);
    // Opens the folder by its path now.
    int openByPath();

private:
    int ask(char what, const QByteArray& first, const QByteArray& second);

    int m_requests = -1;
    int m_answers = -1;
    int m_pid = -1;
    int m_opened = -1;
};

} // namespace FileChecks
