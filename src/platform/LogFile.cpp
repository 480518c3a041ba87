/*
 * Keeps a log bounded in two ways: each line in length, the file in size. The constructor opens
 * the folder first, and the file is then opened, renamed and removed by name relative to that
 * descriptor, so the folder cannot be swapped underneath. append() runs under the mutex that
 * guards the descriptor and the byte count, and calls rotate() when a line would not fit.
 * boundedLine() does the escaping and cutting for append() and for the process's Qt messages, and
 * a per-thread flag set by AsShown relaxes it.
 */
#include "platform/LogFile.h"

#include "platform/AppFolders.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/Text.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

QString describe(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why an entry found in place of the log cannot be appended to; empty when it can.
QString unusable(const struct stat& status)
{
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("a link");
    if (S_ISFIFO(status.st_mode))
        return QStringLiteral("a pipe");
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("not a regular file");
    if (status.st_uid != ::geteuid())
        return QStringLiteral("another user's");
    // Any permission bit for group or others counts: 0644 leaves 0044 and is refused, 0600 leaves
    // 0.
    if ((status.st_mode & 0077) != 0)
        return QStringLiteral("open to others");
    // With a second hard link the same contents would be reachable under a name outside this
    // folder.
    if (status.st_nlink != 1)
        return QStringLiteral("linked elsewhere");
    return {};
}

} // namespace

QString LogFile::stateFolder()
{
    return AppFolders::standardStateHome() + u'/' + AppFolders::applicationFolderName;
}

std::optional<QString> LogFile::refusal(const QString& folder)
{
    try {
        PrivateFiles::checkFolder(folder);
        return std::nullopt;
    } catch (const FileError& e) {
        return e.message();
    }
}

LogFile::LogFile(const QString& folder, const QString& name, qint64 limit)
    : m_folder(QDir::cleanPath(QDir(folder).absolutePath()))
    , m_name(PathBytes::encode(name))
    , m_limit(limit)
{
    // Checked, made and made private as every folder of the program's is: the folders above are
    // the user's, made when missing and otherwise left as they are, and may be links; so may the
    // log's folder, to a folder of the user's alone.
    m_folderFd = PrivateFiles::openFolder(m_folder);
    open();
}

LogFile::~LogFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_folderFd >= 0)
        ::close(m_folderFd);
}

QString LogFile::path() const
{
    return m_folder + u'/' + PathBytes::decode(m_name);
}

