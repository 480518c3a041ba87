/*
 * Keeps the actions and their paths in one table that both functions read, so an entry added there
 * is known to the lookup and the list alike.
 */
#include "service/ServiceProtocol.h"

#include <QHash>

namespace ServiceProtocol {
namespace {

struct Entry
{
    const char* action;
    const char* path;
};

constexpr Entry table[] = {
    {"desktop-start", "auth"},
    {"desktop-claim", "auth"},
    {"signout", "auth"},
    {"me", "account"},
    {"delete", "account"},
    {"workspace-read", "account"},
    {"workspace-save", "account"},
    {"dictate", "dictate"},
    {"transcribe", "notes"},
    {"summarize", "notes"},
    {"ask", "notes"},
    {"chunk", "review"},
    {"commit", "review"},
};

} // namespace

QString pathOfAction(const QString& action)
{
    for (const Entry& e : table) {
        // The comparison is exact and case-sensitive: "chunk" gives "review", while "Chunk" gives
        // an empty string.
        if (action == QLatin1String(e.action))
            return QString::fromLatin1(e.path);
    }
    return {};
}

const QStringList& actions()
{
    // Built once, on the first call; the reference returned stays valid until the program's static
    // objects are destroyed.
    static const QStringList all = [] {
        QStringList list;
        for (const Entry& e : table)
            list.append(QString::fromLatin1(e.action));
        return list;
    }();
    return all;
}

} // namespace ServiceProtocol
