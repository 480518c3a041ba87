/*
 * Gives tests direct access to modes, bytes, names and ACLs, mostly by system calls on paths kept
 * as bytes. For access by another account, HeldFolder forks a process that gives up root, opens a
 * folder and keeps the descriptor. The two then talk over a pair of pipes in strict turns: one
 * fixed-size request, one int as the answer. Closing the request pipe is what ends that process.
 */
#include "support/FileChecks.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace FileChecks {

int modeOf(const QString& path)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // Drops the file type and keeps the set-id and sticky bits: 0100600 gives 0600.
    return int(status.st_mode & 07777);
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QByteArray contentsAt(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    QFile file;
    // Once opened, the QFile owns the descriptor and closes it; when this fails, the descriptor
    // must be closed by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return "<missing>";
    }
    return file.readAll();
}

QByteArrayList namesIn(const QByteArray& path)
{
    QByteArrayList names;
    DIR* folder = ::opendir(path.constData());
    if (!folder)
        return names;
    while (const dirent* entry = ::readdir(folder)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(folder);
    // readdir() promises no order, so sorting lets tests compare the list with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // The flush hands buffered bytes to the system, so that a write error is returned here and not
    // lost when the file closes.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

bool writeFileAt(const QByteArray& path, const QByteArray& bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as failure. The close comes first in the return below, so it runs even
    // then.
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && written;
}

bool shareThroughAcl(const QString& path, unsigned uid, unsigned readers, unsigned rights)
{
    // One stored entry is 8 bytes: tag, permissions and id, at offsets 0, 2 and 4.
    const auto entry = [](quint16 tag, quint16 permissions, quint32 id) {
        QByteArray bytes(8, '\0');
        std::memcpy(bytes.data(), &tag, 2);
        std::memcpy(bytes.data() + 2, &permissions, 2);
        std::memcpy(bytes.data() + 4, &id, 4);
        return bytes;
    };
    // Owner, the named user, the owning group, the mask, others: the mode's own bits kept.
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    // Shifts of 6, 3 and 0 pick the owner's, group's and others' bits: mode 0640 gives 6, 4 and 0.
    const auto bits = [&status](int shift) { return quint16((status.st_mode >> shift) & 07); };
    // The 4-byte header is followed by the entries, which the kernel accepts only in this order of
    // kinds. Entries that name no account carry ~0u as their id. Without extra readers there are
    // five entries, 44 bytes in all.
    QByteArray acl = QByteArray::fromHex("02000000") + entry(0x01, bits(6), ~0u);
    for (unsigned reader = 0; reader < readers; ++reader)
        acl += entry(0x02, 4, 10000 + reader);
    // The mask limits the named users and the owning group, so a full mask lets `rights` apply as
    // given.
    acl += entry(0x02, quint16(rights), uid) + entry(0x04, bits(3), ~0u) + entry(0x10, 7, ~0u) +
           entry(0x20, bits(0), ~0u);
    return ::lsetxattr(QFile::encodeName(path).constData(), "system.posix_acl_access",
                       acl.constData(), size_t(acl.size()), 0) == 0;
}

QString commandIn(const QString& sentence, const QString& start)
{
    const qsizetype from = sentence.indexOf(u'(' + start);
    if (from < 0)
        return {};
    // It ends where its parenthesis closes the clause.
    static const QRegularExpression end(QStringLiteral("\\)[.,;]"));
    // A parenthesis inside the command does not end it unless punctuation follows: "(chmod 700 '/a
    // (b)'), then" gives "chmod 700 '/a (b)'".
    const qsizetype to = sentence.indexOf(end, from);
    return to < 0 ? QString() : sentence.mid(from + 1, to - from - 1);
}

int runByBash(const QString& command)
{
    QProcess bash;
    bash.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), command});
    // A bash that cannot start, runs past 30 seconds or dies by a signal gives -1, which no exit
    // status can be.
    if (!bash.waitForFinished(30000))
        return -1;
    return bash.exitStatus() == QProcess::NormalExit ? bash.exitCode() : -1;
}

// `made` uses `path`, so `path` must stay declared first. A folder that already exists leaves
// `made` false.
BytesFolder::BytesFolder(const QString& home)
    : path(QFile::encodeName(home) + "/caf\xe9")
    , made(::mkdir(path.constData(), 0700) == 0)
{}

// Replaces the last byte, so "caf\xe9" becomes "cafe". This must run before the temporary folder
// is removed, so declare this object after it.
BytesFolder::~BytesFolder()
{
    ::rename(path.constData(), (path.chopped(1) + "e").constData());
}

bool plantOpenFile(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The umask cuts the mode given to open(), for example 0666 to 0644 under 022; fchmod() is not
    // subject to it.
    const bool open = ::fchmod(fd, 0666) == 0;
    ::close(fd);
    return open;
}

