#include "platform/PrivateFiles.h"
#include "platform/AppFolders.h"
#include "platform/FolderSurvey.h"

#include "support/FileChecks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using FileChecks::contents;

using FileChecks::modeOf;

class UmaskScope
{
public:
    explicit UmaskScope(mode_t mask)
        : m_old(::umask(mask))
    {}
    ~UmaskScope() { ::umask(m_old); }

private:
    mode_t m_old;
};

class PrivateFilesTest : public testing::Test
{
protected:
    QString path(const QString& name) const { return m_root.filePath(name); }
    QStringList entries() const
    {
        return QDir(m_root.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir m_root;
};

} // namespace

TEST_F(PrivateFilesTest, WritesPrivateFileWhateverTheUmask)
{
    const QString file = path("settings.json");
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        UmaskScope umask(mask);
        PrivateFiles::writeAtomically(file, "first");
        EXPECT_EQ(contents(file), "first");
        EXPECT_EQ(modeOf(file), 0600);
        PrivateFiles::writeAtomically(file, QByteArray());
        EXPECT_EQ(contents(file), "");
        EXPECT_EQ(modeOf(file), 0600);
    }
    EXPECT_EQ(entries(), QStringList{"settings.json"}); // no temporary file left

    const QString longName = path(QString(250, QChar('n')));
    PrivateFiles::writeAtomically(longName, "long");
    EXPECT_EQ(contents(longName), "long");
}

TEST_F(PrivateFilesTest, ReplacesAWiderFileAndALinkWithoutWritingThrough)
{
    const QString file = path("wide");
    ASSERT_TRUE(FileChecks::writeFile(file, "old"));
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    PrivateFiles::writeAtomically(file, "new");
    EXPECT_EQ(modeOf(file), 0600);

    // A link in our place is replaced, never followed to the file it names.
    const QString link = path("link");
    ASSERT_TRUE(QFile::link(file, link));
    PrivateFiles::writeAtomically(link, "through?");
    EXPECT_EQ(contents(file), "new");
    EXPECT_EQ(contents(link), "through?");
    EXPECT_FALSE(QFileInfo(link).isSymLink());
}

TEST_F(PrivateFilesTest, FailedWriteThrowsAndLeavesNothingBehind)
{
    // The target is a folder: the rename fails after the temporary file was written.
    ASSERT_TRUE(QDir(m_root.path()).mkdir("occupied"));
    try {
        PrivateFiles::writeAtomically(path("occupied"), "data");
        FAIL() << "no error";
    } catch (const FileError& error) {
        EXPECT_TRUE(error.message().contains(path("occupied"))) << error.message().toStdString();
        EXPECT_EQ(error.systemError(), EISDIR);
    }
    EXPECT_EQ(entries(), QStringList{"occupied"});

    EXPECT_THROW(PrivateFiles::writeAtomically(path("missing/file"), "data"), FileError);
}

TEST_F(PrivateFilesTest, CreatesFoldersPrivateAndTightensOurs)
{
    const QString nested = path("a/b/c");
    PrivateFiles::ensureFolder(nested);
    EXPECT_EQ(modeOf(path("a")), 0700);
    EXPECT_EQ(modeOf(nested), 0700);

    ASSERT_EQ(::chmod(QFile::encodeName(nested).constData(), 0755), 0);
    PrivateFiles::ensureFolder(nested);
    EXPECT_EQ(modeOf(nested), 0700);

    // A link the user put in place to a folder of theirs is followed.
    ASSERT_TRUE(QFile::link(nested, path("linked")));
    PrivateFiles::ensureFolder(path("linked"));
    EXPECT_EQ(modeOf(nested), 0700);

    ASSERT_TRUE(FileChecks::writeFile(path("plain"), QByteArray()));
    EXPECT_THROW(PrivateFiles::ensureFolder(path("plain")), FileError);
    EXPECT_THROW(PrivateFiles::ensureFolder(path("plain/below")), FileError);
}

