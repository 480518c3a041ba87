#include "platform/LogFile.h"
#include "platform/PrivateFiles.h"
#include "support/FileChecks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>

namespace {

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t modeOf(const QString& path)
{
    struct stat status = {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status.st_mode & 07777;
}

} // namespace

// The log stays within its bound: the older part is kept once beside it, private, and the
// newest lines are always in the log itself.
TEST(LogFile, StaysBoundedAndKeepsItsOlderPartOnce)
{
    QTemporaryDir home;
    const QString folder = home.filePath("state/Kelvane");
    constexpr qint64 limit = 400;
    {
        LogFile log(folder, "service.log", limit);
        for (int i = 0; i < 100; ++i)
            log.append(QStringLiteral("line %1").arg(i));
    }
    const QString current = folder + "/service.log";
    const QString older = current + ".1";
    EXPECT_LE(QFileInfo(current).size(), limit);
    EXPECT_LE(QFileInfo(older).size(), limit);
    EXPECT_GT(QFileInfo(older).size(), limit / 2);
    EXPECT_TRUE(contents(current).trimmed().endsWith(" line 99")) << contents(current).data();
    EXPECT_FALSE(QFile::exists(current + ".2"));
    EXPECT_EQ(modeOf(folder), mode_t(0700));
    EXPECT_EQ(modeOf(current), mode_t(0600));
    EXPECT_EQ(modeOf(older), mode_t(0600));
    // A line begins with its time, in UTC.
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z line 99$)",
                                   QRegularExpression::MultilineOption)
                    .match(QString::fromUtf8(contents(current)))
                    .hasMatch());
}

// Whatever was put in the log's place is replaced, never written through nor waited on, and the
// log says so.
TEST(LogFile, ALinkOrPipeInItsPlaceIsReplacedWithALine)
{
    const std::vector<std::pair<const char*, QString>> cases{
        {"link", QStringLiteral("the log file was a link: it was replaced")},
        {"pipe", QStringLiteral("the log file was a pipe: it was replaced")},
        {"open", QStringLiteral("the log file was open to others: it was replaced")},
    };
    for (const auto& [kind, line] : cases) {
        QTemporaryDir home;
        const QString folder = home.filePath("Kelvane");
        const QString target = home.filePath("target");
        PrivateFiles::writeNew(target, "not the log");
        PrivateFiles::ensureFolder(folder);
        const QString log = folder + "/service.log";
        if (kind == std::string("link"))
            ASSERT_TRUE(QFile::link(target, log));
        else if (kind == std::string("pipe"))
            ASSERT_EQ(::mkfifo(QFile::encodeName(log).constData(), 0600), 0);
        else {
            PrivateFiles::writeNew(log, "old");
            ASSERT_EQ(::chmod(QFile::encodeName(log).constData(), 0666), 0);
        }
        {
            LogFile file(folder, "service.log");
            file.append("after");
        }
        EXPECT_EQ(contents(target), "not the log") << kind;
        EXPECT_FALSE(QFileInfo(log).isSymLink()) << kind;
        EXPECT_TRUE(QFileInfo(log).isFile()) << kind;
        EXPECT_EQ(modeOf(log), mode_t(0600)) << kind;
        const QString written = QString::fromUtf8(contents(log));
        EXPECT_TRUE(written.contains(line)) << kind << written.toStdString();
        EXPECT_TRUE(written.trimmed().endsWith(" after")) << kind;
    }
}

