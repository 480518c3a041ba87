#pragma once

#include "platform/ScriptContext.h"
#include "records/DictationStyle.h"
#include "records/PersonalDictionaryEntry.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

// The clean-up passes of the local and outside engines, over the two scripts in the resource
// folder. Every pass makes its own fresh script context and drops it before it returns; the
// scripts are read from disk for each one. Blocking: run these on a worker thread.
namespace CleanupScripts {

inline const QString intelligenceScript = QStringLiteral("dictation-intelligence.js");
inline const QString promptsScript = QStringLiteral("dictation-prompts.js");

// A fresh context with the intelligence script evaluated in it. Throws
// TranscriptionServiceError::invalidResponse without a resource folder, when no context can be
// made or when the script raises while loading; FileError when the script cannot be read.
std::unique_ptr<ScriptContext> intelligence(const QString& resourceFolder);

// The raw transcript of a verbose transcription reply. Throws as `intelligence`, and
// invalidResponse when the script gives no text.
QString reliableTranscript(const QString& resourceFolder, const QJsonObject& reply);

// Preferred spellings, then for every style but exact the spoken-text and disfluency passes.
// Throws as `intelligence`, and invalidResponse when the spellings pass gives no text.
QString format(const QString& resourceFolder, const QString& text,
               const std::vector<PersonalDictionaryEntry>& dictionary, DictationStyle style);

// What the chat rewrite and the passes around it are told about the dictation.
struct Setting
{
    DictationStyle style = DictationStyle::exact;
    QString appBundleID; // the application identity
    QString contextBefore;
    QString contextAfter;
    QString conversationContext;
    bool replyAssist = false;
    std::vector<PersonalDictionaryEntry> dictionary;
};

// Names spelled as the text around the cursor spells them. Throws as `intelligence`.
QString nameSpellings(const QString& resourceFolder, const QString& text, const Setting& setting);

// The finishing pass for the writing destination and style. Throws as `intelligence`.
QString finish(const QString& resourceFolder, const QString& text, const QString& rawTranscript,
               const Setting& setting);

// The chat messages for a rewrite of `text`, or nothing when the clean-up must fall back (no
// scripts, no prompts script, no array). Never throws.
std::optional<QJsonArray> cleanupMessages(const QString& resourceFolder, const QString& text,
                                          const Setting& setting);

// The text the rewrite leaves: the merged candidate for the merge styles, the trimmed
// candidate when it passes the safety test, or nothing when the clean-up must fall back.
// Never throws.
std::optional<QString> acceptCandidate(const QString& resourceFolder, const QString& text,
                                       const QString& candidate, const Setting& setting);

} // namespace CleanupScripts
