// `cmake --install` as a user runs it after trying the program from the build folder.
#include "platform/LoginItem.h"
#include "platform/PrivateFiles.h"
#include "support/FileChecks.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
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

// Runs `program`; a hang ends at the bound.
Installed run(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
              int bound = 120000)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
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

// Runs the install into `prefix` with `configHome` as the user's config home. A hang ends at the
// bound: a pipe read in the entry's place holds the install until someone writes to it.
Installed install(const QString& prefix, const QString& configHome, int bound = 120000)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", configHome);
    env.remove("DESTDIR");
    return run(QStringLiteral(ONDREL_CMAKE), {"--install", ONDREL_BUILD_DIR, "--prefix", prefix},
               env, bound);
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
    const QString withoutEntry =
        QStringLiteral("Then turn on “Start Ondrel at login” in Settings: "
                       "without an entry, Ondrel does not start at login.");
    const QString linked = home.filePath("dotfiles/ondrel.desktop");
    ASSERT_TRUE(QDir().mkpath(home.filePath("dotfiles")));
    const QString theirs = home.filePath("theirs-autostart");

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
         [&](const QString& entry, const QString&) {
             return QStringLiteral("Could not use “%1”: another user could change “%1”: it belongs "
                                   "to nobody. Rename it out of the way (mv -T %1 %1.nobody); as "
                                   "it belongs to nobody, the administrator may have to remove it. "
                                   "%2")
                 .arg(entry, withoutEntry);
         },
         QStringLiteral("mv "), gone},
        // The user's own link: renaming it takes start at login with it, which the refusal says,
        // and Settings makes the program's own entry in its place.
        {"the user's link in place of the entry", false,
         [&](const QString&, const QString& entry) {
             ASSERT_TRUE(writeFile(linked, fromBuild));
             ASSERT_EQ(::symlink(QFile::encodeName(linked).constData(),
                                 QFile::encodeName(entry).constData()),
                       0);
         },
         [&](const QString& entry, const QString&) {
             return QStringLiteral("Could not use “%1”: it is a link to “%2”, not Ondrel's entry, "
                                   "which Ondrel leaves as it is. Rename it out of the way (mv -T "
                                   "%1 %1.away). %3")
                 .arg(entry, linked, withoutEntry);
         },
         QStringLiteral("mv "), gone},
        // The user's link is named, which the user can remove; never the folder of another
        // account's that it names.
        {"the autostart folder as the user's link to another account's folder", true,
         [&](const QString& folder, const QString& entry) {
             const QByteArray target = QFile::encodeName(theirs);
             ASSERT_EQ(::rmdir(QFile::encodeName(folder).constData()), 0);
             ASSERT_TRUE(QDir().mkpath(theirs));
             ASSERT_EQ(::chown(target.constData(), nobody, nobody), 0);
             ASSERT_EQ(::symlink(target.constData(), QFile::encodeName(folder).constData()), 0);
             ASSERT_TRUE(writeFile(entry, fromBuild));
             ASSERT_EQ(::chown(QFile::encodeName(entry).constData(), nobody, nobody), 0);
         },
         [&](const QString& entry, const QString& folder) {
             return QStringLiteral("Could not use “%1”: “%2” is a link to “%3”: it belongs to "
                                   "nobody. Remove the link (rm %2). %4")
                 .arg(entry, folder, theirs, withoutEntry);
         },
         QStringLiteral("rm "), gone},
        {"a named pipe", false,
         [](const QString&, const QString& entry) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(entry).constData(), 0600), 0);
         },
         [&](const QString& entry, const QString&) {
             return QStringLiteral("Could not use “%1”: it is a named pipe, not Ondrel's entry, "
                                   "which Ondrel leaves as it is. Rename it out of the way (mv -T "
                                   "%1 %1.away). %2")
                 .arg(entry, withoutEntry);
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
        if (c.mended() == gone()) {
            // As the sentence says: Settings' switch makes the program's own entry.
            LoginItem installed(config, QFileInfo(prefix + "/bin/ondrel").canonicalFilePath());
            EXPECT_TRUE(installed.setEnabled(true));
            EXPECT_EQ(installed.status(), (LoginItem::Status{true, {}}));
            EXPECT_EQ(contents(item.filePath()), moved());
        }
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

namespace {

// Everything in `folder` and the folder itself, links not followed.
std::map<QString, Standing> tree(const QString& folder)
{
    std::map<QString, Standing> all{{folder, standing(folder)}};
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        all[path] = standing(path);
    }
    return all;
}

} // namespace