// The log's folder is checked as every folder of the program's: a link is followed only to a
// folder of the user's alone (one to a shared folder is not used and left as it is), another
// account's is refused naming it, and the user's own open one is made private.
TEST(LogFile, ItsFolderIsTakenAsEveryFolderOfTheProgramsIs)
{
    QTemporaryDir home;
    // Refused with `why`, by the check and by the log alike, and left as it was.
    const auto refused = [](const QString& folder, const QString& why, const QString& leadsTo,
                            mode_t mode) {
        EXPECT_EQ(LogFile::refusal(folder), why);
        try {
            LogFile log(folder, "service.log");
            ADD_FAILURE() << "the log was kept in " << folder.toStdString();
        } catch (const FileError& e) {
            EXPECT_EQ(e.message(), why);
        }
        EXPECT_EQ(modeOf(leadsTo), mode);
        EXPECT_TRUE(QDir(leadsTo).isEmpty());
    };
    const QString shared = home.filePath("shared");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString linked = home.filePath("state/Kelvane");
    ASSERT_TRUE(QDir().mkpath(home.filePath("state")));
    ASSERT_TRUE(QFile::link(shared, linked));
    refused(linked,
            QStringLiteral("Could not use the folder “%1”: it is a link to “%2”: everyone may "
                           "write to it (mode 1777). Make that folder yours alone (chmod 700 %2), "
                           "or remove the link (rm %1).")
                .arg(linked, shared),
            shared, 01777);
    const QString mine = home.filePath("mine");
    ASSERT_TRUE(QDir().mkpath(mine));
    ASSERT_EQ(::chmod(QFile::encodeName(mine).constData(), 0700), 0);
    ASSERT_TRUE(QFile::remove(linked));
    ASSERT_TRUE(QFile::link(mine, linked));
    EXPECT_FALSE(LogFile::refusal(linked));
    LogFile(linked, "service.log").append("kept where the link leads");
    EXPECT_TRUE(contents(mine + "/service.log").endsWith(" kept where the link leads\n"));

    const QString open = home.filePath("open/Kelvane");
    ASSERT_TRUE(QDir().mkpath(open));
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(home.filePath("open")).constData(), 0755), 0);
    EXPECT_FALSE(LogFile::refusal(open));
    LogFile(open, "service.log").append("kept");
    EXPECT_EQ(modeOf(open), mode_t(0700));
    // The user's folder above it is left as it is.
    EXPECT_EQ(modeOf(home.filePath("open")), mode_t(0755));
    EXPECT_TRUE(contents(open + "/service.log").endsWith(" kept\n"));

    if (::geteuid() == 0) {
        const QString theirs = home.filePath("theirs/Kelvane");
        ASSERT_TRUE(QDir().mkpath(theirs));
        ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(theirs).constData(), 0777), 0);
        refused(theirs,
                QStringLiteral(
                    "Could not use the folder “%1”: it belongs to nobody. Rename it out of the "
                    "way (mv -T %1 %1.nobody); as it belongs to nobody, the administrator may "
                    "have to remove it.")
                    .arg(theirs),
                theirs, 0777);
    }

    // A missing folder is no reason: it is made, private.
    EXPECT_FALSE(LogFile::refusal(home.filePath("new/Kelvane")));
}

// $XDG_STATE_HOME when it is absolute, else ~/.local/state.
TEST(LogFile, TheStateFolderFollowsTheXdgRule)
{
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", "/somewhere/state");
    EXPECT_EQ(LogFile::stateFolder(), "/somewhere/state/Kelvane");
    EXPECT_EQ(LogFile::servicePath(), "/somewhere/state/Kelvane/ondrel-service.log");
    qputenv("XDG_STATE_HOME", "relative");
    EXPECT_EQ(LogFile::stateFolder(), QDir::homePath() + "/.local/state/Kelvane");
    qunsetenv("XDG_STATE_HOME");
    EXPECT_EQ(LogFile::stateFolder(), QDir::homePath() + "/.local/state/Kelvane");
    if (!saved.isNull())
        qputenv("XDG_STATE_HOME", saved);
}

// A line never carries a line break or another control character as it is, and never passes its
// bound, whatever it names; the program's own messages are bounded the same way.
TEST(LogFile, LinesAreEscapedAndBounded)
{
    const std::vector<std::pair<QString, QString>> cases{
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {QStringLiteral("esc\x1b[31m del\x7f"), "esc\\x1B[31m del\\x7F"},
        {QStringLiteral("next\u0085 sep\u2028 bidi\u202Eevil"),
         "next\\u{85} sep\\u{2028} bidi\\u{202E}evil"},
        // A backslash typed out is doubled: "\n" in a name never reads as a line break.
        {QStringLiteral("Zürich 🎙 \\n typed, C:\\"),
         QStringLiteral("Zürich 🎙 \\\\n typed, C:\\\\")},
    };
    for (const auto& [text, line] : cases)
        EXPECT_EQ(LogFile::boundedLine(text), line) << text.toStdString();

    const QString huge = QString(3 * LogFile::maxLineBytes, QChar(u'é')) + "\n";
    const QByteArray cut = LogFile::boundedLine(huge).toUtf8();
    EXPECT_LE(cut.size(), LogFile::maxLineBytes);
    EXPECT_FALSE(cut.contains('\n'));
    EXPECT_TRUE(cut.endsWith("more characters)")) << cut.right(60).data();

    QTemporaryDir home;
    const QString folder = home.filePath("Kelvane");
    {
        LogFile log(folder, "service.log");
        log.append(huge);
        log.append("x\n2026-01-01T00:00:00.000Z forged");
    }
    const QList<QByteArray> lines = contents(folder + "/service.log").split('\n');
    ASSERT_EQ(lines.size(), 3); // two lines and the end of the last
    EXPECT_LE(lines[0].size(), LogFile::maxLineBytes + 32);
    EXPECT_TRUE(lines[1].endsWith(" x\\n2026-01-01T00:00:00.000Z forged")) << lines[1].data();

    // What the program logs goes through the same bound to the handler before it.
    static QStringList captured;
    captured.clear();
    const QtMessageHandler before =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
            captured.append(message);
        });
    LogFile::boundMessages();
    qWarning().noquote() << "removed"
                         << "x\n2026 forged";
    qInstallMessageHandler(before);
    EXPECT_EQ(captured, QStringList{"removed x\\n2026 forged"});
}

