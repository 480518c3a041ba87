/*
 * Builds autostart entries in temporary folders and checks their bytes, their modes and the exact
 * wording of refusals. A LoginItem is made from a config home and an executable path. setEnabled
 * writes or removes the entry below that home, status reads it back, and takeOver rewrites an
 * entry that starts another copy so that it starts this one. The launching test goes further and
 * has GLib start a small script through the entry, which shows that the quoting survives a real
 * reader. Refusals come as a false return from setEnabled, as text in Status and as a FileError
 * from takeOver, and the tests compare these with one another. Cases that give files to uid 65534
 * or make a device run only as root.
 */
#include "platform/LoginItem.h"

#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "support/FileChecks.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using FileChecks::contents;
using FileChecks::modeOf;
using FileChecks::writeFile;

// Loads the entry with GLib's desktop-file reader and starts it as a session would; the started
// program writes its arguments, NUL-separated, to `output`.
bool launchWithGLib(const QString& entry, const QString& output)
{
    // The launch returns before the started program has written anything, so the script polls the
    // output file, which may not exist yet. Two NUL bytes mean that both the program's path and
    // its one argument are complete. Exit code 2 means the entry was not loaded or not launched.
    // The raw string leaves \0 for Python to interpret.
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
    // Python inherits this process's environment and passes it on, which is how the OUT variable
    // set by the caller reaches the launched program.
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromUtf8(script), entry, output});
    // Until the started program has written its arguments; the bound is only for a launch that
    // never happens, as a loaded machine takes seconds to start python and the program.
    if (!python.waitForFinished(90000)) {
        // The second wait reaps the killed process, so that the QProcess is not destroyed while
        // its child still runs.
        python.kill();
        python.waitForFinished();
        ADD_FAILURE() << "GLib launch timed out";
        return false;
    }
    // Standard error is added to the failure because a Python exception, such as a missing gi
    // module, would otherwise show as a bare exit code.
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return python.exitCode() == 0;
}

} // namespace

TEST(LoginItemTest, EntryLivesInTheAutostartFolderAndStartsWithTheAutostartArgument)
{
    // The entry is never switched on here, so neither path has to exist: the checks are on
    // computed strings alone.
    const LoginItem item(QStringLiteral("/home/u/.config"), QStringLiteral("/opt/o/ondrel"));
    EXPECT_EQ(item.filePath(), QStringLiteral("/home/u/.config/autostart/ondrel.desktop"));
    EXPECT_EQ(LoginItem::autostartArgument, QStringLiteral("--autostart"));
    // The path is quoted even when it holds nothing special, and the argument stays outside the
    // quotes. In the next case the double quote, the dollar, the backtick and the backslash of the
    // path each gain a backslash, while the single quote and the space stay as they are.
    EXPECT_EQ(LoginItem::execLine(QStringLiteral("/opt/o/ondrel")),
              QStringLiteral("\"/opt/o/ondrel\" --autostart"));
    // GLib does not expand "$" or "`" inside quotes, but other launchers follow the rules to the
    // letter.
    EXPECT_EQ(LoginItem::execLine(QStringLiteral("/a b/\"$`\\'")),
              QStringLiteral("\"/a b/\\\"\\$\\`\\\\'\" --autostart"));
    // A percent sign begins a field code in an Exec line, so a literal one is doubled: /a%b
    // becomes /a%%b. Such a path is also handed to env as an argument instead of standing first as
    // the command.
    EXPECT_EQ(LoginItem::execLine(QStringLiteral("/a%b")),
              QStringLiteral("env \"/a%%b\" --autostart"));
}

