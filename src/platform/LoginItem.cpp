#include "platform/LoginItem.h"

#include "platform/AppFolders.h"
#include "platform/LogFile.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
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

} // namespace

LoginItem::LoginItem(QString configHome, QString executable)
    : m_configHome(std::move(configHome))
    , m_executable(std::move(executable))
{}

LoginItem LoginItem::standard()
{
    return LoginItem(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation),
                     AppFolders::executablePath());
}

QString LoginItem::filePath() const
{
    return QDir(m_configHome).filePath(autostartFolderName + QLatin1Char('/') + fileName);
}

bool LoginItem::isEnabled() const
{
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool inEntry = false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith('['))
            inEntry = line == "[Desktop Entry]";
        else if (inEntry && line.startsWith("Hidden")) {
            const qsizetype equals = line.indexOf('=');
            if (equals > 0 && line.left(equals).trimmed() == "Hidden" &&
                line.mid(equals + 1).trimmed() == "true")
                return false;
        }
    }
    return true;
}

bool LoginItem::setEnabled(bool enabled)
{
    const QString path = filePath();
    if (!enabled) {
        if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
            return true;
        qCWarning(lcLoginItem) << "Could not remove" << path << ":" << std::strerror(errno);
        return false;
    }
    try {
        // The autostart folder is shared with other programs: create it when missing, but leave
        // the mode of an existing one alone.
        const QString folder = QDir(m_configHome).filePath(autostartFolderName);
        if (!QFileInfo(folder).isDir())
            PrivateFiles::ensureFolder(folder);
        PrivateFiles::writeAtomically(path, desktopEntry(m_executable));
        return true;
    } catch (const FileError& error) {
        LogFile::warn(lcLoginItem(), "", error);
        return false;
    }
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
