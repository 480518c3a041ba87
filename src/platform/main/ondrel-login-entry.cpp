// ondrel-login-entry FROM TO: the install's step that points the user's login entry, where it
// starts the copy FROM (one tried from the build folder), at the installed copy TO. The entry is
// read and replaced as the program does it itself: what stands in its place that is not the
// program's own file, or a folder others may change, is left as it is and said with what mends
// it.
#include "platform/AppFolders.h"
#include "platform/LoginItem.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fputs("usage: ondrel-login-entry FROM TO\n", stderr);
        return 2;
    }
    LoginItem item(AppFolders::standardConfigHome(), PathBytes::decode(argv[2]));
    try {
        if (item.takeOver(PathBytes::decode(argv[1])))
            std::printf("-- Updating: %s\n", qUtf8Printable(PrivateFiles::shownPath(
                                                 PathBytes::encode(item.filePath()))));
        return 0;
    } catch (const FileError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