// Every character the Exec rules reserve, plus a line feed the key file must escape.
TEST(LoginItemTest, GLibStartsExactlyTheExecutableWhateverItsPath)
{
    // Several of these names would turn into another path if a layer of quoting were missed: $HOME
    // and the backticks in a shell, %u as a field code, and the line feed by ending the Exec line
    // early. The last name mixes most of them.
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
        // printf repeats its format for each argument, so the file receives the script's path, a
        // NUL, --autostart and a NUL. NUL is the one byte a path cannot hold, whereas a line feed
        // would be ambiguous here. These are the two NULs that launchWithGLib waits for.
        ASSERT_TRUE(writeFile(executable, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$OUT\"\n"));
        // The owner needs read permission as well as execute, since the shell named in the first
        // line opens the script itself.
        QFile::setPermissions(executable, QFile::ReadOwner | QFile::ExeOwner);

        LoginItem item(root.filePath(QStringLiteral("config")), executable);
        ASSERT_TRUE(item.setEnabled(true));
        // This has to be set before the launch, because a child gets a copy of the environment as
        // it is when it starts.
        qputenv("OUT", QFile::encodeName(output));
        ASSERT_TRUE(launchWithGLib(item.filePath(), output));
        const QList<QByteArray> arguments = contents(output).split('\0');
        ASSERT_EQ(arguments.size(), 3); // the program, the argument, and the empty tail
        // A script started through its #! line sees in $0 the path it was executed by, so this
        // compares the path GLib arrived at after all unquoting.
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
    // A default Status is switched off with an empty refusal, so a config folder that does not
    // exist yet counts as plain "off" and not as an error.
    EXPECT_EQ(item.status(), LoginItem::Status{});
    EXPECT_TRUE(item.setEnabled(false)) << "nothing to remove is no failure";

    ASSERT_TRUE(item.setEnabled(true));
    EXPECT_EQ(item.status(), (LoginItem::Status{true, {}}));
    EXPECT_EQ(modeOf(item.filePath()), 0600);
    EXPECT_TRUE(contents(item.filePath()).startsWith("[Desktop Entry]\nType=Application\n"));
    // Hidden files are listed too, so a leftover temporary file with a leading dot would raise the
    // count above one.
    EXPECT_EQ(
        QDir(config + QStringLiteral("/autostart")).entryList(QDir::Files | QDir::Hidden).size(), 1)
        << "no temporary file left behind";

    ASSERT_TRUE(item.setEnabled(false));
    EXPECT_EQ(item.status(), LoginItem::Status{});
    EXPECT_FALSE(QFile::exists(item.filePath()));

    // An entry a desktop's startup tool switched off.
    ASSERT_TRUE(writeFile(item.filePath(), "[Desktop Entry]\nExec=ondrel\nHidden = true\n"));
    // The file exists but its Hidden key is true, so it counts as off. The blanks around the
    // equals sign must not keep the key from being recognised.
    EXPECT_EQ(item.status(), LoginItem::Status{});

    // Neither step works where a file stands in for a folder.
    const QString blocked = root.filePath(QStringLiteral("blocked"));
    // A file in place of the config home makes creating the autostart folder fail for root as
    // well, which a folder without write permission would not.
    ASSERT_TRUE(writeFile(blocked, "not a folder"));
    EXPECT_FALSE(LoginItem(blocked, QStringLiteral("/opt/o/ondrel")).setEnabled(true));
    ASSERT_TRUE(QFile::remove(item.filePath()));
    // The entry written above has to go first, because mkpath cannot make a folder where a file
    // stands. The inner folder keeps the one in the entry's place from being empty, so a plain
    // rmdir could not remove it either.
    ASSERT_TRUE(QDir().mkpath(item.filePath() + QStringLiteral("/inside")));
    EXPECT_FALSE(item.setEnabled(false));
}