// An install run by another account than the home's (root keeping the user's HOME, as `sudo -E`
// does) leaves the entry of the home's account alone and says so in one line: nothing there is
// written, and no command is printed that would move what is theirs.
TEST(Install, an_install_by_another_account_leaves_the_homes_login_entry_alone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a home of another account's";
    QTemporaryDir root;
    const QString homes = root.filePath("homes");
    const QString user = homes + "/u";
    const QString bare = homes + "/bare";
    const QString leftover = homes + "/leftover";
    for (const QString& home : {user, bare, leftover})
        ASSERT_TRUE(QDir().mkpath(home));
    // The user's entry, of the copy tried from the build folder, which an install of theirs moves.
    ASSERT_TRUE(LoginItem(user + "/.config", built()).setEnabled(true));
    ASSERT_TRUE(LoginItem(leftover + "/.config", built()).setEnabled(true));
    ASSERT_EQ(runByBash("chown -R 65534:65534 " + homes + " && chmod 700 " + user + " " + bare +
                        " " + leftover),
              0);
    // A config home root made in the user's home before.
    ASSERT_EQ(::chown(QFile::encodeName(leftover + "/.config").constData(), 0, 0), 0);
    const auto before = tree(homes);

    const auto line = [](const QString& place) {
        return QStringLiteral("-- Leaving the login entry alone: “%1” belongs to nobody, and this "
                              "install runs as root; the entry is theirs to change.\n")
            .arg(place);
    };
    const struct
    {
        const char* name;
        QString home;
        QString configHome; // empty: unset
        QString said;
    } cases[] = {
        {"the user's HOME", user, {}, line(user + "/.config")},
        {"the user's config home", QStringLiteral("/root"), user + "/.config",
         line(user + "/.config")},
        {"a home with no config home yet", bare, {}, line(bare)},
        {"root's config home in the user's home", leftover, {}, line(leftover)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", c.home);
        if (c.configHome.isEmpty())
            env.remove("XDG_CONFIG_HOME");
        else
            env.insert("XDG_CONFIG_HOME", c.configHome);
        env.remove("DESTDIR");
        const Installed step = run(QStringLiteral(ONDREL_LOGIN_ENTRY),
                                   {built(), QStringLiteral("/opt/ondrel/bin/ondrel")}, env);
        EXPECT_EQ(step.exitCode, 0);
        EXPECT_EQ(step.out, c.said);
        EXPECT_EQ(step.err, QString());
        EXPECT_EQ(tree(homes), before);

        const Installed done =
            run(QStringLiteral(ONDREL_CMAKE),
                {"--install", ONDREL_BUILD_DIR, "--prefix", root.filePath("prefix")}, env);
        EXPECT_EQ(done.exitCode, 0) << done.err.toStdString();
        EXPECT_TRUE(done.out.contains(c.said)) << done.out.toStdString();
        EXPECT_FALSE(done.out.contains("Updating: " + c.home));
        EXPECT_EQ(done.err, QString());
        EXPECT_EQ(tree(homes), before);
    }
}

// A desktop entry is UTF-8: installed under a prefix whose path holds a byte that is no UTF-8, the
// program is never named in the login entry by a look-alike twin, nor in a menu entry no desktop
// reads; the install says why once, and succeeds.
TEST(Install, a_prefix_whose_path_is_no_utf8_is_refused_for_the_login_entry)
{
    QTemporaryDir home;
    const FileChecks::BytesFolder cafe(home.path());
    ASSERT_TRUE(cafe.made);
    const QByteArray prefix = cafe.path + "/prefix";
    LoginItem fromBuild(home.filePath("config"), built());
    ASSERT_TRUE(fromBuild.setEnabled(true));
    const Standing before = standing(fromBuild.filePath());

    // The prefix by its bytes: Qt would pass a twin of it as an argument.
    QProcess bash;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.remove("DESTDIR");
    bash.setProcessEnvironment(env);
    bash.start(QStringLiteral("/bin/bash"),
               {"-c", QStringLiteral("%1 --install %2 --prefix %3")
                          .arg(PrivateFiles::shellWord(ONDREL_CMAKE),
                               PrivateFiles::shellWord(ONDREL_BUILD_DIR),
                               PrivateFiles::shellWord(prefix))});
    ASSERT_TRUE(bash.waitForFinished(120000));
    const QString err = QString::fromUtf8(bash.readAllStandardError());
    EXPECT_EQ(bash.exitCode(), 0) << err.toStdString();
    const QString refusal =
        QStringLiteral("Could not name “%1” in a desktop entry, for the menu or to start at login: "
                       "a desktop entry is UTF-8, and this path is not. Install Ondrel in a folder "
                       "whose path is UTF-8.\n")
            .arg(PrivateFiles::shownPath(prefix + "/bin/ondrel"));
    EXPECT_EQ(err.toStdString(), refusal.toStdString());
    EXPECT_FALSE(QString::fromUtf8(bash.readAllStandardOutput()).contains("Updating: "));
    EXPECT_EQ(standing(fromBuild.filePath()), before);
    EXPECT_EQ(::access((prefix + "/bin/ondrel").constData(), X_OK), 0) << "installed";
    // Nor is it named in the menu.
    struct stat menuEntry = {};
    EXPECT_NE(::lstat((prefix + "/share/applications/ondrel.desktop").constData(), &menuEntry), 0);
}
