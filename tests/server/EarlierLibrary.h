#pragma once

#include "platform/PrivateFiles.h"
#include "platform/Sha256.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

// A library of an earlier version's JSON files, with `records` records of 1,500 characters,
// taken over by the service in one transaction when it opens the folder, and a session of its
// account. Quicker to make than the same library saved record by record.
struct EarlierLibrary
{
    QString accountId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString session = "kvs_" + QString(43, 's');
};

inline EarlierLibrary writeEarlierLibrary(const QString& folder, int records)
{
    EarlierLibrary written;
    QJsonObject entries;
    for (int i = 0; i < records; ++i) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QJsonObject record{{"id", id},
                                 {"kind", "dictation"},
                                 {"title", QStringLiteral("Dictation %1").arg(i)},
                                 {"text", QString(1500, QChar(u'a' + i % 26))},
                                 {"createdAt", i},
                                 {"data", QJsonObject{{"durationMs", 5000}}}};
        entries.insert(id, QJsonObject{{"record", record}, {"version", 1}, {"revision", i + 1}});
    }
    const QDir library(folder);
    PrivateFiles::ensureFolder(library.path());
    PrivateFiles::writeAtomically(library.filePath("account.json"),
                                  QJsonDocument(QJsonObject{{"id", written.accountId}}).toJson());
    const QString digest = QString::fromLatin1(Sha256::hash(written.session.toUtf8()).toHex());
    PrivateFiles::writeAtomically(
        library.filePath("sessions.json"),
        QJsonDocument(QJsonObject{{"sessions", QJsonArray{digest}}}).toJson());
    PrivateFiles::writeAtomically(
        library.filePath("workspace.json"),
        QJsonDocument(QJsonObject{{"revision", records}, {"records", entries}}).toJson());
    return written;
}
