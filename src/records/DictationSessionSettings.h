#pragma once

#include "records/DictationModel.h"
#include "records/DictationStyle.h"
#include "records/PersonalDictionaryEntry.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <vector>

// The settings a dictation was recorded with, kept so that a saved recording can be transcribed
// again the same way. A new dictation fills every field; the optional ones are optional so that
// entries holding only the first four still load.
struct DictationSessionSettings
{
    DictationStyle style = DictationStyle::exact;
    // The bundle or desktop identifier of the target application, or "web:" and the host of the
    // focused page; empty when there was no target.
    QString application;
    QString language; // the raw value of the DictationLanguage in force
    bool replyAssist = false;
    std::optional<std::vector<PersonalDictionaryEntry>> dictionary = std::nullopt;
    std::optional<QString> contextBefore = std::nullopt;
    std::optional<QString> contextAfter = std::nullopt;
    std::optional<QString> conversationContext = std::nullopt;
    std::optional<DictationModel> model = std::nullopt;
    std::optional<bool> allowFallback = std::nullopt;

    QJsonObject toJson() const;
    static DictationSessionSettings fromJson(const QJsonValue& value);

    friend bool operator==(const DictationSessionSettings& a, const DictationSessionSettings& b);
};
