#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// Records of the workspace library as the service may send them (keys in any order), with the
// exact canonical bytes and content hashes this program stored for them. A changed byte changes
// every stored hash, and every record of every library is then saved again or conflicts: these
// must never move.
namespace WorkspaceGolden {

struct Case
{
    const char* name;
    QByteArray source; // JSON text, keys deliberately out of order
    QByteArray canonical;
    QString sha256;
};

inline std::vector<Case> cases()
{
    return {
        {"numbers",
         R"({"kind":"settings","id":"n","data":{"e":9007199254740994.0,"d":9007199254740993,)"
         R"("c":-0.0,"b":1700000000123.456,"a":0.1},"createdAt":1500.0})",
         R"({"createdAt":1500,"data":{"a":0.1,"b":1700000000123.456,"c":0,)"
         R"("d":9007199254740993,"e":9007199254740994},"id":"n","kind":"settings"})",
         "254fd9bc09604ffbca736ae54409ba07804ef56434c3b7759daa051ed2320857"},
        {"text and keys",
         R"({"title":"a/b \"q\" \\ \n\t\u0001\u001f é 😀","kind":"word","id":"t",)"
         R"("data":{"！":"x","😀":{},"é":[],"a":null,"Z":true}})",
         R"({"data":{"Z":true,"a":null,"é":[],"😀":{},"！":"x"},"id":"t","kind":"word",)"
         R"("title":"a\/b \"q\" \\ \n\t\u0001\u001f é 😀"})",
         "01d104c5e951946613968c49071734f0f9d66b77df1036e73c9c5fa50d101602"},
    };
}

} // namespace WorkspaceGolden
