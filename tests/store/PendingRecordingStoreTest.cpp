/*
 * Drives PendingRecordingStore against a real temporary directory and reads the outcome back from
 * the disk. The fixture's folder lies two levels below the temporary root, and neither level
 * exists when a test starts. Tests that need files therefore call prepare() first, for the folder
 * it creates, and then fill it with touch(). The last test stands apart from the fixture and looks
 * only at the path a store picks when given none.
 */
#include "store/PendingRecordingStore.h"

#include "platform/PrivateFiles.h"
#include "support/FileChecks.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// ASSERT_TRUE returns from this helper alone: a failed write is recorded as a fatal failure, but
// the calling test runs on to its next line.
void touch(const QString& path)
{
    ASSERT_TRUE(FileChecks::writeFile(path, QByteArray())) << path.toStdString();
}

class PendingRecordingStoreTest : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture object for each test, so files left by one are not seen by
    // the next; the directory is deleted with the object.
    QTemporaryDir root;
    QString folder() const { return root.path() + QStringLiteral("/Kelvane/Pending Dictations"); }
    QString inFolder(const QString& name) const { return folder() + QLatin1Char('/') + name; }
};

TEST_F(PendingRecordingStoreTest, PrepareCreatesPrivateFoldersAndNamesTheRecording)
{
    const PendingRecordingStore store(folder());
    const QUuid id = QUuid::fromString(QStringLiteral("{0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b}"));

    const QString path = store.prepare(id);
    // The id went in lower case and in braces; the file name is expected in upper case and without
    // them.
    EXPECT_EQ(path, inFolder(QStringLiteral("0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B.wav")));
    EXPECT_EQ(FileChecks::modeOf(folder()), 0700);
    EXPECT_EQ(FileChecks::modeOf(root.path() + QStringLiteral("/Kelvane")), 0700);
    EXPECT_FALSE(QFileInfo::exists(path));

    // A second call with the same id meets folders that already exist: it must give the same path
    // and still create no recording.
    EXPECT_EQ(store.prepare(id), path);
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(PendingRecordingStoreTest, PrepareMakesAnExistingFolderPrivate)
{
    ASSERT_TRUE(QDir().mkpath(folder()));
    // Guards the premise: mkpath() leaves the mode to the umask, so 022 gives 0755, but under 077
    // the folder would already be 0700 and the check below would prove nothing.
    ASSERT_NE(FileChecks::modeOf(folder()), 0700);

    PendingRecordingStore(folder()).prepare(QUuid::createUuid());
    EXPECT_EQ(FileChecks::modeOf(folder()), 0700);
}

TEST_F(PendingRecordingStoreTest, PrepareFailsWhenAFileStandsInTheWay)
{
    // A plain file takes the name of the parent folder, so the folder below it cannot be created.
    touch(root.path() + QStringLiteral("/Kelvane"));
    const PendingRecordingStore store(folder());
    EXPECT_THROW(store.prepare(QUuid::createUuid()), FileError);
    EXPECT_FALSE(QFileInfo::exists(folder()));
}

TEST_F(PendingRecordingStoreTest, UrlAcceptsOnlyExistingBareRecordingNames)
{
    const PendingRecordingStore store(folder());
    store.prepare(QUuid::createUuid());
    for (const char* name : {"a.wav", "a.m4a", "a.WAV", "a.txt"})
        touch(inFolder(QString::fromLatin1(name)));
    ASSERT_TRUE(QDir(folder()).mkdir(QStringLiteral("sub")));
    // This file and the next exist on disk, so "sub/b.wav" and "../c.wav" are refused below for
    // their form and not because nothing is there.
    touch(inFolder(QStringLiteral("sub/b.wav")));
    touch(root.path() + QStringLiteral("/Kelvane/c.wav"));

    EXPECT_EQ(store.url(QStringLiteral("a.wav")), inFolder(QStringLiteral("a.wav")));
    EXPECT_EQ(store.url(QStringLiteral("a.m4a")), inFolder(QStringLiteral("a.m4a")));
    // The first two names exist and fail on the suffix alone, which is matched by case: "a.wav"
    // passes where "a.WAV" does not.
    for (const char* refused : {"a.WAV", "a.txt", "missing.wav", "", "sub/b.wav", "../c.wav",
                                "/etc/passwd.wav", "a.wav/"}) {
        EXPECT_EQ(store.url(QString::fromLatin1(refused)), std::nullopt) << refused;
    }
    // An absolute path to an existing recording is still refused, and so is a name that a
    // NUL would cut short to another file.
    EXPECT_EQ(store.url(inFolder(QStringLiteral("a.wav"))), std::nullopt);
    EXPECT_EQ(store.url(QStringLiteral("a.txt") + QChar(0) + QStringLiteral(".wav")), std::nullopt);
}

TEST_F(PendingRecordingStoreTest, RemoveDeletesTheRecordingWithItsSectionCache)
{
    const PendingRecordingStore store(folder());
    store.prepare(QUuid::createUuid());
    const QString both = inFolder(QStringLiteral("both.wav"));
    const QString alone = inFolder(QStringLiteral("alone.m4a"));
    const QString orphanCache = inFolder(QStringLiteral("gone.wav.progress.json"));
    touch(both);
    touch(PendingRecordingStore::sectionCachePath(both));
    touch(alone);
    touch(orphanCache);
    const QString outside = root.path() + QStringLiteral("/Kelvane/outside.wav");
    touch(outside);
    touch(outside + QStringLiteral(".progress.json"));

    // The suffix follows the whole file name, extension included, so a .wav and an .m4a of the
    // same base name have separate caches.
    EXPECT_EQ(PendingRecordingStore::sectionCachePath(both),
              both + QStringLiteral(".progress.json"));
    store.remove(QStringLiteral("both.wav"));
    EXPECT_FALSE(QFileInfo::exists(both));
    EXPECT_FALSE(QFileInfo::exists(both + QStringLiteral(".progress.json")));

    // No cache was made for this one: its absence must not keep the recording from being deleted.
    store.remove(QStringLiteral("alone.m4a"));
    EXPECT_FALSE(QFileInfo::exists(alone));

    // The cache goes only with its recording.
    store.remove(QStringLiteral("gone.wav"));
    EXPECT_TRUE(QFileInfo::exists(orphanCache));

    store.remove(QStringLiteral("../outside.wav"));
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral(".progress.json")));
}

TEST(PendingRecordingStoreDefault, LivesInTheDataFolder)
{
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    const PendingRecordingStore store;
    EXPECT_TRUE(store.directoryURL().endsWith(QStringLiteral("/Kelvane/Pending Dictations")))
        << store.directoryURL().toStdString();
    // With the variable unset or empty there is no known prefix to compare, and only the ending is
    // checked.
    if (!data.isEmpty()) {
        EXPECT_TRUE(store.directoryURL().startsWith(data));
    }
}

} // namespace
