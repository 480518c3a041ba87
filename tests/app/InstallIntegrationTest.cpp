// `cmake --install` as a user runs it after trying the program from the build folder.
#include "platform/LoginItem.h"
#include "support/FileChecks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <ostream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using FileChecks::commandIn;
using FileChecks::contents;
using FileChecks::modeOf;
using FileChecks::runByBash;
using FileChecks::writeFile;

constexpr uid_t nobody = 65534;

struct Installed
{
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the install into `prefix` with `configHome` as the user's config home. A hang ends at the
// bound: a pipe read in the entry's place holds the install until someone writes to it.
Installed install(const QString& prefix, const QString& configHome, int bound = 120000)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", configHome);
    env.remove("DESTDIR");
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(ONDREL_CMAKE),
                  {"--install", ONDREL_BUILD_DIR, "--prefix", prefix});
    Installed done;
    done.finished = process.waitForFinished(bound);
    if (!done.finished) {
        process.kill();
        process.waitForFinished();
    }
    done.exitCode = process.exitCode();
    done.out = QString::fromUtf8(process.readAllStandardOutput());
    done.err = QString::fromUtf8(process.readAllStandardError());
    return done;
}

QString built()
{
    return QFileInfo(QStringLiteral(ONDREL_PROGRAM)).canonicalFilePath();
}

// What `path` is now, links not followed: its inode, owner, mode and bytes.
struct Standing
{
    ino_t inode = 0;
    uid_t owner = 0;
    mode_t mode = 0;
    QByteArray bytes;
    friend bool operator==(const Standing&, const Standing&) = default;
};

void PrintTo(const Standing& s, std::ostream* os)
{
    *os << "inode " << s.inode << ", owner " << s.owner << ", mode " << std::oct << s.mode
        << std::dec << ", " << s.bytes.size() << " bytes";
}

Standing standing(const QString& path)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    return {status.st_ino, status.st_uid, status.st_mode,
            S_ISREG(status.st_mode) ? contents(path) : QByteArray()};
}

} // namespace

TEST(Install, the_login_entry_moves_from_the_build_folder_to_the_installed_copy)
{
    QTemporaryDir home;
    // A '%' and a space make the quoting count.
    const QString prefix = home.filePath("pre fix%1");
    ASSERT_FALSE(built().isEmpty());

    LoginItem fromBuild(home.filePath("config"), built());
    ASSERT_TRUE(fromBuild.setEnabled(true));
    // What a desktop's startup tool added to it stays.
    ASSERT_TRUE(writeFile(fromBuild.filePath(),
                          contents(fromBuild.filePath()) + "X-GNOME-Autostart-Delay=5\n"));
    const Installed first = install(prefix, home.filePath("config"));
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    EXPECT_EQ(first.err, QString());
    EXPECT_TRUE(first.out.contains("-- Updating: " + fromBuild.filePath() + "\n"))
        << first.out.toStdString();
    const QString installed = QFileInfo(prefix + "/bin/ondrel").canonicalFilePath();
    ASSERT_FALSE(installed.isEmpty());
    EXPECT_EQ(contents(fromBuild.filePath()),
              LoginItem::desktopEntry(installed) + "X-GNOME-Autostart-Delay=5\n");
    EXPECT_EQ(modeOf(fromBuild.filePath()), 0600);
    EXPECT_EQ(fromBuild.status(), (LoginItem::Status{true, {}}));
    EXPECT_EQ(QDir(home.filePath("config/autostart"))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{LoginItem::fileName})
        << "nothing left beside it";

    // An entry the user pointed elsewhere, or none at all, is left as it is.
    LoginItem elsewhere(home.filePath("other"), QStringLiteral("/opt/ondrel/bin/ondrel"));
    ASSERT_TRUE(elsewhere.setEnabled(true));
    const Standing before = standing(elsewhere.filePath());
    EXPECT_EQ(install(prefix, home.filePath("other")).exitCode, 0);
    EXPECT_EQ(standing(elsewhere.filePath()), before);
    const Installed none = install(prefix, home.filePath("none"));
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.err, QString());
    EXPECT_FALSE(QFile::exists(home.filePath("none/autostart")));
}

