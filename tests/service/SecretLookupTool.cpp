// Looks up one credential item and prints how the lookup answered ("value", "missing" or
// "unknown"): lets a test run the store against a D-Bus session bus of its choosing.
#include "service/ConnectionStore.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s NAME interactive|quiet\n", argv[0]);
        return 2;
    }
    ConnectionStore store;
    const CredentialLookup r =
        store.lookup(QString::fromUtf8(argv[1]), std::strcmp(argv[2], "interactive") == 0);
    const char* names[] = {"value", "missing", "unknown"};
    std::printf("%s\n", names[int(r.kind)]);
    return 0;
}