TEST_F(PrivateFilesTest, OwnFolderRefusesLinksAndOtherUsersFolders)
{
    const QString real = path("real");
    PrivateFiles::ensureFolder(real, PrivateFiles::Existing::MustBeOwn);
    EXPECT_EQ(modeOf(real), 0700);

    ASSERT_TRUE(QFile::link(real, path("link")));
    EXPECT_THROW(PrivateFiles::ensureFolder(path("link"), PrivateFiles::Existing::MustBeOwn),
                 FileError);

    const QString foreign = path("foreign");
    ASSERT_TRUE(QDir(m_root.path()).mkdir("foreign"));
    ASSERT_EQ(::chmod(QFile::encodeName(foreign).constData(), 0777), 0);
    const uid_t other = ::geteuid() == 0 ? 65534 : 0;
    if (::chown(QFile::encodeName(foreign).constData(), other, gid_t(-1)) != 0)
        GTEST_SKIP() << "cannot give a folder to another user here";
    EXPECT_THROW(PrivateFiles::ensureFolder(foreign, PrivateFiles::Existing::MustBeOwn), FileError);
    // Nor is a folder of another user used as a followed one: refused, and left as it is.
    EXPECT_THROW(PrivateFiles::ensureFolder(foreign), FileError);
    EXPECT_EQ(modeOf(foreign), 0777);
}

// A link in the folder's place is followed only to a folder that is already this user's alone,
// and only where no one else could have put it; what it names is otherwise left as it is, and the
// command the refusal gives, run as shown, makes it so.
TEST_F(PrivateFilesTest, FollowsALinkOnlyToAFolderAlreadyPrivate)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // Root's group is root's alone here.
    const gid_t own = 0;
    const gid_t nogroup = 65534;
    const struct
    {
        const char* name;
        mode_t mode;
        gid_t group;
        const char* refusal;        // who else has it; null: followed
        unsigned nobodysRights = 0; // what nobody may do through an ACL entry (rwx as 7)
    } cases[] = {
        {"private", 0700, own, nullptr},
        {"the user's own group", 0770, own, nullptr},
        {"the user's own group and nobody through an ACL", 0770, own,
         "nobody may write to it through an ACL entry", 7},
        {"the user's own group and nobody reading through an ACL", 0750, own,
         "nobody may use it through an ACL entry", 5},
        {"read by others", 0755, own, "everyone may use it (mode 0755)"},
        {"read by another group", 0750, nogroup, "the group “nogroup” may use it (mode 0750)"},
        {"changed by another group", 0770, nogroup,
         "the group “nogroup” may write to it (mode 0770)"},
        {"changed by everyone", 0777, own, "everyone may write to it (mode 0777)"},
        {"shared and sticky", 01777, own, "everyone may write to it (mode 1777)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target =
            path(QStringLiteral("target-%1").arg(c.mode, 0, 8) + QString::number(c.group) +
                 QStringLiteral("-acl%1").arg(c.nobodysRights));
        const QString link = target + QStringLiteral("-link");
        ASSERT_TRUE(QDir().mkpath(target));
        ASSERT_TRUE(FileChecks::writeFile(target + "/readme", "the user's"));
        ASSERT_EQ(::chown(QFile::encodeName(target).constData(), uid_t(-1), c.group), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), c.mode), 0);
        if (c.nobodysRights != 0) {
            ASSERT_TRUE(FileChecks::shareThroughAcl(target, 65534, 0, c.nobodysRights));
        }
        ASSERT_TRUE(QFile::link(target, link));
        // An ACL shows its mask in the group bits.
        const int before = modeOf(target);
        try {
            PrivateFiles::ensureFolder(link);
            EXPECT_EQ(c.refusal, nullptr);
            // What a link names is the user's: never re-moded.
            EXPECT_EQ(modeOf(target), before);
        } catch (const FileError& e) {
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_EQ(
                e.message().toStdString(),
                QStringLiteral("Could not use the folder “%1”: it is a link to “%2”: %3. Make "
                               "that folder yours alone (chmod 700 %2), or remove the link "
                               "(rm %1).")
                    .arg(link, target, QString::fromUtf8(c.refusal))
                    .toStdString());
            EXPECT_EQ(modeOf(target), before);
            EXPECT_EQ(FileChecks::runByBash(FileChecks::commandIn(e.message(), "chmod 700 ")), 0);
            EXPECT_NO_THROW(PrivateFiles::ensureFolder(link)) << "after the command";
        }
        EXPECT_EQ(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"readme"});
    }

    // A private folder, named by a link that another user made, or that sits where others could
    // have put it.
    ASSERT_TRUE(QDir().mkpath(path("mine")));
    ASSERT_TRUE(QFile::link(path("mine"), path("their-link")));
    ASSERT_EQ(::lchown(QFile::encodeName(path("their-link")).constData(), 65534, 65534), 0);
    ASSERT_TRUE(QDir().mkpath(path("open")));
    ASSERT_EQ(::chmod(QFile::encodeName(path("open")).constData(), 0777), 0);
    ASSERT_TRUE(QFile::link(path("mine"), path("open/Kelvane")));
    const struct
    {
        QString link;
        QString refusal;
    } planted[] = {
        {path("their-link"),
         QStringLiteral("another user could change “%1”: it belongs to nobody. Rename it out of "
                        "the way (mv -T %1 %1.nobody); as it belongs to nobody, the administrator "
                        "may have to remove it.")
             .arg(path("their-link"))},
        {path("open/Kelvane"),
         QStringLiteral("another user could change “%1”: everyone may write to it (mode 0777). "
                        "Take their write access away (chmod go-w %1).")
             .arg(path("open"))},
    };
    ASSERT_EQ(::chmod(QFile::encodeName(path("mine")).constData(), 0750), 0);
    for (const auto& c : planted) {
        try {
            PrivateFiles::ensureFolder(c.link);
            ADD_FAILURE() << "followed " << c.link.toStdString();
        } catch (const FileError& e) {
            EXPECT_EQ(e.message(),
                      QStringLiteral("Could not use the folder “%1”: %2").arg(c.link, c.refusal));
        }
        EXPECT_EQ(modeOf(path("mine")), 0750);
    }
}

