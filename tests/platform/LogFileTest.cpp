#include "platform/LogFile.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

// A log folder that is a link or that others could change is not used, and not made private
// behind the user's back; the reason is the same one the program gives for it.
TEST(LogFile, AFolderThatIsALinkOrOpenToOthersIsRefusedAsItIs)
{
    QTemporaryDir home;
    const QString shared = home.filePath("shared");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString linked = home.filePath("state/Kelvane");
    ASSERT_TRUE(QDir().mkpath(home.filePath("state")));
    ASSERT_TRUE(QFile::link(shared, linked));
    EXPECT_TRUE(LogFile::refusal(linked));
    EXPECT_THROW(LogFile(linked, "service.log"), FileError);
    EXPECT_EQ(modeOf(shared), mode_t(01777));
    EXPECT_TRUE(QDir(shared).isEmpty());

    const QString open = home.filePath("open/Kelvane");
    ASSERT_TRUE(QDir().mkpath(open));
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    EXPECT_TRUE(LogFile::refusal(open));
    try {
        LogFile log(open, "service.log");
        ADD_FAILURE() << "an open folder was used";
    } catch (const FileError& e) {
        EXPECT_TRUE(e.message().endsWith("others could change it.")) << e.what();
    }
    EXPECT_EQ(modeOf(open), mode_t(0777));
    EXPECT_FALSE(QFile::exists(open + "/service.log"));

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
