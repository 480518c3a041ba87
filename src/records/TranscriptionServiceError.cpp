/*
 * Builds the error and picks its sentence for the user.
 */
#include "records/TranscriptionServiceError.h"

// m_what is computed from errorDescription(), which reads m_kind and m_message, so both must stay
// declared before it. A message given with another kind is dropped.
TranscriptionServiceError::TranscriptionServiceError(Kind kind, const QString& message)
    : m_kind(kind)
    , m_message(kind == Kind::bridgeUnavailable ? message : QString())
    , m_what(errorDescription().toUtf8())
{}

QString TranscriptionServiceError::errorDescription() const
{
    switch (m_kind) {
    case Kind::bridgeUnavailable:
        return m_message;
    case Kind::invalidResponse:
        return QStringLiteral("The model returned an unreadable response. Retry.");
    case Kind::recordingTooLarge:
        return QStringLiteral("That recording is too long. Try a shorter dictation.");
    case Kind::unsupportedRecording:
        return QStringLiteral("That recording could not be read. Record it again.");
    }
    return {};
}
