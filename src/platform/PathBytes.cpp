/*
 * Carries paths as text without losing a byte and runs plain file operations on them. decode turns
 * each byte that is no UTF-8 into a lone low surrogate, and encode turns it back, so decoding and
 * then encoding gives the same bytes. The operations encode a path just before the system call and
 * decode the names that come back; removeAll passes the text on to PrivateFiles. names also
 * filters the decoded text with the wildcard matcher here.
 */
#include "platform/PathBytes.h"

#include "platform/PrivateFiles.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PathBytes {

namespace {

// Byte 0xFF becomes U+DCFF. Only bytes from 0x80 up are ever escaped, as each lower one is valid
// UTF-8 by itself.
constexpr char16_t escapeBase = 0xDC00;

struct Sequence
{
    qsizetype length = 0;
    char32_t scalar = 0;
};

// The valid UTF-8 sequence at `at` and the scalar it encodes; length 0 when there is none
// (overlong forms, surrogates and scalars past U+10FFFF included).
Sequence sequenceAt(const QByteArray& bytes, qsizetype at)
{
    // `at` must lie inside `bytes`; only the continuation bytes are checked against the end.
    const auto byte = [&](qsizetype i) { return uchar(bytes.at(i)); };
    const uchar lead = byte(at);
    if (lead < 0x80)
        return {1, lead};
    qsizetype length = 0;
    char32_t scalar = 0;
    // C0 and C1 could only start overlong forms, and leads from F5 up would pass U+10FFFF, so
    // neither is accepted.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
    } else {
        return {};
    }
    if (at + length > bytes.size())
        return {};
    for (qsizetype i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return {};
        // Each continuation byte adds six bits. E2 82 AC runs 0x2, 0x82, 0x20AC.
        scalar = (scalar << 6) | (byte(at + i) & 0x3F);
    }
    // Two-byte overlongs are already ruled out by the lead. F4 90 80 80 gets this far and gives
    // 0x110000, which the upper limit refuses.
    const bool overlong = (length == 3 && scalar < 0x800) || (length == 4 && scalar < 0x10000);
    if (overlong || (scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF)
        return {};
    return {length, scalar};
}

// `scalar` as UTF-8.
void appendUtf8(QByteArray& bytes, char32_t scalar)
{
    // `scalar` must not be a surrogate; encode deals with those before it calls this. U+20AC takes
    // the three-byte branch and gives E2 82 AC.
    if (scalar < 0x80) {
        bytes += char(scalar);
    } else if (scalar < 0x800) {
        bytes += char(0xC0 | (scalar >> 6));
        bytes += char(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        bytes += char(0xE0 | (scalar >> 12));
        bytes += char(0x80 | ((scalar >> 6) & 0x3F));
        bytes += char(0x80 | (scalar & 0x3F));
    } else {
        bytes += char(0xF0 | (scalar >> 18));
        bytes += char(0x80 | ((scalar >> 12) & 0x3F));
        bytes += char(0x80 | ((scalar >> 6) & 0x3F));
        bytes += char(0x80 | (scalar & 0x3F));
    }
}

// One character of a name or pattern at `at`: a scalar (a surrogate pair as one), or a byte that
// is no text, as it stands; folded to match as QDir::match does, without regard to case.
char32_t characterAt(QStringView text, qsizetype& at)
{
    // `at` must be inside `text`; it is moved past what was read, by two units for a surrogate
    // pair.
    const char16_t unit = text.at(at).unicode();
    ++at;
    if (QChar::isHighSurrogate(unit) && at < text.size() &&
        QChar::isLowSurrogate(text.at(at).unicode()))
        return QChar::toCaseFolded(QChar::surrogateToUcs4(unit, text.at(at++).unicode()));
    return QChar::isSurrogate(unit) ? unit : QChar::toCaseFolded(char32_t(unit));
}

// Whether `name` matches the wildcard `pattern` ("*" any run, "?" any one character). On the text
// `decode` makes, escapes included: Qt's own matching fails on every name that is no UTF-8.
bool matches(QStringView pattern, QStringView name)
{
    // Goes greedily and falls back to the last "*" on a mismatch; earlier ones need no retry. With
    // "*ab" on "aab", the first "a" matches, "b" fails against the second "a", the "*" takes one
    // character, and "ab" then matches the rest.
    qsizetype p = 0, n = 0;
    // Where the last "*" stood, and where in the name it was retried from.
    qsizetype starP = -1, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern.at(p) == u'*') {
            starP = ++p;
            starN = n;
            continue;
        }
        qsizetype nextP = p, nextN = n;
        if (p < pattern.size()) {
            const char32_t want = characterAt(pattern, nextP);
            const char32_t have = characterAt(name, nextN);
            if (want == u'?' || want == have) {
                p = nextP;
                n = nextN;
                continue;
            }
        }
        if (starP < 0)
            return false;
        // The "*" takes one more character of the name.
        p = starP;
        // Steps by a whole character, so a retry never starts in the middle of a surrogate pair.
        characterAt(name, starN);
        n = starN;
    }
    // The name is used up; what is left of the pattern may only be "*", each matching an empty
    // run.
    while (p < pattern.size() && pattern.at(p) == u'*')
        ++p;
    return p == pattern.size();
}

} // namespace

