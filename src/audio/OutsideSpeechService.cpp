/*
 * Builds the HTTP requests for an audio upload and a chat completion, and turns the answers into
 * JSON objects, text or exceptions. A caller takes the key from the provider and the server from
 * baseURL(), and passes both to transcriptionRequest() or chatRequest(). The response then goes
 * through replyObject(), which throws for transport, status and body problems. For a chat,
 * content() or candidate() digs the text out of that object and reports a wrong shape as nothing
 * instead of throwing.
 */
#include "audio/OutsideSpeechService.h"

#include "platform/Defaults.h"
#include "platform/JsonCoding.h"
#include "platform/OperationCancelled.h"
#include "platform/Text.h"
#include "records/TranscriptionServiceError.h"
#include "service/ConnectionStore.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QUuid>

#include <algorithm>
#include <thread>

Q_LOGGING_CATEGORY(lcOutside, "outside-speech")

namespace OutsideSpeechService {

namespace {

constexpr std::chrono::seconds uploadTimeout{125};
constexpr std::chrono::seconds chatTimeout{30};

// One form part: delimiter, disposition header, a blank line, the value, and the CRLF that must
// stand before the next delimiter. Name and value go in unescaped, so neither may contain the
// boundary.
QByteArray textField(const QByteArray& boundary, const char* name, const QByteArray& value)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
}

QByteArray bearer(const QString& key)
{
    return "Bearer " + key.toUtf8();
}

QUrl endpoint(const QUrl& base, const QString& path)
{
    QUrl url = base;
    QString basePath = url.path();
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    url.setPath(basePath + path);
    return url;
}

} // namespace

KeyProvider keyFromKeyring(ConnectionStore& store)
{
    return [&store]() -> std::optional<QString> {
        // The store answers "unknown" at once while another keyring call runs, and up to three
        // parts ask for the key together: a busy answer is asked again a few times.
        CredentialLookup found = store.lookup(keyItem, false);
        // Counting starts at 1 because the lookup above was the first try: at most ten lookups
        // with nine pauses, so about 450 ms of sleep before giving up.
        for (int attempt = 1; attempt < 10 && found.kind == CredentialLookup::Kind::unknown;
             ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            found = store.lookup(keyItem, false);
        }
        // A missing key and a keyring that stayed busy look the same to the caller.
        if (found.kind != CredentialLookup::Kind::value)
            return std::nullopt;
        return found.text;
    };
}

bool isAcceptableBaseURL(const QUrl& url)
{
    // endpoint() replaces only the path, so user info, a query or a fragment in the base would
    // travel on into every request URL.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    return url.scheme() == QLatin1String("http") && HttpTransport::isLoopbackHost(url.host());
}

QUrl baseURL(const Defaults& settings)
{
    const std::optional<QString> stored = settings.string(baseURLSetting);
    // A blank setting counts as not set, and gives the public service rather than the empty URL.
    if (!stored || stored->trimmed().isEmpty())
        return defaultBaseURL;
    // Strict parsing makes a malformed address invalid instead of repairing it into one the user
    // did not write.
    const QUrl url(stored->trimmed(), QUrl::StrictMode);
    if (isAcceptableBaseURL(url))
        return url;
    // The log names the setting and leaves out its value, which may hold a user name and password.
    qCWarning(lcOutside) << "the setting" << baseURLSetting
                         << "must be an https address, or http to this computer; ignored";
    return QUrl();
}

QByteArray newBoundary()
{
    // The 7 letters and 36 UUID characters stay below the 70 that MIME allows for a boundary, and
    // letters, digits and hyphens need no quotes in the header.
    return "Kelvane" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();
}

QByteArray transcriptionBody(const QByteArray& boundary, const QByteArray& audio,
                             const QString& extension, DictationModel model,
                             DictationLanguage language)
{
    // Any extension other than exactly "wav" is announced as audio/mp4.
    const bool wav = extension == QLatin1String("wav");
    QByteArray body;
    // Room for the audio plus the text parts, so that appending a large recording does not copy
    // the body again.
    body.reserve(audio.size() + 1024);
    body += textField(boundary, "model", rawValue(model).toUtf8());
    body += textField(boundary, "response_format", "verbose_json");
    body += textField(boundary, "temperature", "0");
    if (language != DictationLanguage::automatic)
        body += textField(boundary, "language", rawValue(language).toUtf8());
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dictation." +
            extension.toUtf8() + "\"\r\nContent-Type: " + (wav ? "audio/wav" : "audio/mp4") +
            "\r\n\r\n";
    body += audio;
    // The first CRLF belongs to the delimiter, not to the audio; the two hyphens at the end mark
    // the last part.
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

HttpRequest transcriptionRequest(const QUrl& base, const QString& key, const QByteArray& audio,
                                 const QString& extension, DictationModel model,
                                 DictationLanguage language)
{
    // One boundary for both the header and the body: the server splits the body by what the header
    // announces.
    const QByteArray boundary = newBoundary();
    HttpRequest request;
    request.url = endpoint(base, transcriptionPath);
    request.idleTimeout = uploadTimeout;
    request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                       {"Authorization", bearer(key)}};
    request.body = transcriptionBody(boundary, audio, extension, model, language);
    return request;
}

