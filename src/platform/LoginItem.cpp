#include "platform/LoginItem.h"

#include "platform/AppFolders.h"
#include "platform/LogFile.h"
#include "platform/PathBytes.h"
#include "platform/PlaceRefusal.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcLoginItem, "login-item")

namespace {

const QString autostartFolderName = QStringLiteral("autostart");

// One Exec argument in double quotes, where '"', '`', '$' and '\' take a backslash, and '%'
// doubled since a lone one starts a field code.
QString quotedArgument(const QString& argument)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
    }
    return quoted + QLatin1Char('"');
}

// The escapes of a key-file string value.
QString escapedValue(const QString& value)
{
    QString escaped;
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\':
            escaped += QStringLiteral("\\\\");
            break;
        case '\n':
            escaped += QStringLiteral("\\n");
            break;
        case '\t':
            escaped += QStringLiteral("\\t");
            break;
        case '\r':
            escaped += QStringLiteral("\\r");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Whether the entry's "[Desktop Entry]" group says "Hidden=true".
bool hidden(const QByteArray& entry)
{
    bool inEntry = false;
    for (const QByteArray& raw : entry.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('['))
            inEntry = line == "[Desktop Entry]";
        else if (inEntry && line.startsWith("Hidden")) {
            const qsizetype equals = line.indexOf('=');
            if (equals > 0 && line.left(equals).trimmed() == "Hidden" &&
                line.mid(equals + 1).trimmed() == "true")
                return true;
        }
    }
    return false;
}

// What stands at `path` in place of the program's entry, as a clause; empty when it is a file.
QString whatStands(const QByteArray& path)
{
    struct stat status = {};
    if (::lstat(path.constData(), &status) != 0)
        return {};
    if (S_ISLNK(status.st_mode)) {
        char target[4096];
        const ssize_t size = ::readlink(path.constData(), target, sizeof target);
        return size > 0 && size_t(size) < sizeof target
                   ? QStringLiteral("it is a link to “%1”")
                         .arg(PrivateFiles::shownPath(QByteArray(target, size)))
                   : QStringLiteral("it is a link");
    }
    if (S_ISFIFO(status.st_mode))
        return QStringLiteral("it is a named pipe");
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return QStringLiteral("it is a device");
    if (S_ISSOCK(status.st_mode))
        return QStringLiteral("it is a socket");
    if (S_ISDIR(status.st_mode))
        return QStringLiteral("it is a folder");
    return {};
}

// The refusal of something at `path` that is not the program's entry (`what` says what it is),
// in the words of every refusal: it is renamed out of the way by the user, never by the program.
QString notTheEntry(const QByteArray& path, const QString& what)
{
    const PrivateFiles::RefusedPlace place{
        path,
        QStringLiteral("%1, not Ondrel's entry, which Ondrel leaves as it is").arg(what),
        PrivateFiles::Mend::renameAside,
        {}};
    return QStringLiteral("Could not use “%1”: %2. %3.")
        .arg(PrivateFiles::shownPath(path), place.who, PrivateFiles::advice(place));
}

// The entry's bytes, nothing when it is missing where no one else could add it. Throws
// FileError, whole with what to do, where it is not the program's own file.
std::optional<QByteArray> readEntry(const QString& path)
{
    const QByteArray native = PathBytes::encode(path);
    std::optional<QByteArray> entry;
    try {
        entry = PrivateFiles::readOwnIfThere(path, LoginItem::largestEntry + 1);
    } catch (const FileError& error) {
        // A place someone else could change says what mends it; a link, a pipe or a device in
        // the entry's place is named.
        const QString what = error.systemError() == EPERM ? QString() : whatStands(native);
        if (what.isEmpty())
            throw;
        throw FileError(notTheEntry(native, what), error.systemError());
    }
    if (entry && entry->size() > LoginItem::largestEntry)
        throw FileError(
            notTheEntry(native, QStringLiteral("it holds more than %1 KB")
                                    .arg(QString::number(LoginItem::largestEntry / 1024))),
            EFBIG);
    return entry;
}

} // namespace

LoginItem::LoginItem(QString configHome, QString executable)
    : m_configHome(std::move(configHome))
    , m_executable(std::move(executable))
{}

LoginItem LoginItem::standard()
{
    return LoginItem(AppFolders::standardConfigHome(), AppFolders::executablePath());
}

QString LoginItem::filePath() const
{
    return QDir(m_configHome).filePath(autostartFolderName + QLatin1Char('/') + fileName);
}

LoginItem::Status LoginItem::status() const
{
    try {
        const std::optional<QByteArray> entry = readEntry(filePath());
        return entry ? Status{!hidden(*entry), {}} : Status{};
    } catch (const FileError& error) {
        return {false, error.message()};
    }
}

bool LoginItem::setEnabled(bool enabled)
{
    const QString path = filePath();
    if (const Status now = status(); !now.refusal.isEmpty()) {
        const LogFile::AsShown shown;
        qCWarning(lcLoginItem).noquote() << now.refusal;
        return false;
    }
    if (!enabled) {
        if (::unlink(PathBytes::encode(path).constData()) == 0 || errno == ENOENT)
            return true;
        qCWarning(lcLoginItem) << "Could not remove" << path << ":" << std::strerror(errno);
        return false;
    }
    try {
        // The autostart folder is shared with other programs: create it when missing, but leave
        // the mode of an existing one alone.
        const QString folder = QDir(m_configHome).filePath(autostartFolderName);
        if (!PathBytes::exists(folder))
            PrivateFiles::ensureFolder(folder);
        PrivateFiles::writeAtomically(path, desktopEntry(m_executable));
        return true;
    } catch (const FileError& error) {
        LogFile::warn(lcLoginItem(), "", error);
        return false;
    }
}

bool LoginItem::takeOver(const QString& from)
{
    const QString path = filePath();
    const std::optional<QByteArray> entry = readEntry(path);
    const auto execKey = [](const QString& executable) {
        return QStringLiteral("\nExec=%1\n").arg(escapedValue(execLine(executable))).toUtf8();
    };
    const QByteArray before = execKey(from);
    if (!entry || !entry->contains(before))
        return false;
    // Only the line that starts `from`: what else the user or a desktop set in it stays.
    PrivateFiles::writeAtomically(path, QByteArray(*entry).replace(before, execKey(m_executable)));
    return true;
}

QString LoginItem::execLine(const QString& executable)
{
    QString line = quotedArgument(executable) + QLatin1Char(' ') + autostartArgument;
    // GLib looks the program up before it expands "%%", so a path with '%' is never found:
    // env takes it as an argument instead, which every launcher expands.
    if (executable.contains(QLatin1Char('%')))
        line.prepend(QStringLiteral("env "));
    return line;
}

QByteArray LoginItem::desktopEntry(const QString& executable)
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Ondrel\n"
                          "Comment=Dictation at the cursor\n"
                          "Exec=%1\n"
                          "Icon=ondrel\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(escapedValue(execLine(executable)))
        .toUtf8();
}