TEST_F(PrivateFilesTest, AppFoldersLiveUnderTheirRoots)
{
    const AppFolders folders(path("data"), path("config"), path("runtime"), path("tmp"),
                             path("cache"));
    ASSERT_TRUE(QDir(m_root.path()).mkdir("runtime"));

    EXPECT_EQ(folders.dataFolder(), path("data/Kelvane"));
    EXPECT_EQ(folders.pendingDictationsFolder(), path("data/Kelvane/Pending Dictations"));
    EXPECT_EQ(folders.notesFolder(), path("data/Kelvane/Notes"));
    EXPECT_EQ(folders.reviewArchiveFolder(), path("data/Kelvane/Review Archive"));
    EXPECT_EQ(folders.configFolder(), path("config/Kelvane"));
    EXPECT_EQ(folders.runtimeFolder(), path("runtime/Kelvane"));
    EXPECT_EQ(folders.cacheFolder(), path("cache/Kelvane"));
    for (const char* made : {"data/Kelvane", "data/Kelvane/Pending Dictations", "config/Kelvane",
                             "runtime/Kelvane", "data/Kelvane/Notes", "cache/Kelvane"})
        EXPECT_EQ(modeOf(path(made)), 0700) << made;

    for (const QString& bad : {QString(), QStringLiteral(".."), QStringLiteral("a/b")})
        EXPECT_THROW(folders.dataSubfolder(bad), FileError) << bad.toStdString();
}

// Without a runtime dir of the user's own (su, ssh, cron; su without "-" leaves another user's)
// the runtime folder is one of the user's own state, never a fixed name in a folder others may add
// to; another account's runtime dir is left as it was. (A root-owned one, for a user who is not
// root: ServiceAccountsTest.)
TEST_F(PrivateFilesTest, RuntimeFolderIsInTheStateFolderWithoutARuntimeDirOfTheUsersOwn)
{
    ASSERT_EQ(::geteuid(), 0u) << "plants another account's folder";
    const struct
    {
        const char* name;
        mode_t mode; // 0: not made
        uid_t owner;
        bool taken;
    } cases[] = {
        {"unset", 0, 0, false},
        {"missing", 0, 0, false},
        {"another account's", 0700, 65534, false},
        {"another account's, open to all", 0777, 65534, false},
        {"the user's own, open to all", 0777, 0, false},
        {"the user's own", 0700, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        const QDir at(root.path());
        const QString runtime =
            QLatin1String(c.name) == QLatin1String("unset") ? QString() : at.filePath("r");
        if (c.mode != 0) {
            ASSERT_TRUE(at.mkdir("r"));
            ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), c.mode), 0);
            ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), c.owner, c.owner), 0);
        }
        const AppFolders folders(at.filePath("d"), at.filePath("c"), runtime, at.filePath("state"),
                                 at.filePath("cache"));
        const QString expected =
            c.taken ? at.filePath("r/Kelvane") : at.filePath("state/Kelvane/run");
        static QStringList logged;
        logged.clear();
        const QtMessageHandler before = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& line) { logged.append(line); });
        EXPECT_EQ(folders.runtimePath(), expected);
        EXPECT_EQ(folders.runtimeFolder(), expected);
        qInstallMessageHandler(before);
        EXPECT_EQ(modeOf(expected), 0700);
        // Why a runtime dir that is set is not used, once.
        const QString told = QStringLiteral("the runtime dir “%1” (XDG_RUNTIME_DIR) is not used, "
                                            "“%2” is used instead: ")
                                 .arg(runtime, expected);
        EXPECT_EQ(std::count_if(logged.cbegin(), logged.cend(),
                                [&](const QString& line) { return line.startsWith(told); }),
                  c.taken || runtime.isEmpty() ? 0 : 1)
            << logged.join('\n').toStdString();
        if (!c.taken && c.mode != 0) {
            EXPECT_EQ(modeOf(runtime), int(c.mode));
            EXPECT_TRUE(QDir(runtime).isEmpty());
        }
    }
}

