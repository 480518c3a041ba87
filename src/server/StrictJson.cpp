#include "server/StrictJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QSet>
#include <QString>

namespace StrictJson {

bool hasDuplicateKeys(const QByteArray& json)
{
    struct Level
    {
        bool object = false;
        bool expectKey = false;
        QSet<QString> keys;
    };
    QList<Level> levels;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '{' || c == '[') {
            levels.append(Level{c == '{', c == '{', {}});
        } else if (c == '}' || c == ']') {
            if (!levels.isEmpty())
                levels.removeLast();
        } else if (c == ',' && !levels.isEmpty() && levels.last().object) {
            levels.last().expectKey = true;
        } else if (c == '"') {
            const qsizetype start = i;
            for (++i; i < json.size() && json[i] != '"'; ++i) {
                if (json[i] == '\\')
                    ++i;
            }
            if (levels.isEmpty() || !levels.last().object || !levels.last().expectKey)
                continue;
            levels.last().expectKey = false;
            // The parser decodes the key's escapes exactly as it does for the document.
            const QString key = QJsonDocument::fromJson("[" + json.mid(start, i - start + 1) + "]")
                                    .array()
                                    .at(0)
                                    .toString();
            if (levels.last().keys.contains(key))
                return true;
            levels.last().keys.insert(key);
        }
    }
    return false;
}

} // namespace StrictJson
