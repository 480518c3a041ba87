/*
 * Turns a capture failure kind into the sentence the user reads, and keeps its UTF-8 bytes for
 * what().
 */
#include "audio/NoteCaptureError.h"

// m_kind is declared before m_what, so it is set when errorDescription() switches on it.
NoteCaptureError::NoteCaptureError(Kind kind)
    : m_kind(kind)
    , m_what(errorDescription().toUtf8())
{}

QString NoteCaptureError::errorDescription() const
{
    switch (m_kind) {
    case Kind::microphoneUnavailable:
        return QStringLiteral("The microphone could not start. Check the input in the system "
                              "settings, then try again.");
    case Kind::systemAudioUnavailable:
        return QStringLiteral("This computer\u2019s audio could not be captured.");
    case Kind::diskFull:
        return QStringLiteral(
            "There is less than 1 GB free on this computer. Free up some space, then record.");
    }
    return {};
}
