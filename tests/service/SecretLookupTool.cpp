// Looks up one credential item (COUNT times, default once) and prints how each lookup answered
// ("value", "missing" or "unknown"), and on standard error how long it took ("took N ms"): lets a
// test run the store against a D-Bus session bus of its choosing, and time the lookups apart from
// the start of the process.
#include "service/ConnectionStore.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s NAME interactive|quiet [COUNT]\n", argv[0]);
        return 2;
    }
    ConnectionStore store;
    const int count = argc == 4 ? std::atoi(argv[3]) : 1;
    const char* names[] = {"value", "missing", "unknown"};
    for (int i = 0; i < count; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const CredentialLookup r =
            store.lookup(QString::fromUtf8(argv[1]), std::strcmp(argv[2], "interactive") == 0);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        std::printf("%s\n", names[int(r.kind)]);
        std::fprintf(stderr, "took %lld ms\n", static_cast<long long>(took.count()));
    }
    return 0;
}
