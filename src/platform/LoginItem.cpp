#include "platform/LoginItem.h"

#include "platform/AppFolders.h"
#include "platform/LogFile.h"
#include "platform/PathBytes.h"
#include "platform/PlaceRefusal.h"
#include "platform/PrivateFiles.h"
#include "platform/PrivateFilesSupport.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStringDecoder>

#include <cctype>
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

// One line of a key file: where it starts, where its text ends and where the next starts (the
// last line may have no line end).
struct Line
{
    qsizetype start;
    qsizetype end;
    qsizetype next;
};

// Calls `visit` with each line of `entry` in the "[Desktop Entry]" group, the only one a desktop
// reads for starting at login ("[Desktop Action …]" groups have keys of the same names).
template <typename Visit> void forEachEntryLine(const QByteArray& entry, Visit visit)
{
    bool inEntry = false;
    for (qsizetype at = 0; at < entry.size();) {
        const qsizetype lineEnd = entry.indexOf('\n', at);
        const Line line{at, lineEnd < 0 ? entry.size() : lineEnd,
                        lineEnd < 0 ? entry.size() : lineEnd + 1};
        const QByteArray text = entry.sliced(line.start, line.end - line.start).trimmed();
        if (text.startsWith('['))
            inEntry = text == "[Desktop Entry]";
        else if (inEntry)
            visit(line);
        at = line.next;
    }
}

// Where the value of `key` stands on `line` of `entry` ("Key = value", blanks around it left
// out), or nothing when the line sets another key.
std::optional<std::pair<qsizetype, qsizetype>> valueOf(const QByteArray& entry, const Line& line,
                                                       QByteArrayView key)
{
    const QByteArrayView text(entry.constData() + line.start, line.end - line.start);
    const qsizetype equals = text.indexOf('=');
    if (equals <= 0 || text.first(equals).trimmed() != key)
        return std::nullopt;
    qsizetype start = equals + 1;
    qsizetype end = text.size();
    while (start < end && std::isspace(uchar(text.at(start))))
        ++start;
    while (end > start && std::isspace(uchar(text.at(end - 1))))
        --end;
    return std::pair{line.start + start, line.start + end};
}

// Whether the entry's "[Desktop Entry]" group says "Hidden=true".
bool hidden(const QByteArray& entry)
{
    bool hides = false;
    forEachEntryLine(entry, [&](const Line& line) {
        if (const auto value = valueOf(entry, line, "Hidden"))
            hides = hides || entry.sliced(value->first, value->second - value->first) == "true";
    });
    return hides;
}