TEST_F(PrivateFilesTest, StandardFoldersFollowTheXdgVariables)
{
    // Put the variables back even when an assertion returns early.
    const std::array<const char*, 4> names{"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                                           "XDG_CACHE_HOME"};
    QList<QByteArray> saved;
    for (const char* name : names)
        saved.append(qgetenv(name));
    const auto restore = qScopeGuard([&] {
        for (size_t i = 0; i < names.size(); ++i)
            qputenv(names[i], saved[qsizetype(i)]);
    });
    qputenv("XDG_DATA_HOME", QFile::encodeName(path("xdata")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(path("xconfig")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(path("xcache")));
    ASSERT_TRUE(QDir(m_root.path()).mkdir("xruntime"));
    ASSERT_EQ(::chmod(QFile::encodeName(path("xruntime")).constData(), 0700), 0);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path("xruntime")));

    const AppFolders folders = AppFolders::standard();
    EXPECT_EQ(folders.dataFolder(), path("xdata/Kelvane"));
    EXPECT_EQ(folders.configFolder(), path("xconfig/Kelvane"));
    EXPECT_EQ(folders.runtimeFolder(), path("xruntime/Kelvane"));
    EXPECT_EQ(folders.cacheFolder(), path("xcache/Kelvane"));
}

// What is run or loaded must be changeable by no one but this user and root: every folder and
// link on the way to it is checked, a sticky shared folder only lets its own entries through.
TEST_F(PrivateFilesTest, TrustedPathsAreThoseNoOtherAccountCouldChange)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const auto owner = [](const QString& p, uid_t uid) {
        return ::lchown(QFile::encodeName(p).constData(), uid, uid) == 0;
    };
    const auto mode = [](const QString& p, mode_t m) {
        return ::chmod(QFile::encodeName(p).constData(), m) == 0;
    };
    ASSERT_TRUE(QDir().mkpath(path("shared/mine")));
    ASSERT_TRUE(mode(path("shared"), 01777));
    ASSERT_TRUE(FileChecks::writeFile(path("shared/mine/tool"), "x"));
    ASSERT_TRUE(QDir().mkpath(path("shared/theirs")));
    ASSERT_TRUE(FileChecks::writeFile(path("shared/theirs/tool"), "x"));
    ASSERT_TRUE(owner(path("shared/theirs"), 65534));
    ASSERT_TRUE(QDir().mkpath(path("open")));
    ASSERT_TRUE(mode(path("open"), 0775));
    ASSERT_EQ(::chown(QFile::encodeName(path("open")).constData(), uid_t(-1), 65534), 0);
    ASSERT_TRUE(FileChecks::writeFile(path("open/tool"), "x"));
    // Made under umask 002: writable by the user's own group only.
    ASSERT_TRUE(QDir().mkpath(path("grouped")));
    ASSERT_TRUE(mode(path("grouped"), 0775));
    ASSERT_TRUE(FileChecks::writeFile(path("grouped/tool"), "x"));
    ASSERT_TRUE(mode(path("grouped/tool"), 0664));
    // The same with another group, or shared with nobody through an ACL.
    ASSERT_TRUE(QDir().mkpath(path("other-group")));
    ASSERT_TRUE(mode(path("other-group"), 0775));
    ASSERT_EQ(::chown(QFile::encodeName(path("other-group")).constData(), uid_t(-1), 65534), 0);
    ASSERT_TRUE(FileChecks::writeFile(path("other-group/tool"), "x"));
    ASSERT_TRUE(FileChecks::writeFile(path("grouped/acl-tool"), "x"));
    ASSERT_TRUE(FileChecks::shareThroughAcl(path("grouped/acl-tool"), 65534));
    // Longer than a first read of it takes.
    ASSERT_TRUE(FileChecks::writeFile(path("grouped/long-acl-tool"), "x"));
    ASSERT_TRUE(FileChecks::shareThroughAcl(path("grouped/long-acl-tool"), 65534, 200));
    ASSERT_TRUE(FileChecks::writeFile(path("writable"), "x"));
    ASSERT_TRUE(mode(path("writable"), 0622));
    // The owning group may only read; an ACL entry lets the user himself write, so the group bits,
    // which show the mask, say write.
    ASSERT_TRUE(QDir().mkpath(path("acl-self")));
    ASSERT_TRUE(mode(path("acl-self"), 0750));
    ASSERT_EQ(::chown(QFile::encodeName(path("acl-self")).constData(), uid_t(-1), 65534), 0);
    ASSERT_TRUE(FileChecks::shareThroughAcl(path("acl-self"), ::geteuid()));
    ASSERT_EQ(modeOf(path("acl-self")), 0770);
    ASSERT_TRUE(FileChecks::writeFile(path("acl-self/tool"), "x"));
    // A ".." the walk itself meets, in a link's target after another link: it leaves the folder
    // that link led to, as the system does, not the folder the name stands in.
    ASSERT_TRUE(QDir().mkpath(path("real/inner")));
    ASSERT_TRUE(FileChecks::writeFile(path("real/tool"), "x"));
    ASSERT_TRUE(FileChecks::writeFile(path("tool"), "x"));
    ASSERT_TRUE(owner(path("tool"), 65534));
    ASSERT_TRUE(QFile::link("real/inner", path("hop")));
    ASSERT_TRUE(QFile::link("hop/../tool", path("up")));
    ASSERT_TRUE(QFile::link(path("shared/mine/tool"), path("to-mine")));
    ASSERT_TRUE(QFile::link("shared/theirs/tool", path("to-theirs")));
    ASSERT_TRUE(QFile::link(path("shared/mine/tool"), path("shared/their-link")));
    ASSERT_TRUE(owner(path("shared/their-link"), 65534));

    const struct
    {
        const char* name;
        QString resolved; // empty: refused, naming `where`
        const char* where = "";
    } cases[] = {
        {"shared/mine/tool", path("shared/mine/tool")},
        {"to-mine", path("shared/mine/tool")},
        {"shared/mine/../mine/tool", path("shared/mine/tool")},
        {"shared/theirs/tool", {}, "shared/theirs"},
        {"to-theirs", {}, "shared/theirs"},
        {"open/tool", {}, "open"},
        {"grouped/tool", path("grouped/tool")},
        {"other-group/tool", {}, "other-group"},
        {"grouped/acl-tool", {}, "grouped/acl-tool"},
        {"grouped/long-acl-tool", {}, "grouped/long-acl-tool"},
        {"writable", {}, "writable"},
        {"shared/their-link", {}, "shared/their-link"},
        {"acl-self/tool", path("acl-self/tool")},
        {"up", path("real/tool")},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(PrivateFiles::trustedPath(path(c.name)), QFile::encodeName(c.resolved))
                << c.name;
        } catch (const FileError& e) {
            EXPECT_TRUE(c.resolved.isEmpty()) << c.name << ": " << e.what();
            EXPECT_TRUE(e.message().contains(
                QStringLiteral("another user could change “%1”: ").arg(path(c.where))))
                << c.name << ": " << e.what();
        }
    }
    // A name that is no UTF-8 comes back as the bytes on disk, not as its shown text.
    const QByteArray cafe = QFile::encodeName(path("caf")) + "\xe9";
    ASSERT_EQ(::mkdir(cafe.constData(), 0700), 0);
    ASSERT_EQ(::symlink(cafe.constData(), QFile::encodeName(path("to-cafe")).constData()), 0);
    EXPECT_EQ(PrivateFiles::trustedPath(path("to-cafe")), cafe);

    // A tree is trusted only when all it holds is, and never when others may add to it.
    EXPECT_NO_THROW(PrivateFiles::checkTrustedTree(path("shared/mine")));
    ASSERT_TRUE(QDir().mkpath(path("sticky")));
    ASSERT_TRUE(FileChecks::writeFile(path("sticky/mine"), "x"));
    ASSERT_TRUE(mode(path("sticky"), 01777));
    EXPECT_THROW(PrivateFiles::checkTrustedTree(path("sticky")), FileError);
    ASSERT_TRUE(QDir().mkpath(path("shared/mine/more")));
    ASSERT_TRUE(FileChecks::writeFile(path("shared/mine/more/deep"), "x"));
    ASSERT_TRUE(owner(path("shared/mine/more/deep"), 65534));
    EXPECT_THROW(PrivateFiles::checkTrustedTree(path("shared/mine")), FileError);
}