qint64 completionBudget(const QString& text)
{
    const qint64 bytes = text.toUtf8().size();
    // Half the bytes, rounded up, plus a fixed 1024: 11 bytes give 6 + 1024 = 1030. The cap is
    // reached at 13,951 bytes, and from there the budget stays at 8000.
    return std::min<qint64>((bytes + 1) / 2, 6976) + 1024;
}

HttpRequest chatRequest(const QUrl& base, const QString& key, const QJsonObject& body)
{
    HttpRequest request;
    request.url = endpoint(base, chatPath);
    request.idleTimeout = chatTimeout;
    request.headers = {{"Authorization", bearer(key)}, {"Content-Type", "application/json"}};
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return request;
}

// `text` only sizes the token budget and is not added to the body, so `messages` must already
// contain it.
HttpRequest chatRequest(const QUrl& base, const QString& key, const QJsonArray& messages,
                        const QString& text)
{
    return chatRequest(base, key,
                       QJsonObject{{"model", chatModel},
                                   {"temperature", 0.05},
                                   {"reasoning_effort", "low"},
                                   {"max_completion_tokens", completionBudget(text)},
                                   {"response_format", QJsonObject{{"type", "json_object"}}},
                                   {"messages", messages}});
}

// The transfer outcome is settled first, because the status and body are used only for an answered
// request.
QJsonObject replyObject(const HttpResponse& response)
{
    switch (response.outcome) {
    case HttpResponse::Outcome::cancelled:
        throw OperationCancelled();
    case HttpResponse::Outcome::failed:
        // The transport's own error, not a sentence of ours: the user learns what went wrong.
        throw TransportError(response.failureKind);
    case HttpResponse::Outcome::unreadable:
        throw TranscriptionServiceError::bridgeUnavailable(unreachableMessage);
    case HttpResponse::Outcome::foreignServer:
        throw TranscriptionServiceError::bridgeUnavailable(foreignServerMessage);
    case HttpResponse::Outcome::answered:
        break;
    }
    switch (response.status) {
    case 200:
        break;
    case 401:
    case 403:
        throw TranscriptionServiceError::bridgeUnavailable(rejectedKeyMessage);
    case 429:
        throw TranscriptionServiceError::bridgeUnavailable(limitMessage);
    default:
        // Every other status ends here, including 5xx and any 2xx but 200; the log gets the number
        // and not the body.
        qCInfo(lcOutside) << "the outside service answered with status" << response.status;
        throw TranscriptionServiceError::bridgeUnavailable(unreachableMessage);
    }
    const QJsonValue value = Json::parse(response.body);
    if (!value.isObject())
        throw TranscriptionServiceError::invalidResponse();
    return value.toObject();
}

std::optional<QString> content(const QJsonObject& reply)
{
    if (reply.isEmpty())
        return std::nullopt;
    const QJsonValue listed = reply.value(QStringLiteral("choices"));
    // toArray() gives an empty array for a value of another type, which is why the check below
    // also asks isArray().
    const QJsonArray choices = listed.toArray();
    // An array of objects, every one of them: anything else is not a reply we understand.
    if (!listed.isArray() || choices.isEmpty() ||
        !std::all_of(choices.begin(), choices.end(),
                     [](const QJsonValue& v) { return v.isObject(); }))
        return std::nullopt;
    const QJsonObject first = choices.first().toObject();
    if (first.isEmpty())
        return std::nullopt;
    // toObject() gives an empty object when the value is missing or of another type, so one
    // isEmpty() check covers both.
    const QJsonObject message = first.value(QStringLiteral("message")).toObject();
    if (message.isEmpty())
        return std::nullopt;
    const QJsonValue content = message.value(QStringLiteral("content"));
    if (!content.isString())
        return std::nullopt;
    // An empty string is returned as a value; only a missing or non-string content gives nothing.
    return content.toString();
}

// The reply is JSON inside JSON: the message content is itself parsed as an object, in line with
// the json_object format that chatRequest() asks for. A content of {"text":"Hi"} gives Hi, while
// plain prose gives nothing.
std::optional<QString> candidate(const QJsonObject& reply)
{
    const std::optional<QString> written = content(reply);
    if (!written)
        return std::nullopt;
    const QJsonDocument inner = QJsonDocument::fromJson(written->toUtf8());
    if (!inner.isObject() || inner.object().isEmpty())
        return std::nullopt;
    const QJsonValue text = inner.object().value(QStringLiteral("text"));
    // The limit counts graphemes, not UTF-16 units, and a text of exactly the maximum still
    // passes.
    if (!text.isString() || Text::graphemeCount(text.toString()) > maxCandidateCharacters)
        return std::nullopt;
    return text.toString();
}

} // namespace OutsideSpeechService