// The menu entry is installed as the other files are: a link in its place is replaced, not
// written through.
TEST(Install, a_link_in_the_menu_entrys_place_is_replaced_not_followed)
{
    QTemporaryDir home;
    const QString prefix = home.filePath("prefix");
    const QString victim = home.filePath("bashrc");
    ASSERT_TRUE(writeFile(victim, "echo mine\n"));
    const QString menuEntry = prefix + "/share/applications/ondrel.desktop";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(menuEntry).path()));
    ASSERT_TRUE(QFile::link(victim, menuEntry));

    EXPECT_EQ(install(prefix, home.filePath("config")).exitCode, 0);
    EXPECT_EQ(contents(victim), "echo mine\n");
    EXPECT_FALSE(QFileInfo(menuEntry).isSymLink());
    EXPECT_TRUE(contents(menuEntry).contains(
        "\nExec=\"" + QFileInfo(prefix + "/bin/ondrel").canonicalFilePath().toUtf8() + "\"\n"));
}

// What the install finds in the entry's place, or around it, that is not the user's own entry in a
// folder only the user may change: left as it is and said with the command that mends it; once
// that command has run as printed, the next install does what it would have done.
TEST(Install, what_is_not_the_users_own_entry_is_left_and_said_with_its_mend)
{
    const bool asRoot = ::geteuid() == 0;
    QTemporaryDir home;
    // Others may enter the home, as with 0755.
    ASSERT_EQ(::chmod(QFile::encodeName(home.path()).constData(), 0755), 0);
    const QString prefix = home.filePath("prefix");
    const QString victim = home.filePath("bashrc");
    ASSERT_TRUE(writeFile(victim, "echo mine\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0644), 0);
    const QByteArray fromBuild = LoginItem::desktopEntry(built());
    const auto moved = [&] {
        return LoginItem::desktopEntry(QFileInfo(prefix + "/bin/ondrel").canonicalFilePath());
    };
    // Theirs, or what was not an entry, is out of the way: the install makes none of its own.
    const auto gone = [] { return QByteArray("<missing>"); };

    const struct
    {
        const char* name;
        bool needsRoot;
        // Plants it in `folder`, the autostart folder, around the entry `entry`.
        std::function<void(const QString& folder, const QString& entry)> plant;
        // The refusal, from the entry's path and its folder's, and the command's start.
        std::function<QString(const QString& entry, const QString& folder)> refusal;
        QString command;
        // The entry's text once the command ran and the install ran again.
        std::function<QByteArray()> mended;
    } cases[] = {
        {"a group member's link in place of the replacement, in a folder the group may change",
         true,
         [&](const QString& folder, const QString& entry) {
             ASSERT_TRUE(writeFile(entry, fromBuild));
             ASSERT_EQ(::chmod(QFile::encodeName(entry).constData(), 0600), 0);
             const QByteArray link = QFile::encodeName(entry) + ".new";
             ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), link.constData()), 0);
             ASSERT_EQ(::lchown(link.constData(), nobody, nobody), 0);
             ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), uid_t(-1), nobody), 0);
             ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0775), 0);
         },
         [](const QString& entry, const QString& folder) {
             return QStringLiteral("Could not use “%1”: another user could change “%2”: the group "
                                   "“nogroup” may write to it (mode 0775). Take their write access "
                                   "away (chmod go-w %2).")
                 .arg(entry, folder);
         },
         QStringLiteral("chmod "), moved},
        {"another account's regular entry", true,
         [&](const QString&, const QString& entry) {
             ASSERT_TRUE(writeFile(entry, fromBuild));
             ASSERT_EQ(::chown(QFile::encodeName(entry).constData(), nobody, nobody), 0);
             ASSERT_EQ(::chmod(QFile::encodeName(entry).constData(), 0644), 0);
         },
         [](const QString& entry, const QString&) {
             return QStringLiteral("Could not use “%1”: another user could change “%1”: it belongs "
                                   "to nobody. Rename it out of the way (mv -T %1 %1.nobody); as "
                                   "it belongs to nobody, the administrator may have to remove it.")
                 .arg(entry);
         },
         QStringLiteral("mv "), gone},
        {"a named pipe", false,
         [](const QString&, const QString& entry) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(entry).constData(), 0600), 0);
         },
         [](const QString& entry, const QString&) {
             return QStringLiteral("Could not use “%1”: it is a named pipe, not Ondrel's entry, "
                                   "which Ondrel leaves as it is. Rename it out of the way (mv -T "
                                   "%1 %1.away).")
                 .arg(entry);
         },
         QStringLiteral("mv "), gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !asRoot)
            continue;
        const QString config = home.filePath(QString::number(&c - cases));
        const LoginItem item(config, built());
        const QString folder = config + "/autostart";
        ASSERT_TRUE(QDir().mkpath(folder));
        c.plant(folder, item.filePath());
        const Standing before = standing(item.filePath());
        const Standing victimBefore = standing(victim);
        const QStringList around = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                          QDir::System | QDir::NoDotAndDotDot);

        const Installed refused = install(prefix, config);
        ASSERT_TRUE(refused.finished);
        EXPECT_EQ(refused.exitCode, 0) << refused.err.toStdString();
        const QString refusal = c.refusal(item.filePath(), folder);
        EXPECT_TRUE(refused.err.contains(refusal + "\n"))
            << refused.err.toStdString() << "\nwanted: " << refusal.toStdString();
        EXPECT_FALSE(refused.out.contains("Updating: " + item.filePath()));
        EXPECT_EQ(standing(item.filePath()), before) << "the entry was changed";
        EXPECT_EQ(standing(victim), victimBefore) << "written through the link";
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                         QDir::NoDotAndDotDot),
                  around);

        const QString command = commandIn(refusal, c.command);
        ASSERT_FALSE(command.isEmpty());
        ASSERT_EQ(runByBash(command), 0) << command.toStdString();
        const Installed next = install(prefix, config);
        EXPECT_EQ(next.exitCode, 0);
        EXPECT_EQ(next.err, QString());
        EXPECT_EQ(contents(item.filePath()), c.mended());
        EXPECT_EQ(standing(victim), victimBefore);
    }
}

