#include "platform/LoginItem.h"

#include "support/FileChecks.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using FileChecks::contents;
using FileChecks::modeOf;
using FileChecks::writeFile;

// Loads the entry with GLib's desktop-file reader and starts it as a session would; the started
// program writes its arguments, NUL-separated, to `output`.
bool launchWithGLib(const QString& entry, const QString& output)
{
    static const char* script = R"(
import sys, time
from gi.repository import Gio
app = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
if app is None or not app.launch([], None):
    sys.exit(2)
while True:
    try:
        with open(sys.argv[2], 'rb') as f:
            if f.read().count(b'\0') >= 2:
                sys.exit(0)
    except FileNotFoundError:
        pass
    time.sleep(0.01)
)";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromUtf8(script), entry, output});
    // Until the started program has written its arguments; the bound is only for a launch that
    // never happens, as a loaded machine takes seconds to start python and the program.
    if (!python.waitForFinished(90000)) {
        python.kill();
        python.waitForFinished();
        ADD_FAILURE() << "GLib launch timed out";
        return false;
    }
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return python.exitCode() == 0;
}

} // namespace

TEST(LoginItemTest, EntryLivesInTheAutostartFolderAndStartsWithTheAutostartArgument)
{
    const LoginItem item(QStringLiteral("/home/u/.config"), QStringLiteral("/opt/o/ondrel"));
    EXPECT_EQ(item.filePath(), QStringLiteral("/home/u/.config/autostart/ondrel.desktop"));
    EXPECT_EQ(LoginItem::autostartArgument, QStringLiteral("--autostart"));
    EXPECT_EQ(LoginItem::execLine(QStringLiteral("/opt/o/ondrel")),
              QStringLiteral("\"/opt/o/ondrel\" --autostart"));
    // GLib does not expand "$" or "`" inside quotes, but other launchers follow the rules to the
    // letter.
    EXPECT_EQ(LoginItem::execLine(QStringLiteral("/a b/\"$`\\'")),
              QStringLiteral("\"/a b/\\\"\\$\\`\\\\'\" --autostart"));
    EXPECT_EQ(LoginItem::execLine(QStringLiteral("/a%b")),
              QStringLiteral("env \"/a%%b\" --autostart"));
}

// Every character the Exec rules reserve, plus a line feed the key file must escape.
TEST(LoginItemTest, GLibStartsExactlyTheExecutableWhateverItsPath)
{
    const QStringList folderNames = {
        QStringLiteral("with spaces"),      QStringLiteral("quote\"double"),
        QStringLiteral("quote'single"),     QStringLiteral("dollar$HOME"),
        QStringLiteral("percent%u%%"),      QStringLiteral("back\\slash"),
        QStringLiteral("back`tick`"),       QStringLiteral("line\nfeed"),
        QStringLiteral("all \"$%'\\` ~;&"),
    };
    for (const QString& name : folderNames) {
        SCOPED_TRACE(name.toStdString());
        QTemporaryDir root;
        const QString folder = root.filePath(name);
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString executable = folder + QStringLiteral("/ondrel");
        const QString output = root.filePath(QStringLiteral("arguments"));
        ASSERT_TRUE(writeFile(executable, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$OUT\"\n"));
        QFile::setPermissions(executable, QFile::ReadOwner | QFile::ExeOwner);

        LoginItem item(root.filePath(QStringLiteral("config")), executable);
        ASSERT_TRUE(item.setEnabled(true));
        qputenv("OUT", QFile::encodeName(output));
        ASSERT_TRUE(launchWithGLib(item.filePath(), output));
        const QList<QByteArray> arguments = contents(output).split('\0');
        ASSERT_EQ(arguments.size(), 3); // the program, the argument, and the empty tail
        EXPECT_EQ(QFile::decodeName(arguments[0]), executable);
        EXPECT_EQ(arguments[1], LoginItem::autostartArgument.toUtf8());
    }
    qunsetenv("OUT");
}

TEST(LoginItemTest, SwitchesOnAndOffAndReportsFailures)
{
    QTemporaryDir root;
    const QString config = root.filePath(QStringLiteral("config"));
    LoginItem item(config, QStringLiteral("/opt/o/ondrel"));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_TRUE(item.setEnabled(false)) << "nothing to remove is no failure";

    ASSERT_TRUE(item.setEnabled(true));
    EXPECT_TRUE(item.isEnabled());
    EXPECT_EQ(modeOf(item.filePath()), 0600);
    EXPECT_TRUE(contents(item.filePath()).startsWith("[Desktop Entry]\nType=Application\n"));
    EXPECT_EQ(
        QDir(config + QStringLiteral("/autostart")).entryList(QDir::Files | QDir::Hidden).size(), 1)
        << "no temporary file left behind";

    ASSERT_TRUE(item.setEnabled(false));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_FALSE(QFile::exists(item.filePath()));

    // An entry a desktop's startup tool switched off.
    ASSERT_TRUE(writeFile(item.filePath(), "[Desktop Entry]\nExec=ondrel\nHidden = true\n"));
    EXPECT_FALSE(item.isEnabled());

    // Neither step works where a file stands in for a folder.
    const QString blocked = root.filePath(QStringLiteral("blocked"));
    ASSERT_TRUE(writeFile(blocked, "not a folder"));
    EXPECT_FALSE(LoginItem(blocked, QStringLiteral("/opt/o/ondrel")).setEnabled(true));
    ASSERT_TRUE(QFile::remove(item.filePath()));
    ASSERT_TRUE(QDir().mkpath(item.filePath() + QStringLiteral("/inside")));
    EXPECT_FALSE(item.setEnabled(false));
}

TEST(LoginItemTest, LeavesTheModeOfAnExistingAutostartFolderAlone)
{
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("config/autostart"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                      QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::ExeOther);
    ASSERT_TRUE(LoginItem(root.filePath(QStringLiteral("config")), QStringLiteral("/o/ondrel"))
                    .setEnabled(true));
    EXPECT_EQ(modeOf(folder), 0755);
}
