/*
 * Gives each kind its sentence for the user and stores it as UTF-8, so that what() can return a
 * pointer that stays valid.
 */
#include "audio/AudioRecorderError.h"

AudioRecorderError::AudioRecorderError(Kind kind)
    : m_kind(kind)
    , m_what(errorDescription().toUtf8())
{}

QString AudioRecorderError::errorDescription() const
{
    switch (m_kind) {
    case Kind::permissionDenied:
        return QStringLiteral("Microphone access is required to dictate.");
    case Kind::unavailable:
        return QStringLiteral("The microphone could not start. Try again.");
    }
    return {};
}