namespace {

// One request to the holding process: what to do, and up to two names.
struct Request
{
    // Plain characters without pointers, so the struct can cross the pipe as bytes. The zeros end
    // each text that is shorter than its array.
    char what = 0;
    char first[1024] = {};
    char second[1024] = {};
    char bytes[1024] = {};
};

// A pipe may deliver less than asked, so this reads on until `size` bytes are in. End of file
// before that gives false.
bool readWhole(int fd, void* into, size_t size)
{
    auto* at = static_cast<char*>(into);
    while (size > 0) {
        const ssize_t got = ::read(fd, at, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        size -= size_t(got);
    }
    return true;
}

bool writeWhole(int fd, const void* from, size_t size)
{
    const auto* at = static_cast<const char*>(from);
    while (size > 0) {
        const ssize_t put = ::write(fd, at, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        at += put;
        size -= size_t(put);
    }
    return true;
}

// The holding process: only system calls between fork and exit.
[[noreturn]] void hold(const char* path, int requests, int answers)
{
    int answer = 0;
    // The order matters: after setuid() the process no longer has the right to change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(HeldFolder::account) != 0 ||
        ::setuid(HeldFolder::account) != 0)
        answer = errno ? errno : EPERM;
    // Opened after the change of account, so the kernel checks that account's rights and not
    // root's.
    const int folder = answer == 0 ? ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (answer == 0 && folder < 0)
        answer = errno;
    // This first answer is sent without a request; the constructor waits for it and keeps it as
    // m_opened.
    writeWhole(answers, &answer, sizeof answer);
    Request request;
    // The loop ends when the other side closes its request pipe and the read meets end of file.
    while (readWhole(requests, &request, sizeof request)) {
        answer = 0;
        if (request.what == 'm') {
            // The name is looked up from the held descriptor, so folders above it are not checked
            // again. An existing name gives EEXIST.
            const int file =
                ::openat(folder, request.first, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            if (file < 0)
                answer = errno;
            else if (!writeWhole(file, request.bytes, std::strlen(request.bytes)))
                answer = errno ? errno : EIO;
            if (file >= 0)
                ::close(file);
        } else if (request.what == 'r') {
            if (::renameat(folder, request.first, folder, request.second) != 0)
                answer = errno;
        } else {
            // Walks the whole path anew with the account's rights, so a folder closed above shows
            // here as an error.
            const int again = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (again < 0)
                answer = errno;
            else
                ::close(again);
        }
        writeWhole(answers, &answer, sizeof answer);
    }
    ::_exit(0);
}

} // namespace

HeldFolder::HeldFolder(const QByteArray& path)
{
    int requests[2];
    int answers[2];
    if (::pipe2(requests, O_CLOEXEC) != 0)
        return;
    if (::pipe2(answers, O_CLOEXEC) != 0) {
        ::close(requests[0]);
        ::close(requests[1]);
        return;
    }
    // Prepared before the fork, since the child must not allocate memory.
    const QByteArray held = path;
    // Each side closes the pipe ends it does not use. If the child kept its copy of the request
    // pipe's write end, it would never see end of file and the destructor would wait forever.
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(requests[1]);
        ::close(answers[0]);
        hold(held.constData(), requests[0], answers[1]);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    m_requests = requests[1];
    m_answers = answers[0];
    // -1 means that no answer came; a positive value is the system's error from changing account
    // or opening the folder.
    if (m_pid < 0 || !readWhole(m_answers, &m_opened, sizeof m_opened))
        m_opened = -1;
}

HeldFolder::~HeldFolder()
{
    // Must come before waitpid(), because closing this pipe is what makes the child exit.
    if (m_requests >= 0)
        ::close(m_requests);
    if (m_answers >= 0)
        ::close(m_answers);
    // A failed fork leaves -1, which waitpid() would take to mean any child.
    if (m_pid > 0)
        ::waitpid(m_pid, nullptr, 0);
}

int HeldFolder::ask(char what, const QByteArray& first, const QByteArray& second)
{
    Request request;
    request.what = what;
    // Copies at most 1023 bytes, so the last one stays zero. The second text is file content for
    // 'm' and the new name for 'r'.
    std::strncpy(request.first, first.constData(), sizeof request.first - 1);
    std::strncpy(what == 'm' ? request.bytes : request.second, second.constData(),
                 sizeof request.second - 1);
    int answer = -1;
    if (!writeWhole(m_requests, &request, sizeof request) ||
        !readWhole(m_answers, &answer, sizeof answer))
        return EPIPE;
    return answer;
}

int HeldFolder::make(const QByteArray& name, const QByteArray& bytes)
{
    return ask('m', name, bytes);
}

int HeldFolder::rename(const QByteArray& from, const QByteArray& to)
{
    return ask('r', from, to);
}

int HeldFolder::openByPath()
{
    return ask('o', {}, {});
}

} // namespace FileChecks
