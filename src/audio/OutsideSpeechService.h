#pragma once

#include "platform/HttpTransport.h"
#include "records/DictationLanguage.h"
#include "records/DictationModel.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class ConnectionStore;
class Defaults;

// The wire side of the outside speech service (an OpenAI-compatible interface reached with the
// user's own key): the multipart transcription upload, the chat completion, and what their
// replies mean. Nothing here keeps state; the transcription service sends what these build.
namespace OutsideSpeechService {

// The user's key, asked afresh for every call; none when no key is stored or the keyring did
// not answer. Called off the main thread.
using KeyProvider = std::function<std::optional<QString>()>;

inline const QString keyItem = QStringLiteral("groq");
// The settings key a user may set by hand to reach another server speaking the same interface.
inline const QString baseURLSetting = QStringLiteral("outsideSpeechServiceURL");
inline const QUrl defaultBaseURL = QUrl(QStringLiteral("https://api.groq.com"));
inline const QString transcriptionPath = QStringLiteral("/openai/v1/audio/transcriptions");
inline const QString chatPath = QStringLiteral("/openai/v1/chat/completions");
inline const QString chatModel = QStringLiteral("openai/gpt-oss-20b");
constexpr qint64 maxUploadBytes = 3'000'000;
constexpr qsizetype maxCandidateCharacters = 60'000;

inline const QString connectMessage =
    QStringLiteral("Connect your Groq account in Settings, then retry.");
inline const QString unreachableMessage =
    QStringLiteral("Groq could not be reached. Check your connection and retry.");
inline const QString rejectedKeyMessage =
    QStringLiteral("Groq rejected the key. Reconnect your account in Settings.");
inline const QString foreignServerMessage =
    QStringLiteral("Another user of this computer runs the speech server at that address, so "
                   "your key and recording were not sent. Check the address.");
inline const QString limitMessage =
    QStringLiteral("Your Groq limit was reached. Wait and retry, or switch to Qwen.");

// The key stored in the keyring under "groq", looked up without ever showing a prompt; a busy
// keyring is asked again for a moment. Blocking. `store` must outlive the provider.
KeyProvider keyFromKeyring(ConnectionStore& store);

// https with a host, or http to a loopback address: nothing else ever gets the key.
bool isAcceptableBaseURL(const QUrl& url);
// The stored base URL, or the public service when none is stored. A stored value that is not
// acceptable gives an empty URL, so every call fails rather than sending the key elsewhere.
QUrl baseURL(const Defaults& settings);

// "Kelvane" and a new upper-case UUID: 43 characters.
QByteArray newBoundary();
// The multipart body of one upload: model, response_format, temperature, language (left out
// for "auto"), then the file as "dictation.<extension>".
QByteArray transcriptionBody(const QByteArray& boundary, const QByteArray& audio,
                             const QString& extension, DictationModel model,
                             DictationLanguage language);
HttpRequest transcriptionRequest(const QUrl& base, const QString& key, const QByteArray& audio,
                                 const QString& extension, DictationModel model,
                                 DictationLanguage language);

// min((bytes + 1) / 2, 6976) + 1024 for the UTF-8 bytes of the text being cleaned.
qint64 completionBudget(const QString& text);
HttpRequest chatRequest(const QUrl& base, const QString& key, const QJsonArray& messages,
                        const QString& text);
// A chat completion request with the body as given.
HttpRequest chatRequest(const QUrl& base, const QString& key, const QJsonObject& body);

// The top-level object of a 200 reply. Throws the transfer's TransportError when no answer
// came, OperationCancelled, TranscriptionServiceError::bridgeUnavailable with the status's
// sentence (or for an answer that is not HTTP), Json::DecodeError for a body that is not JSON,
// or invalidResponse for JSON that is no object.
QJsonObject replyObject(const HttpResponse& response);
// The message content of a chat reply as the model wrote it, or nothing when any step of its
// shape is missing.
std::optional<QString> content(const QJsonObject& reply);
// The rewritten text of a chat reply, or nothing when any step of its shape is missing.
std::optional<QString> candidate(const QJsonObject& reply);

} // namespace OutsideSpeechService
