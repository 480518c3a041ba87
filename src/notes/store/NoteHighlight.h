#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUuid>

// A bookmark in a note: a moment in note time with an optional label. Identified by `id`.
struct NoteHighlight
{
    QUuid id;
    qint64 atMs = 0;
    QString label;

    QJsonObject toJson() const;
    // "atMs" is required (throws Json::DecodeError). A bookmark stored without a usable "id"
    // gets one derived from the note, its position and its time, so every read of the file
    // gives it the same identity and a rename or delete of it finds it.
    static NoteHighlight fromJson(const QJsonValue& value, const QUuid& noteId, qsizetype position);
    friend bool operator==(const NoteHighlight&, const NoteHighlight&) = default;
};
