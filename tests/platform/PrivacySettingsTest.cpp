/*
 * Checks which desktop settings tool is chosen for a privacy anchor and that the tool is started
 * with the right arguments. The fixture fills a temporary folder with small shell scripts named
 * like the real tools, and PrivacySettings is given that folder as its search list together with a
 * desktop name. Some tests only compare the command that would be run. Others open the anchor and
 * then poll for the record the script leaves beside itself, since the tool runs as a separate
 * process.
 */
#include "platform/PrivacySettings.h"

#include "platform/PathBytes.h"
#include "support/FileChecks.h"
#include "support/Wait.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using Command = PrivacySettings::Command;

class PrivacySettingsTest : public testing::Test
{
protected:
    // A tool in the search folder that writes its arguments to "<name>.ran".
    QString install(const QString& name)
    {
        const QString path = m_bin.filePath(name);
        // The shell sets $0 to the path the script was started by, so the record lands in the
        // folder of the copy that really ran. Each argument gets its own line.
        const QByteArray script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.ran\"\n";
        EXPECT_TRUE(FileChecks::writeFile(path, script));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    PrivacySettings settings(const QString& desktop = {}) const
    {
        return PrivacySettings({m_bin.path()}, desktop);
    }

    // GoogleTest builds a new fixture for each test, so tools installed by one test are gone
    // before the next.
    QTemporaryDir m_bin;
};

} // namespace

TEST_F(PrivacySettingsTest, NoToolMeansNothingToOpen)
{
    // Not executable: not a tool.
    ASSERT_TRUE(FileChecks::writeFile(m_bin.filePath(QStringLiteral("pavucontrol")), "#!/bin/sh"));
    for (const QString& anchor :
         {PrivacySettings::microphoneAnchor, PrivacySettings::accessibilityAnchor}) {
        EXPECT_FALSE(settings().canOpen(anchor));
        EXPECT_FALSE(settings().open(anchor));
    }
}

TEST_F(PrivacySettingsTest, PicksTheToolOfTheCurrentDesktop)
{
    const QString gnome = install(QStringLiteral("gnome-control-center"));
    const QString kde = install(QStringLiteral("systemsettings"));
    const QString mixer = install(QStringLiteral("pavucontrol"));
    const QString mic = PrivacySettings::microphoneAnchor;
    const QString access = PrivacySettings::accessibilityAnchor;

    struct Case
    {
        QString desktop;
        QString anchor;
        std::optional<Command> expected;
    };
    // The KDE rows are what tell a desktop match from the fallback order: gnome-control-center
    // also comes first there, as the XFCE row shows.
    const Case cases[] = {
        {QStringLiteral("GNOME"), mic, Command{gnome, {QStringLiteral("sound")}}},
        {QStringLiteral("ubuntu:GNOME"), access,
         Command{gnome, {QStringLiteral("universal-access")}}},
        {QStringLiteral("KDE"), mic, Command{kde, {QStringLiteral("kcm_pulseaudio")}}},
        {QStringLiteral("KDE"), access, Command{kde, {QStringLiteral("kcm_access")}}},
        // Another desktop: the first installed tool in order.
        {QStringLiteral("XFCE"), mic, Command{gnome, {QStringLiteral("sound")}}},
        {QString(), access, Command{gnome, {QStringLiteral("universal-access")}}},
        {QStringLiteral("GNOME"), QStringLiteral("Privacy_Camera"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.desktop + QLatin1Char(' ') + c.anchor).toStdString());
        EXPECT_EQ(settings(c.desktop).command(c.anchor), c.expected);
    }

    QFile::remove(gnome);
    QFile::remove(kde);
    // With both desktop tools gone, GNOME falls back to the mixer for the microphone; the mixer
    // does not serve the accessibility anchor, so that one cannot be opened.
    EXPECT_EQ(settings(QStringLiteral("GNOME")).command(mic),
              (Command{mixer, {QStringLiteral("--tab=4")}}));
    EXPECT_FALSE(settings(QStringLiteral("GNOME")).canOpen(access));
}

TEST_F(PrivacySettingsTest, StartsTheToolWithItsArguments)
{
    const QString tool = install(QStringLiteral("gnome-control-center"));
    ASSERT_TRUE(settings().open(PrivacySettings::accessibilityAnchor));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(tool + QStringLiteral(".ran")); }));
    // The redirection creates the file before printf writes to it, so its existence alone does not
    // mean the arguments are there yet.
    EXPECT_TRUE(waitUntil([&] {
        return FileChecks::contents(tool + QStringLiteral(".ran")) == "universal-access\n";
    }));
}

// A tool in a folder named in bytes that are no text is found and started there, never the one
// of a look-alike folder.
TEST(PrivacySettingsPaths, AToolIsFoundAndStartedByItsFoldersBytes)
{
    QTemporaryDir home;
    const FileChecks::BytesFolder cafe(home.path());
    ASSERT_TRUE(cafe.made);
    // The question mark is a literal character in a second real folder, which holds a working tool
    // of the same name.
    const QByteArray alike = QFile::encodeName(home.path()) + "/caf?";
    ASSERT_EQ(::mkdir(alike.constData(), 0700), 0);
    const QByteArray script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.ran\"\n";
    for (const QByteArray& folder : {cafe.path, alike}) {
        ASSERT_TRUE(FileChecks::writeFileAt(folder + "/pavucontrol", script));
        ASSERT_EQ(::chmod((folder + "/pavucontrol").constData(), 0700), 0);
    }
    const PrivacySettings settings({PathBytes::decode(cafe.path)}, {});
    const auto command = settings.command(PrivacySettings::microphoneAnchor);
    ASSERT_TRUE(command);
    EXPECT_EQ(PathBytes::encode(command->program).toStdString(),
              (cafe.path + "/pavucontrol").toStdString());
    ASSERT_TRUE(settings.open(PrivacySettings::microphoneAnchor));
    EXPECT_TRUE(waitUntil(
        [&] { return FileChecks::contentsAt(cafe.path + "/pavucontrol.ran") == "--tab=4\n"; }));
    // A run from this folder would have left a "pavucontrol.ran" here.
    EXPECT_EQ(FileChecks::namesIn(alike), QByteArrayList{"pavucontrol"});
}
