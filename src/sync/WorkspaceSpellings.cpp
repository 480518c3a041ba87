// One id in two spellings, as the web library of older data may hold it: settled the same way
// on every computer, keeping both versions.
#include "sync/WorkspacePass.h"

#include "platform/Text.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

using namespace workspace;

QCoro::Task<QSet<QString>> WorkspaceSync::settleSpellings(Pass& pass,
                                                          const std::vector<Record>& remote)
{
    // The spellings of each id read, and the one this computer's entry links, with their kinds.
    QHash<QString, QSet<QString>> spellings;
    QHash<QString, QString> kinds;
    // Thousands of records read took the main thread most of 100 ms at once.
    Turns turns;
    for (const Record& r : remote) {
        co_await turns.maybeYield();
        const QJsonValue id = r.value(idKey);
        if (!id.isString() || isTrue(r.value(deletedKey)) || pass.aliases.contains(id.toString()))
            continue;
        spellings[canonicalId(id.toString())].insert(id.toString());
        kinds.insert(id.toString(), kindOf(r));
    }
    QSet<QString> copies;
    for (auto it = spellings.begin(); it != spellings.end(); ++it) {
        co_await turns.maybeYield();
        const QString id = it.key();
        QSet<QString> all = it.value();
        const QJsonObject b = pass.baseline.value(id).toObject();
        if (!b.isEmpty() && !isTrue(b.value(deletedKey))) {
            all.insert(webId(b, id));
            kinds.insert(webId(b, id), b.value(kindKey).toString());
        }
        if (all.size() < 2)
            continue;
        // The lower-case spelling is the item of the id everywhere, or else the last in order.
        const QString primary = all.contains(id) ? id : *std::max_element(all.begin(), all.end());
        for (const QString& spelling : all) {
            const QString kind = kinds.value(spelling);
            // Records of another kind under one id are moved apart by the pass itself.
            if (spelling == primary || kind != kinds.value(primary))
                continue;
            const QString own =
                Json::uuidText(QUuid::createUuidV5(movedNamespace, kind + u':' + id)).toLower();
            pass.aliases.insert(spelling, own);
            if (webId(b, id) == spelling) {
                // The item here is that record's: it moves along with its entry.
                pass.baseline.insert(own, b);
                pass.baseline.remove(id);
                co_await moveAside(pass, kind, id);
            }
            copies.insert(own);
            qCInfo(lcWorkspace).noquote()
                << "the" << kind << "record" << spelling << "is kept apart from" << primary;
        }
    }
    co_return copies;
}

QCoro::Task<void> WorkspaceSync::showAsCopies(Pass& pass, QHash<QString, Local> known)
{
    static const QRegularExpression copyEnding(QStringLiteral(" \\(saved copy(?: [0-9]+)?\\)$"));
    for (auto it = known.begin(); it != known.end(); ++it) {
        const QString id = it.key();
        const Local& local = it.value();
        const QString kind = kindOf(local.record);
        const QString title = local.record.value(QStringLiteral("title")).toString();
        if (kind == QLatin1String("dictation") || copyEnding.match(title).hasMatch())
            continue;
        // A word or snippet that took the other's place (its heard forms joined) stays as it is.
        const auto others = dataRecords();
        if (kind != QLatin1String("note") &&
            std::none_of(others.begin(), others.end(), [&](const Record& r) {
                return kindOf(r) == kind && r.value(idKey).toString() != id &&
                       Text::caseInsensitiveEqual(r.value(QStringLiteral("title")).toString(),
                                                  title);
            }))
            continue;
        // A local change: the saves send it to that record. Made only over the item as the pass
        // knows it: one the user changed since keeps that change, and its title.
        Record copy = local.record;
        const QString copyTitle = copyName(copy);
        copy.insert(QStringLiteral("title"), copyTitle);
        if (kind == QLatin1String("snippet")) {
            QJsonObject fields = copy.value(QStringLiteral("data")).toObject();
            fields.insert(QStringLiteral("trigger"), copyTitle);
            copy.insert(QStringLiteral("data"), fields);
        }
        const ReadAs asKnown{local.hash};
        const Written written = co_await applyRecord(copy, asKnown);
        if (written.outcome == Written::Outcome::taken)
            pass.applied = true;
    }
}