QString decode(const QByteArray& path)
{
    QString text;
    text.reserve(path.size());
    for (qsizetype at = 0; at < path.size();) {
        const Sequence sequence = sequenceAt(path, at);
        if (sequence.length == 0) {
            // One byte at a time, so that valid text right behind it is still found: 61 FF 62
            // becomes "a", U+DCFF, "b".
            text += QChar(char16_t(escapeBase + uchar(path.at(at))));
            ++at;
            continue;
        }
        // Each scalar as it is: a decoder would drop a U+FEFF it takes for a byte-order mark.
        const auto units = QChar::fromUcs4(sequence.scalar);
        text += QStringView(units);
        at += sequence.length;
    }
    return text;
}

QByteArray encode(const QString& path)
{
    QByteArray bytes;
    bytes.reserve(path.size());
    for (qsizetype at = 0; at < path.size(); ++at) {
        const char16_t unit = path.at(at).unicode();
        // Pairs are taken before escapes, since an escape is also a low surrogate. decode writes a
        // high surrogate only with its own low one, so an escape from it never ends up as half of
        // a pair.
        if (QChar::isHighSurrogate(unit) && at + 1 < path.size() &&
            QChar::isLowSurrogate(path.at(at + 1).unicode())) {
            appendUtf8(bytes, QChar::surrogateToUcs4(unit, path.at(at + 1).unicode()));
            ++at;
        } else if (unit >= escapeBase + 0x80 && unit <= escapeBase + 0xFF) {
            bytes += char(unit - escapeBase);
        } else if (QChar::isSurrogate(unit)) {
            // No byte and no scalar: the encoder's replacement, as for any text.
            bytes += QStringView(path).mid(at, 1).toUtf8();
        } else {
            appendUtf8(bytes, unit);
        }
    }
    return bytes;
}

QString environment(const char* name)
{
    return decode(qgetenv(name));
}

QString home()
{
    QByteArray home = qgetenv("HOME");
    // A HOME that is set but empty counts as unset. The account is that of the real user id, and
    // with no account entry the result is empty.
    if (home.isEmpty()) {
        if (const passwd* account = ::getpwuid(::getuid()))
            home = account->pw_dir;
    }
    return decode(home);
}

bool exists(const QString& path)
{
    struct stat status = {};
    // Any failure reads as absent, also a folder on the way that may not be searched.
    return ::stat(encode(path).constData(), &status) == 0;
}

bool remove(const QString& path)
{
    return ::unlink(encode(path).constData()) == 0;
}

bool removeAll(const QString& path)
{
    // The error's details are dropped; what is found at the path afterwards decides the result.
    try {
        PrivateFiles::removePath(path);
    } catch (const FileError&) {
    }
    return !exists(path);
}

bool rename(const QString& from, const QString& to)
{
    // An existing file at `to` is replaced in one step; a move to another file system fails.
    return ::rename(encode(from).constData(), encode(to).constData()) == 0;
}

bool isLink(const QString& path)
{
    struct stat status = {};
    return ::lstat(encode(path).constData(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool isFolder(const QString& path)
{
    struct stat status = {};
    return ::lstat(encode(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool removeFolder(const QString& path)
{
    return ::rmdir(encode(path).constData()) == 0;
}

QString canonical(const QString& path)
{
    // Given a null buffer, realpath allocates the result with malloc, so it is released with free.
    const std::unique_ptr<char, decltype(&std::free)> resolved(
        ::realpath(encode(path).constData(), nullptr), &std::free);
    return resolved ? decode(QByteArray(resolved.get())) : QString();
}

QString linkTarget(const QString& path)
{
    QByteArray target(PATH_MAX, Qt::Uninitialized);
    for (;;) {
        const ssize_t length =
            ::readlink(encode(path).constData(), target.data(), size_t(target.size()));
        if (length < 0)
            return {};
        // readlink cuts a long target without an error, so a result that fills the buffer may be
        // incomplete and is read again with twice the room.
        if (length < target.size())
            return decode(target.left(length));
        target.resize(target.size() * 2);
    }
}

bool openForReading(QFile& file, const QString& path)
{
    const int fd = ::open(encode(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // On success `file` owns the descriptor and closes it; on failure it is still ours to close.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        // Set after close, which may change errno itself.
        errno = EIO;
        return false;
    }
    return true;
}

QStringList names(const QString& path, const QStringList& patterns, Kind kind)
{
    QStringList found;
    const int fd = ::open(encode(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return found;
    // From here the stream owns the descriptor and closedir closes it; only when this fails is it
    // closed by hand.
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        ::close(fd);
        return found;
    }
    std::vector<QByteArray> bytes;
    while (const dirent* entry = ::readdir(folder)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (kind != Kind::any) {
            struct stat status = {};
            // Looks at the entry itself, so a link to a folder counts among the files. An entry
            // that vanished since it was listed is skipped.
            if (::fstatat(::dirfd(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                S_ISDIR(status.st_mode) != (kind == Kind::folders))
                continue;
        }
        bytes.push_back(name);
    }
    ::closedir(folder);
    // Sorted before decoding: UTF-16 would put U+10000 (D800 DC00) before U+FF01, while their
    // bytes, F0 and EF, order them the other way.
    std::sort(bytes.begin(), bytes.end());
    for (const QByteArray& name : bytes) {
        const QString text = decode(name);
        if (patterns.isEmpty() || std::any_of(patterns.begin(), patterns.end(),
                                              [&](const QString& p) { return matches(p, text); }))
            found.append(text);
    }
    return found;
}

} // namespace PathBytes
