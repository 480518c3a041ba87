#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUuid>

// One word of the personal dictionary: the preferred spelling and the ways it is heard.
struct PersonalDictionaryEntry
{
    QUuid id;
    QString spelling;
    QStringList spokenForms; // in order; order matters for equality

    QJsonObject toJson() const;
    static PersonalDictionaryEntry fromJson(const QJsonValue& value);

    friend bool operator==(const PersonalDictionaryEntry& a, const PersonalDictionaryEntry& b);
};