// What a link in a tree leads to is loaded as if it were there: it is looked through as deeply,
// once however many links lead to it, and a link to nothing only where nothing can appear.
TEST_F(PrivateFilesTest, TrustedTreesLookThroughTheirLinks)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const QString venv = path("venv");
    ASSERT_TRUE(QDir().mkpath(venv + "/lib/site-packages"));
    ASSERT_TRUE(FileChecks::writeFile(venv + "/lib/site-packages/mine.py", "x"));
    ASSERT_TRUE(QFile::link("lib", venv + "/lib64"));
    ASSERT_TRUE(QFile::link(".", venv + "/lib/self"));
    ASSERT_TRUE(QFile::link(path("private/later"), venv + "/lib/site-packages/later.py"));
    ASSERT_TRUE(QDir().mkpath(path("private")));
    EXPECT_NO_THROW(PrivateFiles::checkTrustedTree(venv));

    // A shared package: the folder named is closed, a folder inside it is open to everyone.
    const QString shared = path("shared/pkg");
    ASSERT_TRUE(QDir().mkpath(shared + "/sub"));
    ASSERT_EQ(::chmod(QFile::encodeName(shared + "/sub").constData(), 0777), 0);
    ASSERT_TRUE(FileChecks::writeFile(shared + "/sub/evil.py", "x"));
    ASSERT_EQ(::chown(QFile::encodeName(shared + "/sub/evil.py").constData(), 65534, 65534), 0);
    ASSERT_TRUE(QFile::link(shared, venv + "/lib/site-packages/pkg"));
    const QString linked = venv + "/lib/site-packages/pkg";
    try {
        PrivateFiles::checkTrustedTree(venv);
        ADD_FAILURE() << "a linked package with an open folder was trusted";
    } catch (const FileError& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Could not use “%1”: another user could change “%2”: everyone may "
                                 "write to it (mode 0777). Take their write access away (chmod "
                                 "go-w %2).")
                      .arg(linked, linked + "/sub"));
    }
    ASSERT_TRUE(QFile::remove(linked));

    // A link to nothing in a folder others may add to: they could add it later.
    ASSERT_TRUE(QDir().mkpath(path("tmp")));
    ASSERT_EQ(::chmod(QFile::encodeName(path("tmp")).constData(), 01777), 0);
    ASSERT_TRUE(QFile::link(path("tmp/pkg"), linked));
    EXPECT_THROW(PrivateFiles::checkTrustedTree(venv), FileError);
}