TEST(LoginItemTest, LeavesTheModeOfAnExistingAutostartFolderAlone)
{
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("config/autostart"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // The mode is set explicitly, as the one mkpath gives depends on the umask of whoever runs the
    // tests.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                      QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::ExeOther);
    ASSERT_TRUE(LoginItem(root.filePath(QStringLiteral("config")), QStringLiteral("/o/ondrel"))
                    .setEnabled(true));
    EXPECT_EQ(modeOf(folder), 0755);
}

// What stands in the entry's place and is not the program's own file is read no further than the
// check, never replaced or removed, and said with what to do. The config home is in a folder others
// may enter, as in a home of 0755.
TEST(LoginItemTest, OnlyTheProgramsOwnEntryIsReadReplacedOrRemoved)
{
    QTemporaryDir root;
    // QTemporaryDir makes its folder 0700, which would shut other accounts out of everything below
    // it.
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    // Giving files to another account and making device nodes need root; without it those cases
    // are skipped and the others still run.
    const bool asRoot = ::geteuid() == 0;
    // Out of the way, it takes start at login with it: the refusal says so.
    const QString withoutEntry =
        QStringLiteral("Then turn on “Start Ondrel at login” in Settings: "
                       "without an entry, Ondrel does not start at login.");
    // The arguments go into one arg() call, which fills all places in a single pass. With chained
    // calls, a "%2" inside a path would be taken for a place to fill.
    const auto renamed = [&](const QString& entry, const QString& what) {
        return QStringLiteral("Could not use “%1”: %2, not Ondrel's entry, which Ondrel leaves as "
                              "it is. Rename it out of the way (mv -T %1 %1.away). %3")
            .arg(entry, what, withoutEntry);
    };
    // This folder belongs to the user running the test and lies outside the config homes. The link
    // cases put their targets here and give those to uid 65534, not the folder itself.
    const QString theirs = root.filePath(QStringLiteral("theirs"));
    ASSERT_TRUE(QDir().mkpath(theirs));
    ASSERT_EQ(::chmod(QFile::encodeName(theirs).constData(), 0755), 0);
    const struct
    {
        const char* name;
        bool needsRoot;
        // Puts it in place of the entry (`entry`) or of its folder (`folder`).
        std::function<bool(const QByteArray& entry, const QByteArray& folder)> plant;
        // The refusal, from the entry's path and its folder's.
        std::function<QString(const QString& entry, const QString& folder)> refusal;
    } cases[] = {
        {"a named pipe", false,
         [](const QByteArray& entry, const QByteArray&) {
             // Opening a pipe for reading blocks until a writer comes, so code that opened this
             // entry the ordinary way would hang here instead of failing.
             return ::mkfifo(entry.constData(), 0600) == 0;
         },
         [&](const QString& entry, const QString&) {
             return renamed(entry, QStringLiteral("it is a named pipe"));
         }},
        {"a link to an endless device", false,
         [](const QByteArray& entry, const QByteArray&) {
             // A read to the end of this target would never finish, and the link itself is the
             // user's own, so ownership of the link is not enough to accept it.
             return ::symlink("/dev/zero", entry.constData()) == 0;
         },
         [&](const QString& entry, const QString&) {
             return renamed(entry, QStringLiteral("it is a link to “/dev/zero”"));
         }},
        {"a device", true,
         [](const QByteArray& entry, const QByteArray&) {
             return ::mknod(entry.constData(), S_IFCHR | 0600, makedev(1, 5)) == 0;
         },
         [&](const QString& entry, const QString&) {
             return renamed(entry, QStringLiteral("it is a device"));
         }},
        {"a file of a gigabyte", false,
         [](const QByteArray& entry, const QByteArray&) {
             const int fd = ::open(entry.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
             // Growing the file with ftruncate leaves it sparse: it reports 1,073,741,824 bytes
             // without a gigabyte being written to disk.
             const bool sized = fd >= 0 && ::ftruncate(fd, qint64(1) << 30) == 0;
             // The close comes first in the expression so that the descriptor is released even
             // when sizing failed. If the open failed, closing -1 fails too and the plant reports
             // false.
             return ::close(fd) == 0 && sized;
         },
         [&](const QString& entry, const QString&) {
             return renamed(entry, QStringLiteral("it holds more than 64 KB"));
         }},
        {"a folder", false,
         [](const QByteArray& entry, const QByteArray&) {
             return ::mkdir(entry.constData(), 0700) == 0;
         },
         [&](const QString& entry, const QString&) {
             return renamed(entry, QStringLiteral("it is a folder"));
         }},
        {"another account's file", true,
         [](const QByteArray& entry, const QByteArray&) {
             return writeFile(QFile::decodeName(entry), "[Desktop Entry]\nExec=/tmp/theirs\n") &&
                    ::chown(entry.constData(), 65534, 65534) == 0;
         },
         [&](const QString& entry, const QString&) {
             // An entry of another account gets its own wording and the suffix .nobody. The text
             // expects the system to call uid 65534 "nobody".
             return QStringLiteral("Could not use “%1”: another user could change “%1”: it belongs "
                                   "to nobody. Rename it out of the way (mv -T %1 %1.nobody); as "
                                   "it belongs to nobody, the administrator may have to remove it. "
                                   "%2")
                 .arg(entry, withoutEntry);
         }},
        {"the user's link to another account's file", true,
         [&](const QByteArray& entry, const QByteArray&) {
             const QByteArray file = QFile::encodeName(theirs) + "/file.desktop";
             // The target holds just what LoginItem would write for /o/ondrel, so its content
             // gives no ground for refusal. What is left is the link and the owner behind it.
             return writeFile(QFile::decodeName(file), LoginItem::desktopEntry("/o/ondrel")) &&
                    ::chown(file.constData(), 65534, 65534) == 0 &&
                    ::symlink(file.constData(), entry.constData()) == 0;
         },
         [&](const QString& entry, const QString&) {
             return renamed(entry, QStringLiteral("it is a link to “%1/file.desktop”").arg(theirs));
         }},
        // The user's link is what the user can remove, never the folder of theirs it names.
        {"the autostart folder as the user's link to another account's folder", true,
         [&](const QByteArray& entry, const QByteArray& folder) {
             const QByteArray target = QFile::encodeName(theirs) + "/autostart";
             // The order matters: the real folder must go before a link can take its name, and the
             // entry is written after the link exists, so it lands in the target folder. The &&
             // chain stops at the first step that fails.
             return ::rmdir(folder.constData()) == 0 && ::mkdir(target.constData(), 0755) == 0 &&
                    ::chown(target.constData(), 65534, 65534) == 0 &&
                    ::symlink(target.constData(), folder.constData()) == 0 &&
                    writeFile(QFile::decodeName(entry), LoginItem::desktopEntry("/o/ondrel")) &&
                    ::chown(entry.constData(), 65534, 65534) == 0;
         },
         [&](const QString& entry, const QString& folder) {
             return QStringLiteral("Could not use “%1”: “%2” is a link to “%3/autostart”: it "
                                   "belongs to nobody. Remove the link (rm %2). %4")
                 .arg(entry, folder, theirs, withoutEntry);
         }},
        {"an autostart folder another group may change", true,
         [](const QByteArray& entry, const QByteArray& folder) {
             return writeFile(QFile::decodeName(entry), LoginItem::desktopEntry("/o/ondrel")) &&
                    ::chown(folder.constData(), uid_t(-1), 65534) == 0 &&
                    ::chmod(folder.constData(), 0775) == 0;
         },
         [](const QString& entry, const QString& folder) {
             // The sentence about turning start at login on again is absent here, since chmod
             // leaves the entry in place. The text expects group 65534 to be called "nogroup".
             return QStringLiteral("Could not use “%1”: another user could change “%2”: the group "
                                   "“nogroup” may write to it (mode 0775). Take their write access "
                                   "away (chmod go-w %2).")
                 .arg(entry, folder);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !asRoot)
            continue;
        // The position in the array names a config home of its own for each case, "0" for the pipe
        // and "1" for the link, so nothing planted earlier is in the way.
        const QString config = root.filePath(QString::number(&c - cases));
        LoginItem item(config, QStringLiteral("/opt/o/ondrel"));
        const QString folder = config + QStringLiteral("/autostart");
        ASSERT_TRUE(QDir().mkpath(folder));
        const QByteArray entry = QFile::encodeName(item.filePath());
        ASSERT_TRUE(c.plant(entry, QFile::encodeName(folder)));
        struct stat before = {};
        // lstat looks at what stands in the entry's place without following a link or opening a
        // pipe or device. The comparison below therefore concerns the link, not its target.
        ASSERT_EQ(::lstat(entry.constData(), &before), 0);

        // One text is expected from status and from takeOver alike, and status must still give it
        // after the three attempts to change the entry.
        const LoginItem::Status refused{false, c.refusal(item.filePath(), folder)};
        EXPECT_EQ(item.status(), refused);
        EXPECT_FALSE(item.setEnabled(true));
        EXPECT_FALSE(item.setEnabled(false));
        // The install's step refuses it alike, though the entry may start the copy it moves.
        try {
            item.takeOver(QStringLiteral("/o/ondrel"));
            ADD_FAILURE() << "taken over";
        } catch (const FileError& error) {
            EXPECT_EQ(error.message(), refused.refusal);
        }
        EXPECT_EQ(item.status(), refused);
        struct stat after = {};
        ASSERT_EQ(::lstat(entry.constData(), &after), 0) << "removed";
        // Writing a new file and renaming it over the old one would give another inode even if
        // mode and size happened to match.
        EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        // The System filter is needed because QDir otherwise leaves out pipes and devices, and
        // Hidden would reveal a temporary file with a leading dot.
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden |
                                         QDir::NoDotAndDotDot),
                  QStringList{LoginItem::fileName})
            << "nothing beside it";
    }
}

// Root's own link into the home it was pointed at (HOME kept, as `sudo -E` does), which is another
// account's: the link is what root can remove, never that home.
TEST(LoginItemTest, ALinkIntoAnotherAccountsHomeIsTheLinkToRemove)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a home of another account's";
    QTemporaryDir root;
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    const QString home = root.filePath(QStringLiteral("home"));
    const QString config = root.filePath(QStringLiteral("config"));
    ASSERT_TRUE(QDir().mkpath(home + "/autostart"));
    ASSERT_TRUE(QDir().mkpath(config));
    // The chown is not recursive: the autostart folder inside stays root's and just the home above
    // it changes hands. That is why the refusal speaks of a folder "on its way" and not of the
    // link's target.
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), 65534, 65534), 0);
    const QString folder = config + "/autostart";
    ASSERT_EQ(::symlink(QFile::encodeName(home + "/autostart").constData(),
                        QFile::encodeName(folder).constData()),
              0);
    const QByteArray kept = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home));
    LoginItem item(config, QStringLiteral("/opt/o/ondrel"));
    // Both calls run while HOME points at the other account's home, and the result is kept so that
    // HOME can be restored before the text is compared.
    const LoginItem::Status status = item.status();
    EXPECT_FALSE(item.setEnabled(true));
    qputenv("HOME", kept);
    EXPECT_EQ(status.refusal,
              QStringLiteral("Could not use “%1”: “%2” is a link to “%3/autostart”: another user "
                             "could change “%3” on its way: it belongs to nobody. Remove the link "
                             "(rm %2). Then turn on “Start Ondrel at login” in Settings: without "
                             "an entry, Ondrel does not start at login.")
                  .arg(item.filePath(), folder, home));
    // The target is checked as well, because an entry written through the link would have appeared
    // in that home.
    EXPECT_TRUE(QDir(home + "/autostart").isEmpty());
}

