#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// One turn of a note's transcript: who spoke (a speaker key), when in note time, and what.
struct NoteTurn
{
    QString speaker;
    qint64 startMs = 0;
    qint64 endMs = 0;
    QString text;

    QJsonObject toJson() const;
    // Every key is required; throws Json::DecodeError.
    static NoteTurn fromJson(const QJsonValue& value);
    friend bool operator==(const NoteTurn&, const NoteTurn&) = default;
};
