#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUuid>

// A voice snippet: a spoken trigger phrase and the text inserted in its place.
struct VoiceSnippet
{
    QUuid id;
    QString trigger;
    QString expansion;

    QJsonObject toJson() const;
    static VoiceSnippet fromJson(const QJsonValue& value);

    friend bool operator==(const VoiceSnippet& a, const VoiceSnippet& b);
};
