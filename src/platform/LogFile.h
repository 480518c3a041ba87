#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <mutex>
#include <optional>

class QLoggingCategory;

// A log the user can read afterwards, kept in a folder of the state folder: each line with its
// time, the file bounded in size, its older part kept once as "<name>.1". The folder is checked
// and made private as every folder of the program's is (PrivateFiles::ensureFolder), a link of
// the user's followed only to a folder of theirs alone; the file is opened relative to the
// folder's descriptor with no link followed.
class LogFile
{
public:
    static inline const QString serviceLogName = QStringLiteral("ondrel-service.log");
    static constexpr qint64 defaultLimit = 1024 * 1024;

    // <state home>/Kelvane: $XDG_STATE_HOME when it is an absolute path, else ~/.local/state.
    static QString stateFolder();
    // Where the local service keeps its log.
    static QString servicePath() { return stateFolder() + QLatin1Char('/') + serviceLogName; }
    // Why the log could not be kept in `folder` as it is now (another user's, a link to a folder
    // others may use, reached through a place others could change), as the log would say it;
    // nothing when it can, or does not exist yet. Creates and changes nothing.
    static std::optional<QString> refusal(const QString& folder);

    // Opens (creating the folder and the file as needed) `name` in `folder`; throws FileError.
    // A file there that is a link, a pipe or not this user's own is replaced, and a line says so.
    LogFile(const QString& folder, const QString& name, qint64 limit = defaultLimit);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends one line (a time stamp before it, bounded as `boundedLine` makes it); any thread.
    // A failed write is dropped: a log never stops what it logs.
    void append(const QString& line);

    static constexpr qsizetype maxLineBytes = 8 * 1024;
    // `text` as one line of at most `maxLineBytes` bytes of UTF-8: control, format and line
    // separator characters are written as escapes ("\n", "\x1B", "\u{202E}"), and a backslash
    // as "\\", so that no name in it can end the line, forge another or read as an escape, and
    // a longer text is cut, saying by how much.
    static QString boundedLine(const QString& text);
    // Passes every message of this process through `boundedLine` to the handler before it.
    static void boundMessages();

    // While one lives, what this thread logs is taken as text already made safe to show, as a
    // refusal is rendered for the window (its paths escaped where they are shown, quoted for a
    // shell in its commands): `boundedLine` keeps its backslashes and its length, so that a
    // command in it runs as shown, and still escapes every control, format and separator
    // character.
    class AsShown
    {
    public:
        AsShown();
        ~AsShown();
        AsShown(const AsShown&) = delete;
        AsShown& operator=(const AsShown&) = delete;

    private:
        bool m_before;
    };

    // Logs `what` and then `error` as one line of `category`. A FileError's sentence is the
    // window's, logged as shown (see AsShown) so that the command of a refusal in it runs as
    // copied; any other exception's text may come from outside and is escaped as every line is.
    static void warn(const QLoggingCategory& category, const char* what,
                     const std::exception& error);
    static void info(const QLoggingCategory& category, const char* what,
                     const std::exception& error);

private:
    QString path() const;
    void open();
    void rotate();

    const QString m_folder;
    const QByteArray m_name;
    const qint64 m_limit;
    std::mutex m_mutex;
    int m_folderFd = -1;
    int m_fd = -1;
    qint64 m_size = 0;
};
