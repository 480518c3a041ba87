/*
 * Holds a piece of transcript text with its start and end and an optional speaker, plus its JSON
 * conversion and equality.
 */
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// One timed piece of a transcript.
struct TranscriptionSegment
{
    qint64 startMs = 0;
    qint64 endMs = 0;
    QString text;
    std::optional<QString> speaker = std::nullopt;

    QJsonObject toJson() const;
    static TranscriptionSegment fromJson(const QJsonValue& value);

    friend bool operator==(const TranscriptionSegment& a, const TranscriptionSegment& b);
};