// A pipe swapped again and again with the entry holds no install: the entry is read only through
// the descriptor the check opened, never by its name again. (The entry names another copy, so
// that the install reads it and leaves it.)
TEST(Install, a_pipe_swapped_with_the_entry_holds_no_install)
{
    QTemporaryDir home;
    const QString prefix = home.filePath("prefix");
    LoginItem item(home.filePath("config"), QStringLiteral("/opt/ondrel/bin/ondrel"));
    ASSERT_TRUE(item.setEnabled(true));
    const QByteArray entry = QFile::encodeName(item.filePath());
    const QByteArray other = entry + ".swap";
    ASSERT_EQ(::mkfifo(other.constData(), 0600), 0);
    std::atomic<bool> swapping = true;
    std::atomic<int> swaps = 0;
    std::thread swapper([&] {
        while (swapping) {
            if (::renameat2(AT_FDCWD, entry.constData(), AT_FDCWD, other.constData(),
                            RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });
    int finished = 0;
    constexpr int installs = 10;
    for (int i = 0; i < installs; ++i) {
        // Each takes a second or less; a held one ends the test before the folder's limit.
        const Installed done = install(prefix, home.filePath("config"), 60000);
        if (!done.finished || done.exitCode != 0)
            break;
        ++finished;
    }
    swapping = false;
    swapper.join();
    EXPECT_EQ(finished, installs);
    EXPECT_GT(swaps, installs);
    // The pipe and the entry as they were, and nothing else.
    const QString pipe =
        QFile::decodeName(S_ISFIFO(standing(item.filePath()).mode) ? entry : other);
    const QString file = QFile::decodeName(pipe == item.filePath() ? other : entry);
    EXPECT_TRUE(S_ISFIFO(standing(pipe).mode));
    EXPECT_EQ(contents(file), LoginItem::desktopEntry(QStringLiteral("/opt/ondrel/bin/ondrel")));
    EXPECT_EQ(QDir(home.filePath("config/autostart"))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                  .size(),
              2);
}