// A name is the bytes on disk, UTF-8 or not: the walk checks, follows and makes the very entry
// there, never one its text stands for.
TEST_F(PrivateFilesTest, NamesThatAreNotUtf8AreCheckedAsTheyAre)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const QByteArray root = QFile::encodeName(m_root.path());
    const auto native = [&root](const char* name) { return root + '/' + name; };
    // Another account's file anyone may change, in a shared folder.
    ASSERT_EQ(::mkdir(native("shared").constData(), 01777), 0);
    ASSERT_EQ(::chmod(native("shared").constData(), 01777), 0);
    ASSERT_TRUE(FileChecks::writeFile(path("shared/evil.pth"), "import os"));
    ASSERT_EQ(::chown(native("shared/evil.pth").constData(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(native("shared/evil.pth").constData(), 0666), 0);
    // Linked into an environment under a plain name, and under one that is not UTF-8.
    for (const char* name : {"plain.pth", "\xe9.pth"}) {
        SCOPED_TRACE(name);
        const QByteArray packages = native("venv-") + QByteArray::number(qHash(QByteArray(name)));
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(packages + "/site-packages")));
        ASSERT_EQ(::symlink(native("shared/evil.pth").constData(),
                            (packages + "/site-packages/" + name).constData()),
                  0);
        try {
            PrivateFiles::checkTrustedTree(QFile::decodeName(packages));
            ADD_FAILURE() << "another account's file was trusted";
        } catch (const FileError& e) {
            EXPECT_TRUE(e.message().contains(
                QStringLiteral("another user could change “%1”: it belongs to nobody")
                    .arg(path("shared/evil.pth"))))
                << e.what();
        }
    }

    // The user's data folder, a link to another account's folder anyone may write to, named in
    // bytes that are not UTF-8 in a shared folder: the user's link is what mends it.
    ASSERT_EQ(::mkdir(native("pub").constData(), 01777), 0);
    ASSERT_EQ(::chmod(native("pub").constData(), 01777), 0);
    ASSERT_EQ(::mkdir(native("pub/x\xe9").constData(), 0777), 0);
    ASSERT_EQ(::chmod(native("pub/x\xe9").constData(), 0777), 0);
    ASSERT_EQ(::chown(native("pub/x\xe9").constData(), 65534, 65534), 0);
    ASSERT_EQ(::symlink("pub/x\xe9", native("Kelvane").constData()), 0);
    try {
        PrivateFiles::ensureFolder(path("Kelvane"));
        ADD_FAILURE() << "another account's folder was used";
    } catch (const FileError& e) {
        EXPECT_EQ(e.message().toStdString(),
                  QStringLiteral("Could not use the folder “%1”: it is a link to “%2/x\\xE9”: it "
                                 "belongs to nobody. Remove the link (rm %1); a folder of the "
                                 "program's own then takes its place.")
                      .arg(path("Kelvane"), path("pub"))
                      .toStdString());
    }
    // Nothing made beside it, and it is left as it was.
    struct stat status = {};
    EXPECT_NE(::lstat(native("pub/x\xef\xbf\xbd").constData(), &status), 0);
    ASSERT_EQ(::lstat(native("pub/x\xe9").constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0777u);
}

