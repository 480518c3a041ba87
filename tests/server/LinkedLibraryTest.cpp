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
    // "data"; answers where the library is then kept.
    std::function<QString(const QDir& root)> place;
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
         return root.filePath("disk/share/Kelvane/service");
     }},
    {"Kelvane is a link of the user's to a private folder", "LinkedKelvane",
     [](const QDir& root) {
         EXPECT_TRUE(privateFolder(root.filePath("mine")));
         EXPECT_TRUE(linkTo(root.filePath("mine"), root.filePath("data/Kelvane")));
         return root.filePath("mine/service");
     }},
    {"the home lies under a link of root's", "HomeUnderRootsLink",
     [](const QDir& root) {
         // As /home -> var/home, with the data home reached through it.
         EXPECT_TRUE(QDir().mkpath(root.filePath("var/home/user/.local/share")));
         EXPECT_TRUE(linkTo("var/home", root.filePath("home")));
         EXPECT_TRUE(linkTo(root.filePath("home/user/.local/share"), root.filePath("data")));
         return root.filePath("var/home/user/.local/share/Kelvane/service");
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
    const QString kept = GetParam().place(QDir(folder.path()));
    spawn();
    EXPECT_FALSE(signIn().account.id.isEmpty());
    EXPECT_TRUE(QFileInfo(QDir(kept).filePath(ServiceStore::databaseFileName)).isFile())
        << kept.toStdString();
    // Signed in for real: the session was kept, and reads back.
    EXPECT_NO_THROW(TaskRunner::run(client->me()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, LinkedLibraryTest, testing::ValuesIn(shapes),
                         [](const auto& info) { return std::string(info.param.slug); });