// `entry` with every Exec key of its "[Desktop Entry]" group whose value is `from` set to `to`,
// and nothing else changed; nothing when no such key is there.
std::optional<QByteArray> withExec(const QByteArray& entry, const QByteArray& from,
                                   const QByteArray& to)
{
    QByteArray changed;
    qsizetype copied = 0;
    bool found = false;
    forEachEntryLine(entry, [&](const Line& line) {
        const auto value = valueOf(entry, line, "Exec");
        if (!value || entry.sliced(value->first, value->second - value->first) != from)
            return;
        changed += entry.sliced(copied, value->first - copied) + to;
        copied = value->second;
        found = true;
    });
    if (!found)
        return std::nullopt;
    return changed + entry.sliced(copied);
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

// What renaming or removing the entry does, said after each refusal whose mend takes it away: the
// program makes no entry of its own until the user turns it on again.
const QString withoutEntry = QStringLiteral("Then turn on “Start Ondrel at login” in Settings: "
                                            "without an entry, Ondrel does not start at login.");

// The refusal of something at `path` that is not the program's entry (`what` says what it is),
// in the words of every refusal: it is renamed out of the way by the user, never by the program.
QString notTheEntry(const QByteArray& path, const QString& what)
{
    const PrivateFiles::RefusedPlace place{
        path,
        QStringLiteral("%1, not Ondrel's entry, which Ondrel leaves as it is").arg(what),
        PrivateFiles::Mend::renameAside,
        {}};
    return QStringLiteral("Could not use “%1”: %2. %3. %4")
        .arg(PrivateFiles::shownPath(path), place.who, PrivateFiles::advice(place), withoutEntry);
}

// The user's own link in place of the autostart folder or the config home that leads to what only
// its owner or the administrator could mend: the link is what the user removes, never what it
// names.
std::optional<PrivateFiles::RefusedPlace> ownLinkOnTheWay(const QStringList& folders)
{
    for (const QString& folder : folders) {
        const auto place = PrivateFiles::othersCouldChangeEntry(folder);
        if (place && place->mend == PrivateFiles::Mend::removeLinkAlone)
            return place;
    }
    return std::nullopt;
}

// The entry's bytes, nothing when it is missing where no one else could add it. Throws
// FileError, whole with what to do, where it is not the program's own file.
std::optional<QByteArray> readEntry(const QString& path, const QString& configHome)
{
    const QByteArray native = PathBytes::encode(path);
    std::optional<QByteArray> entry;
    try {
        entry = PrivateFiles::readOwnIfThere(path, LoginItem::largestEntry + 1);
    } catch (const PrivateFiles::Untrusted& error) {
        if (const auto link =
                ownLinkOnTheWay({QDir(configHome).filePath(autostartFolderName), configHome}))
            throw FileError(QStringLiteral("Could not use “%1”: %2. %3. %4")
                                .arg(PrivateFiles::shownPath(native), PrivateFiles::reason(*link),
                                     PrivateFiles::advice(*link), withoutEntry),
                            EPERM);
        // Another account's entry: renamed out of the way, it takes start at login with it.
        if (error.place().path == native && error.place().mend == PrivateFiles::Mend::renameAside)
            throw FileError(error.message() + u' ' + withoutEntry, EPERM);
        throw;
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

// The Exec value that starts `executable`, as the entry holds it.
QByteArray execValue(const QString& executable)
{
    return PathBytes::encode(escapedValue(LoginItem::execLine(executable)));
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

LoginItem::Status LoginItem::entryStatus() const
{
    try {
        const std::optional<QByteArray> entry = readEntry(filePath(), m_configHome);
        return entry ? Status{!hidden(*entry), {}} : Status{};
    } catch (const FileError& error) {
        return {false, error.message()};
    }
}

LoginItem::Status LoginItem::status() const
{
    Status now = entryStatus();
    if (now.refusal.isEmpty())
        now.refusal = unnamable(m_executable);
    return now;
}

bool LoginItem::setEnabled(bool enabled)
{
    const QString path = filePath();
    // Switching off needs only the entry to be the program's own.
    if (const Status now = enabled ? status() : entryStatus(); !now.refusal.isEmpty()) {
        const LogFile::AsShown shown;
        qCWarning(lcLoginItem).noquote() << now.refusal;
        return false;
    }
    if (!enabled) {
        if (::unlink(PathBytes::encode(path).constData()) == 0 || errno == ENOENT)
            return true;
        const int error = errno;
        const LogFile::AsShown shown;
        qCWarning(lcLoginItem).noquote()
            << QStringLiteral("Could not remove “%1”: %2")
                   .arg(PrivateFiles::shownPath(PathBytes::encode(path)),
                        QString::fromLocal8Bit(std::strerror(error)));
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
    const std::optional<QByteArray> entry = readEntry(path, m_configHome);
    if (!entry)
        return false;
    // Only the Exec key that starts `from`: what else the user or a desktop set in it stays.
    const QByteArray to = execValue(m_executable);
    const std::optional<QByteArray> moved = withExec(*entry, execValue(from), to);
    if (!moved)
        return false;
    if (const QString refusal = unnamable(m_executable); !refusal.isEmpty())
        throw FileError(refusal, EILSEQ);
    // Longer than the program reads, it would no longer be the program's own.
    if (moved->size() > largestEntry)
        throw FileError(
            QStringLiteral(
                "Could not update “%1”: naming “%2”, it would hold more than %3 KB, "
                "more than Ondrel reads as its entry, so it is left as it is. Turn "
                "“Start Ondrel at login” off and on again in Settings to make a new one.")
                .arg(PrivateFiles::shownPath(PathBytes::encode(path)),
                     PrivateFiles::shownPath(m_executable), QString::number(largestEntry / 1024)),
            EFBIG);
    PrivateFiles::writeAtomically(path, *moved);
    return true;
}

QString LoginItem::unnamable(const QString& executable)
{
    const QByteArray bytes = PathBytes::encode(executable);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] const QString decoded = utf8(bytes);
    if (!utf8.hasError())
        return {};
    return QStringLiteral("Could not name “%1” in a desktop entry, for the menu or to start at "
                          "login: a desktop entry is UTF-8, and this path is not. Install Ondrel "
                          "in a folder whose path is UTF-8.")
        .arg(PrivateFiles::shownPath(bytes));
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
    // The path's very bytes: where they are no UTF-8 (refused before writing), a look-alike
    // twin is never named.
    return PathBytes::encode(QStringLiteral("[Desktop Entry]\n"
                                            "Type=Application\n"
                                            "Name=Ondrel\n"
                                            "Comment=Dictation at the cursor\n"
                                            "Exec=%1\n"
                                            "Icon=ondrel\n"
                                            "Terminal=false\n"
                                            "X-GNOME-Autostart-enabled=true\n")
                                 .arg(escapedValue(execLine(executable))));
}
