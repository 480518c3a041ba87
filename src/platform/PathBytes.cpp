#include "platform/PathBytes.h"

#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PathBytes {

namespace {

constexpr char16_t escapeBase = 0xDC00;

// The length of the valid UTF-8 sequence at `at`, 0 when there is none (overlong forms,
// surrogates and scalars past U+10FFFF included).
qsizetype sequenceAt(const QByteArray& bytes, qsizetype at)
{
    const auto byte = [&](qsizetype i) { return uchar(bytes.at(i)); };
    const uchar lead = byte(at);
    if (lead < 0x80)
        return 1;
    qsizetype length = 0;
    char32_t scalar = 0;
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
        return 0;
    }
    if (at + length > bytes.size())
        return 0;
    for (qsizetype i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        scalar = (scalar << 6) | (byte(at + i) & 0x3F);
    }
    const bool overlong = (length == 3 && scalar < 0x800) || (length == 4 && scalar < 0x10000);
    if (overlong || (scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF)
        return 0;
    return length;
}

} // namespace

QString decode(const QByteArray& path)
{
    QString text;
    text.reserve(path.size());
    for (qsizetype at = 0; at < path.size();) {
        const qsizetype length = sequenceAt(path, at);
        if (length == 0) {
            text += QChar(char16_t(escapeBase + uchar(path.at(at))));
            ++at;
            continue;
        }
        text += QString::fromUtf8(path.constData() + at, length);
        at += length;
    }
    return text;
}

QByteArray encode(const QString& path)
{
    QByteArray bytes;
    bytes.reserve(path.size());
    for (qsizetype at = 0; at < path.size(); ++at) {
        const char16_t unit = path.at(at).unicode();
        if (QChar::isHighSurrogate(unit) && at + 1 < path.size() &&
            QChar::isLowSurrogate(path.at(at + 1).unicode())) {
            bytes += QStringView(path).mid(at, 2).toUtf8();
            ++at;
        } else if (unit >= escapeBase + 0x80 && unit <= escapeBase + 0xFF) {
            bytes += char(unit - escapeBase);
        } else {
            bytes += QStringView(path).mid(at, 1).toUtf8();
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
    if (home.isEmpty()) {
        if (const passwd* account = ::getpwuid(::getuid()))
            home = account->pw_dir;
    }
    return decode(home);
}

bool exists(const QString& path)
{
    struct stat status = {};
    return ::stat(encode(path).constData(), &status) == 0;
}

bool remove(const QString& path)
{
    return ::unlink(encode(path).constData()) == 0;
}

bool removeAll(const QString& path)
{
    try {
        PrivateFiles::removePath(path);
    } catch (const FileError&) {
    }
    return !exists(path);
}

bool rename(const QString& from, const QString& to)
{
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

bool openForReading(QFile& file, const QString& path)
{
    const int fd = ::open(encode(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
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
            if (::fstatat(::dirfd(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                S_ISDIR(status.st_mode) != (kind == Kind::folders))
                continue;
        }
        bytes.push_back(name);
    }
    ::closedir(folder);
    std::sort(bytes.begin(), bytes.end());
    for (const QByteArray& name : bytes) {
        const QString text = decode(name);
        if (patterns.isEmpty() || QDir::match(patterns, text))
            found.append(text);
    }
    return found;
}

} // namespace PathBytes
