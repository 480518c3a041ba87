/*
 * Packs one dictation, with its request, result and recording, into a single record and hands it
 * to the review archive. Texts and settings travel as one JSON object, and the audio as a file
 * name, a path and, where it could be opened, a file already open.
 */
#include "app/AppModel.h"

#include "platform/PrivateFiles.h"
#include "sync/ReviewArchive.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

void AppModel::captureDictationReview(const QUuid& entryID, const QString& state,
                                      const TranscriptionService::Request& request,
                                      const std::optional<TranscriptionResult>& result,
                                      const QString& finalText, const QString& error,
                                      const QString& recording)
{
    ReviewArchive* archive = m_env.reviewArchive;
    // Tested before anything is built or opened, so a model that isn't live or an archive that is
    // absent or switched off costs nothing and copies no text.
    if (!m_live || !archive || !archive->canReview() || !archive->isEnabled()) {
        return;
    }
    // Exact and prompt send no context with the dictation, so none goes into the copy either.
    const bool bare =
        request.style == DictationStyle::exact || request.style == DictationStyle::prompt;
    QJsonArray dictionary;
    for (const PersonalDictionaryEntry& entry : request.dictionary) {
        dictionary.append(
            QJsonObject{{"spelling", entry.spelling},
                        {"spokenForms", QJsonArray::fromStringList(entry.spokenForms)}});
    }
    // The keys are the same for each record. A dictation that failed without a result has empty
    // strings for its transcripts and model, and false for both fallback flags.
    const QJsonObject data{
        {"rawTranscript", result ? result->rawTranscript : QString()},
        {"triggerTranscript", result ? result->triggerTranscript : QString()},
        {"formattedTranscript", result ? result->transcript : QString()},
        {"finalText", finalText},
        {"style", apiValue(request.style)},
        {"destination", request.appBundleID},
        {"language", rawValue(request.language)},
        {"replyAssist", request.replyAssist},
        {"model", result ? rawValue(result->model) : QString()},
        {"modelFallback", result && result->fallbackUsed},
        {"formattingFallback", result && result->formattingFallback},
        {"error", error},
        {"contextBefore", bare ? QString() : request.contextBefore},
        {"contextAfter", bare ? QString() : request.contextAfter},
        {"conversationContext", bare ? QString() : request.conversationContext},
        {"dictionary", dictionary},
    };

    ReviewRecord record;
    record.feature = QStringLiteral("dictation");
    // Records of the same entry share this group, written as the lower-case id without braces.
    record.group = entryID.toString(QUuid::WithoutBraces).toLower();
    record.createdMs = now().unixMilliseconds();
    record.title = QStringLiteral("Dictation");
    record.state = state;
    // Sorted keys: QJsonObject keeps them in order.
    record.data = QJsonDocument(data).toJson(QJsonDocument::Compact);
    // An empty path means there is no audio to keep, and the record goes out with its data alone.
    if (!recording.isEmpty()) {
        // Opened here, read on the archive's thread: the recording may be deleted meanwhile.
        std::shared_ptr<ReviewAudioFile> opened;
        try {
            opened = ReviewAudioFile::open(recording);
        } catch (const FileError&) {
            // The archive's thread tries it again and reports the refusal.
        }
        // The name keeps only the extension of the recording: a path ending in take.wav gives
        // dictation.wav. If opening failed, the pointer is null and the path alone goes along.
        record.audio.push_back(
            {QStringLiteral("dictation.") + QFileInfo(recording).suffix(), recording, opened});
    }
    archive->capture(std::move(record));
}
