// The real service with links on the way to its library that the folder walk accepts: the data
// home a link to another folder of the user's, `Kelvane` a link of the user's to a private
// folder, and the whole home under a link of root's. The library opens where the links lead and a
// sign-in goes through.
#include "LocalServiceFixture.h"

#include "server/ServiceStore.h"

#include <QDir>
#include <QFile>

#include <functional>
#include <sys/stat.h>

namespace {

struct LinkShape
{
    const char* name;
    const char* slug;
    // Puts the links in place under the fixture's folder, where the service's data home is
    // "data"; answers where the library is then kept, as the system names it.
    std::function<QByteArray(const QDir& root)> place;
};

bool linkTo(const QString& target, const QString& link)
{
    return QDir().mkpath(QFileInfo(link).path()) && QFile::link(target, link);
}

bool privateFolder(const QString& path)
{
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), 0700) == 0;
}

const LinkShape shapes[] = {
    {"the data home is a link to another folder of the user's", "LinkedDataHome",
     [](const QDir& root) {
         EXPECT_TRUE(QDir().mkpath(root.filePath("disk/share")));
         EXPECT_TRUE(linkTo(root.filePath("disk/share"), root.filePath("data")));
         return QFile::encodeName(root.filePath("disk/share/Kelvane/service"));
     }},
    {"Kelvane is a link of the user's to a private folder", "LinkedKelvane",
     [](const QDir& root) {
         EXPECT_TRUE(privateFolder(root.filePath("mine")));
         EXPECT_TRUE(linkTo(root.filePath("mine"), root.filePath("data/Kelvane")));
         return QFile::encodeName(root.filePath("mine/service"));
     }},
    {"the home lies under a link of root's", "HomeUnderRootsLink",
     [](const QDir& root) {
         // As /home -> var/home, with the data home reached through it.
         EXPECT_TRUE(QDir().mkpath(root.filePath("var/home/user/.local/share")));
         EXPECT_TRUE(linkTo("var/home", root.filePath("home")));
         EXPECT_TRUE(linkTo(root.filePath("home/user/.local/share"), root.filePath("data")));
         return QFile::encodeName(root.filePath("var/home/user/.local/share/Kelvane/service"));
     }},
    // Opened by the bytes the walk found, never by a name made text (a twin folder of U+FFFD).
    {"the data home is a link to a folder named in bytes that are not UTF-8", "DataHomeNotUtf8",
     [](const QDir& root) {
         const QByteArray cafe = QFile::encodeName(root.filePath("caf")) + "\xe9";
         EXPECT_EQ(::mkdir(cafe.constData(), 0700), 0);
         EXPECT_EQ(
             ::symlink(cafe.constData(), QFile::encodeName(root.filePath("data")).constData()), 0);
         return cafe + "/Kelvane/service";
     }},
};

void PrintTo(const LinkShape& shape, std::ostream* out)
{
    *out << shape.name;
}

class LinkedLibraryTest : public SpawnedServiceTest, public testing::WithParamInterface<LinkShape>
{};

} // namespace

TEST_P(LinkedLibraryTest, TheLibraryOpensAndASignInGoesThrough)
{
    const QByteArray kept = GetParam().place(QDir(folder.path()));
    spawn();
    EXPECT_FALSE(signIn().account.id.isEmpty());
    struct stat status = {};
    EXPECT_EQ(::stat((kept + '/' + QFile::encodeName(ServiceStore::databaseFileName)).constData(),
                     &status),
              0)
        << kept.toStdString();
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // Signed in for real: the session was kept, and reads back.
    EXPECT_NO_THROW(TaskRunner::run(client->me()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, LinkedLibraryTest, testing::ValuesIn(shapes),
                         [](const auto& info) { return std::string(info.param.slug); });