// A folder closed to others keeps them out by path only: each folder inside it is judged by its
// own mode, ACL and owner, as a descriptor another account opened while the way was open outlives
// the parent's chmod 700. A file is judged by its own mode too, and links lead where they lead.
TEST_F(PrivateFilesTest, AFolderInsideOneNoOneElseMayEnterIsJudgedByItsOwnMode)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const auto mode = [this](const char* name, mode_t m) {
        return ::chmod(QFile::encodeName(path(name)).constData(), m) == 0;
    };
    const auto toGroup = [this](const char* name) {
        return ::chown(QFile::encodeName(path(name)).constData(), uid_t(-1), 65534) == 0;
    };
    ASSERT_TRUE(QDir().mkpath(path("closed/open/deeper")));
    ASSERT_TRUE(mode("closed/open", 0777));
    ASSERT_TRUE(FileChecks::writeFile(path("closed/open/file"), "x"));
    ASSERT_TRUE(QDir().mkpath(path("closed/group")));
    ASSERT_TRUE(mode("closed/group", 0775));
    ASSERT_TRUE(toGroup("closed/group"));
    ASSERT_TRUE(FileChecks::writeFile(path("closed/written"), "x"));
    ASSERT_TRUE(mode("closed/written", 0666));
    ASSERT_TRUE(QDir().mkpath(path("closed/theirs")));
    ASSERT_EQ(::chown(QFile::encodeName(path("closed/theirs")).constData(), 65534, 65534), 0);
    // Closed to its group and to others, but open to nobody through an ACL entry.
    ASSERT_TRUE(QDir().mkpath(path("closed/acl")));
    ASSERT_TRUE(mode("closed/acl", 0700));
    ASSERT_TRUE(FileChecks::shareThroughAcl(path("closed/acl"), 65534));
    ASSERT_TRUE(QDir().mkpath(path("outside")));
    ASSERT_TRUE(mode("outside", 0777));
    ASSERT_TRUE(QFile::link(path("outside"), path("closed/out")));
    ASSERT_TRUE(QFile::link("closed/open", path("in")));
    // A member of the group opened the folder while the way to it was open, as many homes let
    // others enter, and keeps it open.
    ASSERT_EQ(::chmod(QFile::encodeName(m_root.path()).constData(), 0755), 0);
    FileChecks::HeldFolder held(QFile::encodeName(path("closed/group")));
    ASSERT_TRUE(held.held());
    ASSERT_TRUE(mode("closed", 0700));
    ASSERT_EQ(held.openByPath(), EACCES);

    const struct
    {
        const char* name;
        const char* refused;
        const char* who;
    } cases[] = {
        {"closed/open", "closed/open", "everyone may write to it (mode 0777)"},
        {"closed/open/deeper", "closed/open", "everyone may write to it (mode 0777)"},
        {"closed/open/file", "closed/open", "everyone may write to it (mode 0777)"},
        {"in", "closed/open", "everyone may write to it (mode 0777)"},
        {"closed/group", "closed/group", "the group “nogroup” may write to it (mode 0775)"},
        {"closed/written", "closed/written", "everyone may write to it (mode 0666)"},
        {"closed/theirs", "closed/theirs", "it belongs to nobody"},
        {"closed/acl", "closed/acl", "nobody may write to it through an ACL entry"},
        {"closed/out", "outside", "everyone may write to it (mode 0777)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<PrivateFiles::RefusedPlace> place =
            PrivateFiles::othersCouldChange(path(c.name));
        ASSERT_TRUE(place);
        EXPECT_EQ(QFile::decodeName(place->path), path(c.refused));
        EXPECT_EQ(place->who, QString::fromUtf8(c.who));
        // The walk that reads and makes decides the same.
        EXPECT_THROW(PrivateFiles::trustedPath(path(c.name)), FileError);
    }
    // A tree the same, and the survey of open places on the way to the program's folders.
    EXPECT_THROW(PrivateFiles::checkTrustedTree(path("closed/group")), FileError);
    std::vector<QByteArray> surveyed;
    for (const PrivateFiles::RefusedPlace& place : PrivateFiles::openPlacesOnTheWay(
             {path("closed/open/Kelvane"), path("closed/group/Kelvane"), path("closed/acl/x")}))
        surveyed.push_back(place.path);
    EXPECT_EQ(surveyed, (std::vector<QByteArray>{QFile::encodeName(path("closed/open")),
                                                 QFile::encodeName(path("closed/group")),
                                                 QFile::encodeName(path("closed/acl"))}));
    EXPECT_EQ(modeOf(path("closed/open")), 0777) << "only looked at";

    // What the refusal asks for is what shuts the held descriptor out: before it, the member
    // writes through it; after the command, run as shown, it cannot, and the folder is trusted.
    EXPECT_EQ(held.make("planted.pth", "import os\n"), 0);
    const std::optional<PrivateFiles::RefusedPlace> group =
        PrivateFiles::othersCouldChange(path("closed/group"));
    ASSERT_TRUE(group);
    const QString advice = PrivateFiles::advice(*group);
    EXPECT_EQ(
        advice,
        QStringLiteral("Take their write access away (chmod go-w %1)").arg(path("closed/group")));
    EXPECT_EQ(FileChecks::runByBash(FileChecks::commandIn(advice + '.', "chmod ")), 0);
    EXPECT_EQ(held.make("again.pth"), EACCES);
    EXPECT_FALSE(PrivateFiles::othersCouldChange(path("closed/group")));
    // What the member planted meanwhile is still theirs, and refused for that.
    EXPECT_THROW(PrivateFiles::checkTrustedTree(path("closed/group")), FileError);
    EXPECT_EQ(modeOf(path("closed/group/planted.pth")), 0644) << "never re-moded";
}

