#pragma once

#include "sync/WorkspaceSync.h"

#include <QJsonArray>
#include <QList>
#include <QMap>

#include <functional>

// The account's web library in memory, answering the two workspace actions as the service does:
// versions per record, a revision per change, a refusal (409 with the current record) when a
// save expects another version. Scripted answers go first.
struct WebLibrary
{
    struct Stored
    {
        QJsonObject record; // portable form
        qint64 version = 0;
        qint64 revision = 0;
    };
    QMap<QString, Stored> records;
    qint64 revision = 0;
    QList<QJsonObject> requests;
    QList<WorkspaceSync::Answer> scripted;
    // Runs before each answer; may throw to fail the request.
    std::function<void(const QJsonObject&)> before;

    // An edit made in the web library.
    void put(QJsonObject record)
    {
        const QString id = record.value("id").toString();
        Stored& s = records[id];
        s.record = WorkspaceSync::portable(record);
        s.version += 1;
        s.revision = ++revision;
    }
    QJsonObject sent(const QString& id) const
    {
        const Stored& s = records[id];
        QJsonObject r = s.record;
        r.insert("version", s.version);
        return r;
    }
    QList<QJsonObject> saves() const
    {
        QList<QJsonObject> out;
        for (const auto& r : requests)
            if (r.value("action") == "workspace-save")
                out << r;
        return out;
    }

    WorkspaceSync::Answer handle(const QJsonObject& body)
    {
        requests << body;
        if (before)
            before(body);
        if (!scripted.isEmpty())
            return scripted.takeFirst();
        if (body.value("action") == "workspace-read") {
            const qint64 since = body.value("sinceRevision").toInteger();
            // In the order of the changes.
            QMap<qint64, QString> changed;
            for (auto it = records.begin(); it != records.end(); ++it) {
                if (it->revision > since && (since >= 0 || !it->record.value("deleted").toBool()))
                    changed.insert(it->revision, it.key());
            }
            QJsonArray out;
            for (const QString& id : changed)
                out.append(sent(id));
            return {200, {{"revision", revision}, {"records", out}}};
        }
        const QJsonObject record = body.value("record").toObject();
        const QString id = record.value("id").toString();
        const qint64 current = records.contains(id) ? records[id].version : 0;
        if (body.value("expectedVersion").toInteger() != current) {
            QJsonObject refusal{{"error", "version_conflict"}};
            if (records.contains(id))
                refusal.insert("record", sent(id));
            return {409, refusal};
        }
        put(record);
        return {200, {{"record", sent(id)}}};
    }

    WorkspaceSync::Transport transport()
    {
        return [this](QJsonObject body, QString,
                      std::stop_token) -> QCoro::Task<WorkspaceSync::Answer> {
            co_return handle(body);
        };
    }
};
