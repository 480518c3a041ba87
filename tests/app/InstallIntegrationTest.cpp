// `cmake --install` as a user runs it after trying the program from the build folder.
#include "platform/LoginItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs the install into `prefix` with `configHome` as the user's config home.
QString install(const QString& prefix, const QString& configHome)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", configHome);
    env.remove("DESTDIR");
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(ONDREL_CMAKE),
                  {"--install", ONDREL_BUILD_DIR, "--prefix", prefix});
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return QStringLiteral("the install did not finish");
    }
    if (process.exitCode() != 0)
        return QString::fromLocal8Bit(process.readAllStandardError());
    return QString();
}

} // namespace

TEST(Install, the_login_entry_moves_from_the_build_folder_to_the_installed_copy)
{
    QTemporaryDir home;
    // A '%' and a space make the quoting count.
    const QString prefix = home.filePath("pre fix%1");
    const QString built = QFileInfo(QStringLiteral(ONDREL_PROGRAM)).canonicalFilePath();
    ASSERT_FALSE(built.isEmpty());

    LoginItem fromBuild(home.filePath("config"), built);
    ASSERT_TRUE(fromBuild.setEnabled(true));
    ASSERT_EQ(install(prefix, home.filePath("config")), QString());
    const QString installed = QFileInfo(prefix + "/bin/ondrel").canonicalFilePath();
    ASSERT_FALSE(installed.isEmpty());
    EXPECT_EQ(contents(fromBuild.filePath()), LoginItem::desktopEntry(installed));
    EXPECT_EQ(QFileInfo(fromBuild.filePath()).permissions(),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    EXPECT_EQ(fromBuild.status(), (LoginItem::Status{true, {}}));

    // An entry the user pointed elsewhere, or none at all, is left as it is.
    LoginItem elsewhere(home.filePath("other"), QStringLiteral("/opt/ondrel/bin/ondrel"));
    ASSERT_TRUE(elsewhere.setEnabled(true));
    ASSERT_EQ(install(prefix, home.filePath("other")), QString());
    EXPECT_EQ(contents(elsewhere.filePath()),
              LoginItem::desktopEntry(QStringLiteral("/opt/ondrel/bin/ondrel")));
    ASSERT_EQ(install(prefix, home.filePath("none")), QString());
    EXPECT_FALSE(QFile::exists(home.filePath("none/autostart")));

    // What stands in the entry's place and is not a file is neither read nor replaced: a pipe
    // would hold the install, a link to a device would be read without end.
    const QString planted = home.filePath("planted/autostart/") + LoginItem::fileName;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(planted).path()));
    ASSERT_EQ(::mkfifo(QFile::encodeName(planted).constData(), 0600), 0);
    ASSERT_EQ(install(prefix, home.filePath("planted")), QString());
    struct stat status = {};
    ASSERT_EQ(::lstat(QFile::encodeName(planted).constData(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    ASSERT_TRUE(QFile::remove(planted));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), planted));
    ASSERT_EQ(install(prefix, home.filePath("planted")), QString());
    EXPECT_EQ(QFileInfo(planted).symLinkTarget(), QStringLiteral("/dev/zero"));
}