// A file error is logged as the window shows it, so that the command of a refusal in it runs as
// copied from the standard error; any other exception's text is escaped as every line is, and so
// is what is logged after.
TEST(LogFile, AFileErrorIsLoggedAsTheWindowShowsIt)
{
    QTemporaryDir home;
    const FileChecks::BytesFolder cafe(home.path());
    ASSERT_TRUE(cafe.made);
    const QByteArray file = cafe.path + "/note.json";
    ASSERT_TRUE(FileChecks::plantOpenFile(file));
    std::optional<FileError> refused;
    try {
        PrivateFiles::checkOwnFile(file);
    } catch (const FileError& e) {
        refused = e;
    }
    ASSERT_TRUE(refused);
    const QString command =
        QStringLiteral(R"(chmod go-w $'%1/caf\xE9/note.json')").arg(home.path());
    ASSERT_TRUE(refused->message().contains(command)) << refused->what();

    static QList<std::pair<QtMsgType, QString>> captured;
    const QtMessageHandler before = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            captured.append({type, QString::fromUtf8(context.category) + u'|' + message});
        });
    LogFile::boundMessages();
    static const QLoggingCategory category("notes-store");
    const struct
    {
        const char* name;
        std::function<void()> log;
        QtMsgType type;
        QString line;
    } cases[] = {
        {"a refusal", [&] { LogFile::warn(category, "note not saved:", *refused); }, QtWarningMsg,
         "notes-store|note not saved: " + refused->message()},
        {"a file error's control characters",
         [] { LogFile::info(category, "", FileError(QStringLiteral("a\n\x1B\\b"))); }, QtInfoMsg,
         QStringLiteral(R"(notes-store|a\n\x1B\b)")},
        {"another exception's text",
         [] { LogFile::warn(category, "failed:", std::runtime_error("said \\x41\n")); },
         QtWarningMsg, QStringLiteral(R"(notes-store|failed: said \\x41\n)")},
        {"a line after", [] { qCWarning(category).noquote() << "C:\\"; }, QtWarningMsg,
         QStringLiteral(R"(notes-store|C:\\)")},
    };
    QString logged;
    for (const auto& c : cases) {
        captured.clear();
        c.log();
        EXPECT_EQ(captured.size(), 1) << c.name;
        if (captured.size() == 1) {
            EXPECT_EQ(captured[0].first, c.type) << c.name;
            EXPECT_EQ(captured[0].second.toStdString(), c.line.toStdString()) << c.name;
            if (logged.isEmpty())
                logged = captured[0].second;
        }
    }
    qInstallMessageHandler(before);

    // Copied from the line and run by bash, it mends the very file.
    const QString copied = FileChecks::commandIn(logged, "chmod go-w ");
    EXPECT_EQ(copied.toStdString(), command.toStdString());
    EXPECT_EQ(FileChecks::runByBash(copied), 0);
    struct stat status = {};
    ASSERT_EQ(::stat(file.constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}

// A log that grew past its bound before (an earlier version's, or copied in) is not kept whole:
// its older part holds only its last whole lines, within the bound.
TEST(LogFile, AnOversizedLogIsCutToItsLastLines)
{
    QTemporaryDir home;
    const QString folder = home.filePath("Kelvane");
    PrivateFiles::ensureFolder(folder);
    QByteArray old;
    for (int i = 0; i < 20000; ++i)
        old += "old line " + QByteArray::number(i) + "\n";
    PrivateFiles::writeNew(folder + "/service.log", old);
    constexpr qint64 limit = 4096;
    {
        LogFile log(folder, "service.log", limit);
        log.append("new");
    }
    const QByteArray older = contents(folder + "/service.log.1");
    EXPECT_LE(older.size(), limit);
    EXPECT_GT(older.size(), limit - 100);
    EXPECT_TRUE(older.startsWith("old line ")) << older.left(40).data();
    EXPECT_TRUE(older.endsWith("old line 19999\n"));
    EXPECT_TRUE(contents(folder + "/service.log").trimmed().endsWith(" new"));
    EXPECT_FALSE(QFile::exists(folder + "/service.log.1.new"));
    EXPECT_EQ(modeOf(folder + "/service.log.1"), mode_t(0600));
}