// The answer holds where the way cannot be followed to its end: nothing can appear there unless
// someone could change a place before it, which is then named.
TEST_F(PrivateFilesTest, OthersCouldChangeAnswersWhereTheWayStops)
{
    ASSERT_TRUE(QFile::link(path("loop"), path("loop")));
    ASSERT_TRUE(QFile::link(path("ping"), path("pong")));
    ASSERT_TRUE(QFile::link(path("pong"), path("ping")));
    ASSERT_TRUE(QDir().mkpath(path("open")));
    ASSERT_EQ(::chmod(QFile::encodeName(path("open")).constData(), 0777), 0);
    ASSERT_TRUE(FileChecks::writeFile(path("open/file"), "x"));
    ASSERT_TRUE(QFile::link(path("open/loop"), path("open/loop")));
    const struct
    {
        QString path;
        QString refused; // empty: no one else could change it
    } cases[] = {
        {QStringLiteral("/usr/bin/env/x"), {}},
        {path("loop"), {}},
        {path("loop/x"), {}},
        {path("ping"), {}},
        {path("open/file/x"), path("open")},
        {path("open/loop"), path("open")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        std::optional<PrivateFiles::RefusedPlace> place;
        ASSERT_NO_THROW(place = PrivateFiles::othersCouldChange(c.path));
        EXPECT_EQ(place ? QFile::decodeName(place->path) : QString(), c.refused);
    }
}