void LogFile::open()
{
    // Non-blocking: a pipe put in its place must not hold the writer.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // A link fails here by O_NOFOLLOW, and a pipe without a reader by O_NONBLOCK. The entry is
    // then looked at by name below to learn what it is; when the open succeeds, the descriptor
    // itself is examined, so the answer is about the file really opened.
    m_fd = ::openat(m_folderFd, m_name.constData(), flags | O_CREAT, S_IRUSR | S_IWUSR);
    struct stat status = {};
    QString replaced;
    if (m_fd >= 0 && ::fstat(m_fd, &status) == 0)
        replaced = unusable(status);
    else if (::fstatat(m_folderFd, m_name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        replaced = unusable(status);
    if (m_fd < 0 && replaced.isEmpty())
        throw FileError(QStringLiteral("Could not open the log “%1”: %2.")
                            .arg(PrivateFiles::shownPath(path()), describe(errno)),
                        errno);
    if (!replaced.isEmpty()) {
        if (m_fd >= 0)
            ::close(m_fd);
        // Removed, never followed or written through; a new file takes its name.
        m_fd = -1;
        // O_EXCL makes the open fail if something else takes the name after the removal. A folder
        // cannot be removed this way, so it ends in the exception.
        if (::unlinkat(m_folderFd, m_name.constData(), 0) == 0)
            m_fd = ::openat(m_folderFd, m_name.constData(), flags | O_CREAT | O_EXCL,
                            S_IRUSR | S_IWUSR);
        if (m_fd < 0)
            throw FileError(QStringLiteral("Could not replace the log “%1”, %2.")
                                .arg(PrivateFiles::shownPath(path()), replaced),
                            EPERM);
        // The status still describes the entry that was removed; the new file is empty.
        status.st_size = 0;
    }
    m_size = status.st_size;
    // Comes last because append() needs the descriptor and the size already set.
    if (!replaced.isEmpty())
        append(QStringLiteral("the log file was %1: it was replaced").arg(replaced));
}

void LogFile::append(const QString& line)
{
    const QByteArray bytes = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() +
                             ' ' + boundedLine(line).toUtf8() + '\n';
    // The line is built before the lock is taken, so threads wait only for the rotation and the
    // write.
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        return;
    // With a limit of 1048576 and 1048500 bytes written, a line of 76 bytes still fits and one of
    // 77 rotates. An empty file takes any line, or a limit shorter than a line would rotate each
    // time.
    if (m_size > 0 && m_size + bytes.size() > m_limit) {
        rotate();
        if (m_fd < 0)
            return;
    }
    // The whole line goes out in one write at the file's end, and the size grows by what was
    // really written.
    const ssize_t written = ::write(m_fd, bytes.constData(), size_t(bytes.size()));
    if (written > 0)
        m_size += written;
}

// Called with m_mutex held. Afterwards m_fd is either writable or -1, and with -1 append() drops
// its lines.
void LogFile::rotate()
{
    // The older part is kept once, and never more than the bound of it: a file that grew past it
    // (an earlier version's) keeps only its last lines.
    const QByteArray older = m_name + ".1";
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (m_size > m_limit) {
        const int tail =
            ::openat(m_folderFd, (older + ".new").constData(), flags, S_IRUSR | S_IWUSR);
        const int source = ::openat(m_folderFd, m_name.constData(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        bool copied = tail >= 0 && source >= 0;
        if (copied) {
            // From the first whole line within the last `m_limit` bytes.
            QByteArray buffer(64 * 1024, Qt::Uninitialized);
            // A file of 1500000 bytes with a limit of 1048576 is read from 451424, probably inside
            // a line, so everything up to the first newline is skipped.
            off_t at = m_size - m_limit;
            bool lineStarted = false;
            for (ssize_t got = 0;
                 copied && (got = ::pread(source, buffer.data(), size_t(buffer.size()), at)) > 0;) {
                at += got;
                qsizetype from = 0;
                if (!lineStarted) {
                    const qsizetype newline = QByteArrayView(buffer.constData(), got).indexOf('\n');
                    if (newline < 0)
                        continue;
                    from = newline + 1;
                    lineStarted = true;
                }
                copied = ::write(tail, buffer.constData() + from, size_t(got - from)) == got - from;
            }
        }
        if (source >= 0)
            ::close(source);
        if (tail >= 0)
            ::close(tail);
        // The copy takes the older part's name only after it is written, so a failed write leaves
        // the previous older part standing.
        if (!copied || ::renameat(m_folderFd, (older + ".new").constData(), m_folderFd,
                                  older.constData()) != 0)
            ::unlinkat(m_folderFd, (older + ".new").constData(), 0);
        ::unlinkat(m_folderFd, m_name.constData(), 0);
    } else if (::renameat(m_folderFd, m_name.constData(), m_folderFd, older.constData()) != 0) {
        // When the rename fails, the log is emptied in place and goes on through the same
        // descriptor. If that fails too, the size stays and the next line tries again.
        if (::ftruncate(m_fd, 0) == 0)
            m_size = 0;
        return;
    }
    ::close(m_fd);
    // The old descriptor follows the renamed file, so without a new one lines would keep going
    // into the older part.
    m_fd = ::openat(m_folderFd, m_name.constData(), flags, S_IRUSR | S_IWUSR);
    m_size = 0;
}

namespace {

// Per thread, so that one thread showing a refusal does not lift the escaping of what others log
// meanwhile.
thread_local bool asShown = false;

} // namespace

LogFile::AsShown::AsShown()
    : m_before(std::exchange(asShown, true))
{}

LogFile::AsShown::~AsShown()
{
    asShown = m_before;
}

namespace {

void say(QtMsgType type, const QLoggingCategory& category, const char* what,
         const std::exception& error)
{
    const auto* fileError = dynamic_cast<const FileError*>(&error);
    // Held in an optional of the function's scope so that the flag is still set when the message
    // reaches boundedLine() on this thread.
    std::optional<LogFile::AsShown> shown;
    if (fileError)
        shown.emplace();
    const QString said = fileError ? fileError->message() : QString::fromUtf8(error.what());
    const QMessageLogger logger;
    (type == QtInfoMsg ? logger.info(category) : logger.warning(category)).noquote()
        << (*what ? QString::fromUtf8(what) + u' ' + said : said);
}

} // namespace

void LogFile::warn(const QLoggingCategory& category, const char* what, const std::exception& error)
{
    say(QtWarningMsg, category, what, error);
}

void LogFile::info(const QLoggingCategory& category, const char* what, const std::exception& error)
{
    say(QtInfoMsg, category, what, error);
}

QString LogFile::boundedLine(const QString& text)
{
    QString line;
    qsizetype bytes = 0;
    qsizetype at = 0;
    const auto add = [&](const QString& piece) {
        const qsizetype size = piece.toUtf8().size();
        // The 64 bytes held back leave room for the cut note, 28 bytes plus the digits of the
        // count, so text stops at 8128 bytes.
        if (!asShown && bytes + size > maxLineBytes - 64)
            return false;
        line += piece;
        bytes += size;
        return true;
    };
    for (; at < text.size(); ++at) {
        char32_t c = text.at(at).unicode();
        qsizetype units = 1;
        if (QChar::isHighSurrogate(c) && at + 1 < text.size() &&
            QChar::isLowSurrogate(text.at(at + 1).unicode())) {
            c = QChar::surrogateToUcs4(text.at(at), text.at(at + 1));
            units = 2;
        }
        QString piece;
        if (c == '\\' && !asShown)
            piece = QStringLiteral("\\\\");
        else if (c == '\n')
            piece = QStringLiteral("\\n");
        else if (c == '\r')
            piece = QStringLiteral("\\r");
        else if (c == '\t')
            piece = QStringLiteral("\\t");
        else if (c < 0x20 || c == 0x7f)
            piece = QStringLiteral("\\x") +
                    QString::number(uint(c), 16).rightJustified(2, QLatin1Char('0')).toUpper();
        else if (Text::isHidden(c) || QChar::isSurrogate(c))
            piece = QStringLiteral("\\u{%1}").arg(QString::number(uint(c), 16).toUpper());
        else
            piece = text.mid(at, units);
        // A piece goes in whole or not at all, so a cut cannot split an escape or a UTF-8
        // sequence.
        if (!add(piece))
            break;
        at += units - 1;
    }
    // Here `at` is the first unit left out: 10000 letters "a" keep 8128, and the note says 1872,
    // counted in UTF-16 units.
    if (at < text.size())
        line += QStringLiteral(" … (cut: %1 more characters)").arg(text.size() - at);
    return line;
}

namespace {

QtMessageHandler handlerBefore = nullptr;

void boundedMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    handlerBefore(type, context, LogFile::boundedLine(message));
}

} // namespace

void LogFile::boundMessages()
{
    // Installing twice would return boundedMessage itself as the earlier handler, and it would
    // then call itself without end.
    if (!handlerBefore)
        handlerBefore = qInstallMessageHandler(boundedMessage);
}
