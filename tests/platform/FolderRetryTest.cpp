// A folder the walk makes can be renamed or removed before the walk opens it: the program's folders
// are made again a few times, then refused. The removal is made to happen at that very moment by
// taking the place of the system's mkdirat in this test program.
#include "platform/AppFolders.h"
#include "platform/PrivateFiles.h"

#include "support/FileChecks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The name whose folder vanishes right after it is made, and how many more times it does.
const char* vanishing = nullptr;
int vanishings = 0;
int made = 0;

} // namespace

extern "C" int mkdirat(int fd, const char* name, mode_t mode) noexcept
{
    using System = int (*)(int, const char*, mode_t);
    static const auto system = reinterpret_cast<System>(::dlsym(RTLD_NEXT, "mkdirat"));
    const int result = system(fd, name, mode);
    if (result == 0 && vanishing && std::strcmp(name, vanishing) == 0) {
        ++made;
        if (vanishings > 0) {
            --vanishings;
            const int saved = errno;
            ::unlinkat(fd, name, AT_REMOVEDIR);
            errno = saved;
        }
    }
    return result;
}

TEST(FolderRetry, AFolderGoneBeforeItIsOpenedIsMadeAgainAFewTimesThenRefused)
{
    const struct
    {
        int vanishings;
        bool madeInTheEnd;
        int tries;
    } cases[] = {
        {0, true, 1},
        {3, true, 4},
        {7, true, 8},
        {1000, false, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vanishings);
        QTemporaryDir home;
        const AppFolders folders(home.filePath("data"), home.filePath("config"), QString(),
                                 home.filePath("state"), home.filePath("cache"));
        vanishing = "Kelvane";
        vanishings = c.vanishings;
        made = 0;
        try {
            EXPECT_EQ(folders.dataFolder(), home.filePath("data/Kelvane"));
            EXPECT_TRUE(c.madeInTheEnd);
            EXPECT_EQ(FileChecks::modeOf(home.filePath("data/Kelvane")), 0700);
        } catch (const FileError& e) {
            EXPECT_FALSE(c.madeInTheEnd) << e.what();
            EXPECT_EQ(e.systemError(), ENOENT);
        }
        EXPECT_EQ(made, c.tries);
        vanishing = nullptr;
    }
}