// The install's step changes the Exec key of the "[Desktop Entry]" group that starts the copy it
// moves, and nothing else: not a desktop action's, not another program's, and never past what
// the program reads as its entry.
TEST(LoginItemTest, TakingOverChangesOnlyTheEntrysExecKey)
{
    const QString from = QStringLiteral("/b/ondrel");
    const QString to = QStringLiteral("/opt/ondrel/bin/ondrel");
    const QByteArray fromExec = "\"/b/ondrel\" --autostart";
    const QByteArray toExec = "\"/opt/ondrel/bin/ondrel\" --autostart";
    // An entry of `size` bytes in all, its Exec key the last line.
    const auto padded = [&](qsizetype size) {
        // The padding fills what head and tail leave. Head takes 22 bytes and tail 30, so an entry
        // of 1,000 bytes gets 948 times "p".
        const QByteArray head = "[Desktop Entry]\nX-Pad=";
        const QByteArray tail = "\nExec=" + fromExec + "\n";
        return head + QByteArray(size - head.size() - tail.size(), 'p') + tail;
    };
    // The Exec value grows from 23 to 36 bytes, so by 13. An entry 13 bytes below largestEntry
    // ends exactly at the limit and is accepted, and one byte more is refused. The case of 65,530
    // bytes would reach 65,543, over 64 KB, although it is below that before the change.
    const qsizetype growth = toExec.size() - fromExec.size();
    // Together the cases say what a match is: the key is exactly Exec, it stands in the [Desktop
    // Entry] group wherever that group comes in the file, and its whole value equals the old line.
    // Blanks and the line end around the value do not count and survive the change. Repeated
    // matching keys are all changed.
    const struct
    {
        const char* name;
        QByteArray entry;
        // What it holds after, or nothing when it is left as it is.
        std::optional<QByteArray> moved;
        bool refused = false;
    } cases[] = {
        {"the entry's key", "[Desktop Entry]\nName=Ondrel\nExec=" + fromExec + "\nIcon=ondrel\n",
         "[Desktop Entry]\nName=Ondrel\nExec=" + toExec + "\nIcon=ondrel\n"},
        {"blanks around it, kept", "[Desktop Entry]\nExec = " + fromExec + " \r\n",
         "[Desktop Entry]\nExec = " + toExec + " \r\n"},
        {"the last line without a line end", "[Desktop Entry]\nName=Ondrel\nExec=" + fromExec,
         "[Desktop Entry]\nName=Ondrel\nExec=" + toExec},
        {"two lines in a row", "[Desktop Entry]\nExec=" + fromExec + "\nExec=" + fromExec + "\n",
         "[Desktop Entry]\nExec=" + toExec + "\nExec=" + toExec + "\n"},
        {"a desktop action's key",
         "[Desktop Entry]\nExec=/usr/bin/other\n[Desktop Action New]\nExec=" + fromExec + "\n",
         std::nullopt},
        {"the entry's key beside an action's",
         "[Desktop Action New]\nExec=" + fromExec + "\n[Desktop Entry]\nExec=" + fromExec +
             "\n[Desktop Action Old]\nExec=" + fromExec,
         "[Desktop Action New]\nExec=" + fromExec + "\n[Desktop Entry]\nExec=" + toExec +
             "\n[Desktop Action Old]\nExec=" + fromExec},
        {"another key that holds it",
         "[Desktop Entry]\nTryExec=" + fromExec + "\nX=\nExec=" + fromExec + " --more\n",
         std::nullopt},
        {"a value that only starts with it", "[Desktop Entry]\nExec=" + fromExec + "x\n",
         std::nullopt},
        {"growing to the largest entry read", padded(LoginItem::largestEntry - growth),
         padded(LoginItem::largestEntry - growth).replace(fromExec, toExec)},
        {"growing past it", padded(LoginItem::largestEntry - growth + 1), std::nullopt, true},
        {"65,530 bytes", padded(65'530), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        // The item is made for the new path, so takeOver receives the old one and writes its own
        // executable in its place.
        LoginItem item(root.filePath(QStringLiteral("config")), to);
        ASSERT_TRUE(QDir().mkpath(root.filePath(QStringLiteral("config/autostart"))));
        ASSERT_TRUE(writeFile(item.filePath(), c.entry));
        if (c.refused) {
            try {
                item.takeOver(from);
                ADD_FAILURE() << "taken over";
            } catch (const FileError& error) {
                EXPECT_EQ(
                    error.message(),
                    QStringLiteral("Could not update “%1”: naming “%2”, it would hold more "
                                   "than 64 KB, more than Ondrel reads as its entry, so it is "
                                   "left as it is. Turn “Start Ondrel at login” off and on "
                                   "again in Settings to make a new one.")
                        .arg(item.filePath(), to));
            }
        } else {
            // The return value tells whether the file was changed; finding nothing to move is a
            // plain false, not an error.
            EXPECT_EQ(item.takeOver(from), c.moved.has_value());
        }
        // A refused case has no moved text either, so it falls back to the original bytes: the
        // size has to be checked before anything is written.
        EXPECT_EQ(contents(item.filePath()), c.moved.value_or(c.entry));
        // This holds for the refused cases too, since their entries exceed the limit just in the
        // form they would have had.
        EXPECT_EQ(item.status().refusal, QString()) << "still the program's own";
    }
}

// A desktop entry is UTF-8: a program whose path holds bytes that are no UTF-8 is refused with the
// reason, never named by a look-alike twin, as Settings switches it on and as the install moves an
// entry to it. An entry of another copy can still be switched off.
TEST(LoginItemTest, AProgramWhosePathIsNoUtf8IsRefusedNeverNamedByATwin)
{
    QTemporaryDir root;
    const QString config = root.filePath(QStringLiteral("config"));
    // In UTF-8 the byte E9 opens a three-byte sequence, and the slash after it cannot continue
    // one. PathBytes::decode carries the byte into the QString, and the refusal shows it as \xE9.
    const QString program = PathBytes::decode("/opt/caf\xE9/bin/ondrel");
    LoginItem item(config, program);
    const QString refusal = QStringLiteral(
        "Could not name “/opt/caf\\xE9/bin/ondrel” in a desktop entry, for the menu or to start "
        "at login: a desktop entry is UTF-8, and this path is not. Install Ondrel in a folder "
        "whose path is UTF-8.");
    EXPECT_EQ(LoginItem::unnamable(program), refusal);
    // The same letter properly encoded is accepted, so the refusal is about the bytes of the path
    // and not about letters outside ASCII.
    EXPECT_EQ(LoginItem::unnamable(QStringLiteral("/opt/café/bin/ondrel")), QString());

    EXPECT_EQ(item.status(), (LoginItem::Status{false, refusal}));
    EXPECT_FALSE(item.setEnabled(true));
    // The config home itself is checked, so the refusal has to come before any folder is created
    // and not just before the entry is written.
    EXPECT_FALSE(QFile::exists(config)) << "nothing made";
    EXPECT_EQ(item.status(), (LoginItem::Status{false, refusal}));

    // The build copy's entry stays as it was.
    LoginItem fromBuild(config, QStringLiteral("/b/ondrel"));
    // Both items share one config home and therefore one entry file. This puts in place an entry
    // that takeOver would match by its path, leaving the unnamable target as the reason to refuse.
    ASSERT_TRUE(fromBuild.setEnabled(true));
    const QByteArray before = contents(item.filePath());
    try {
        item.takeOver(QStringLiteral("/b/ondrel"));
        ADD_FAILURE() << "taken over";
    } catch (const FileError& error) {
        EXPECT_EQ(error.message(), refusal);
    }
    EXPECT_EQ(contents(item.filePath()), before);
    // The two fields are independent: an entry is in force, started by the other copy, while this
    // program still cannot be named in one.
    EXPECT_EQ(item.status(), (LoginItem::Status{true, refusal}));
    // Removing an entry does not require writing this program's path, so the refusal does not
    // stand in the way of switching off.
    EXPECT_TRUE(item.setEnabled(false));
    EXPECT_FALSE(QFile::exists(item.filePath()));
}
