/*
 * Runs the JavaScript clean-up passes over dictated text. Each public pass loads the intelligence
 * script into a new context through intelligence(), passes its arguments as JSON and reads back a
 * string, a truth value or an array, so no script state carries over from one pass to the next.
 * Passes fail in three ways: some throw when a result is missing, some return their input
 * unchanged, and the two around the chat rewrite catch exceptions and return nothing.
 * cleanupMessages() prepares the rewrite's request, and acceptCandidate() decides what may be kept
 * of its answer.
 */
#include "audio/CleanupScripts.h"

#include "platform/LogFile.h"
#include "platform/PrivateFiles.h"
#include "platform/Text.h"
#include "records/TranscriptionServiceError.h"
#include "records/WritingDestinations.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>

#include <stdexcept>

Q_LOGGING_CATEGORY(lcCleanup, "cleanup-scripts")

namespace CleanupScripts {

namespace {

// Limits in graphemes on what the chat request quotes: the last 420 before the cursor, the first
// 220 after it and the first 1200 of the conversation.
constexpr qsizetype promptContextBefore = 420;
constexpr qsizetype promptContextAfter = 220;
constexpr qsizetype promptConversation = 1200;

// Only from where no other account could have changed it.
QString readScript(const QString& folder, const QString& name)
{
    // The size limit handed over is 16,777,216 bytes; the first factor is a qint64, so the product
    // is computed in 64 bits.
    return QString::fromUtf8(
        PrivateFiles::readTrusted(QDir(folder).filePath(name), qint64(16) * 1024 * 1024));
}

// The string result of a call, or nothing for "no value".
std::optional<QString> callString(ScriptContext& context, const QString& name,
                                  const QJsonArray& arguments)
{
    const auto value = context.call(name, arguments);
    if (!value)
        return std::nullopt;
    return value->string;
}

// Calls a pass with the text as first argument and `more` behind it. When the call gives no value
// the input comes back, so an optional pass that is missing or fails does not lose the dictation.
QString orUnchanged(ScriptContext& context, const QString& name, const QString& text,
                    const QJsonArray& more = {})
{
    QJsonArray arguments{text};
    for (const QJsonValue& v : more)
        arguments.append(v);
    return callString(context, name, arguments).value_or(text);
}

QJsonArray dictionaryJson(const std::vector<PersonalDictionaryEntry>& dictionary)
{
    QJsonArray out;
    for (const PersonalDictionaryEntry& entry : dictionary)
        out.append(entry.toJson());
    return out;
}

// The styles for which acceptCandidate() merges the rewrite into the dictated text; the others get
// a yes-or-no test of the whole candidate.
bool isMergeStyle(DictationStyle style)
{
    return style == DictationStyle::clean || style == DictationStyle::casual ||
           style == DictationStyle::excited;
}

QJsonObject mergeOptions(const Setting& setting)
{
    return {{"cleanupMode", apiValue(setting.style)}, {"replyAssist", setting.replyAssist}};
}

} // namespace

std::unique_ptr<ScriptContext> intelligence(const QString& resourceFolder)
{
    // With an empty folder the script name would resolve against the working directory, so this is
    // refused before anything is read.
    if (resourceFolder.isEmpty())
        throw TranscriptionServiceError::invalidResponse();
    std::unique_ptr<ScriptContext> context;
    try {
        context = std::make_unique<ScriptContext>();
    } catch (const std::runtime_error& e) {
        qCWarning(lcCleanup) << "no script context:" << e.what();
        throw TranscriptionServiceError::invalidResponse();
    }
    // Read outside the try block above, so a file error reaches the caller as it is, not as
    // invalidResponse.
    const QString source = readScript(resourceFolder, intelligenceScript);
    QString error;
    if (!context->evaluate(source, &error)) {
        qCWarning(lcCleanup) << intelligenceScript << "failed to load:" << error;
        throw TranscriptionServiceError::invalidResponse();
    }
    return context;
}

QString reliableTranscript(const QString& resourceFolder, const QJsonObject& reply)
{
    const auto context = intelligence(resourceFolder);
    const auto text = callString(*context, QStringLiteral("reliableDictationTranscript"), {reply});
    if (!text)
        throw TranscriptionServiceError::invalidResponse();
    return *text;
}

QString format(const QString& resourceFolder, const QString& text,
               const std::vector<PersonalDictionaryEntry>& dictionary, DictationStyle style)
{
    const auto context = intelligence(resourceFolder);
    const auto spelled = callString(*context, QStringLiteral("applyPreferredSpellings"),
                                    {text, dictionaryJson(dictionary)});
    if (!spelled)
        throw TranscriptionServiceError::invalidResponse();
    // The exact style keeps the speaker's wording: only the preferred spellings are applied.
    if (style == DictationStyle::exact)
        return *spelled;
    // The order matters: each pass works on the previous one's output, and either may leave the
    // text as it got it.
    const QString spoken = orUnchanged(*context, QStringLiteral("prepareSpokenText"), *spelled);
    return orUnchanged(*context, QStringLiteral("cleanSpeechDisfluencies"), spoken);
}

QString nameSpellings(const QString& resourceFolder, const QString& text, const Setting& setting)
{
    const auto context = intelligence(resourceFolder);
    QJsonArray spellings;
    // Only the spelling of each entry is passed on here, while format() sends the entries whole.
    for (const PersonalDictionaryEntry& entry : setting.dictionary)
        spellings.append(QJsonObject{{"spelling", entry.spelling}});
    const QJsonObject options{{"contextBefore", setting.contextBefore},
                              {"contextAfter", setting.contextAfter},
                              {"conversationContext", setting.conversationContext},
                              {"cleanupMode", apiValue(setting.style)},
                              {"dictionary", spellings}};
    return orUnchanged(*context, QStringLiteral("applyContextNameSpellings"), text, {options});
}

QString finish(const QString& resourceFolder, const QString& text, const QString& rawTranscript,
               const Setting& setting)
{
    const auto context = intelligence(resourceFolder);
    // The writing surface comes from WritingDestinations here, whereas cleanupMessages() asks the
    // script for it. The raw transcript goes along so that the script has the wording before
    // clean-up at hand.
    const QJsonObject options{{"writingSurface", WritingDestinations::detect(setting.appBundleID)},
                              {"cleanupMode", apiValue(setting.style)},
                              {"originalTranscript", rawTranscript},
                              {"replyAssist", setting.replyAssist}};
    return orUnchanged(*context, QStringLiteral("finishDictationText"), text, {options});
}

std::optional<QJsonArray> cleanupMessages(const QString& resourceFolder, const QString& text,
                                          const Setting& setting)
{
    // Covers the loading of both scripts as well as the calls, so any standard exception ends in
    // the fallback.
    try {
        const auto context = intelligence(resourceFolder);
        // No test for exceptions here: a broken prompts script shows as missing functions.
        context->evaluate(readScript(resourceFolder, promptsScript));
        // An application the script gives no value for is treated as "generic".
        const QString surface =
            callString(*context, QStringLiteral("detectWritingSurface"), {setting.appBundleID})
                .value_or(QStringLiteral("generic"));
        const QJsonObject payload{
            {"cleanupMode", apiValue(setting.style)},
            {"writingSurface", surface},
            {"appPackage", setting.appBundleID},
            {"contextBefore", Text::graphemeSuffix(setting.contextBefore, promptContextBefore)},
            {"contextAfter", Text::graphemePrefix(setting.contextAfter, promptContextAfter)},
            {"conversationContext",
             Text::graphemePrefix(setting.conversationContext, promptConversation)},
            {"replyAssist", setting.replyAssist}};
        const auto messages =
            context->call(QStringLiteral("buildCleanupMessages"), {payload, text});
        // Anything but a JSON array, including no value at all, counts as no messages.
        if (!messages || !messages->isArray || !messages->json || !messages->json->isArray())
            return std::nullopt;
        return messages->json->toArray();
    } catch (const std::exception& e) {
        LogFile::info(lcCleanup(), "clean-up prompts unavailable:", e);
        return std::nullopt;
    }
}

std::optional<QString> acceptCandidate(const QString& resourceFolder, const QString& text,
                                       const QString& candidate, const Setting& setting)
{
    try {
        const auto context = intelligence(resourceFolder);
        bool replyIntent = false;
        // The script is asked about reply intent only when reply assistance is on; no answer
        // counts as no intent.
        if (setting.replyAssist) {
            const auto intent = context->call(QStringLiteral("isExplicitReplyIntent"), {text});
            replyIntent = intent && intent->truth;
        }
        const QJsonObject options = mergeOptions(setting);
        // An explicit reply request asks for new text, which merging with the dictated words would
        // not suit. So the casual style normally merges, but with reply assistance on and an
        // intent found it goes to the safety test below.
        if (isMergeStyle(setting.style) && !replyIntent) {
            const auto merged =
                context->call(QStringLiteral("mergeCleanCandidate"), {text, candidate, options});
            if (!merged)
                return std::nullopt;
            // The merge must return an object whose "text" is a string; an empty string is still
            // accepted as the result.
            const QJsonValue mergedText = merged->member(QStringLiteral("text"));
            if (!mergedText.isString())
                return std::nullopt;
            return mergedText.toString();
        }
        const auto safe =
            context->call(QStringLiteral("cleanupIsSafeForMode"), {text, candidate, options});
        // The test sees the candidate as it arrived; trimming happens only after it has passed.
        if (!safe || !safe->truth)
            return std::nullopt;
        return Text::trimmed(candidate);
    } catch (const std::exception& e) {
        LogFile::info(lcCleanup(), "clean-up candidate not checked:", e);
        return std::nullopt;
    }
}

} // namespace CleanupScripts
