#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

// The error of the whole transcription path. Each case is one complete sentence for the user,
// shown as it is.
class TranscriptionServiceError : public QException
{
public:
    enum class Kind
    {
        bridgeUnavailable, // carries its own complete message
        invalidResponse,
        recordingTooLarge,
        unsupportedRecording,
    };

    static TranscriptionServiceError bridgeUnavailable(const QString& message)
    {
        return TranscriptionServiceError(Kind::bridgeUnavailable, message);
    }
    static TranscriptionServiceError invalidResponse()
    {
        return TranscriptionServiceError(Kind::invalidResponse);
    }
    static TranscriptionServiceError recordingTooLarge()
    {
        return TranscriptionServiceError(Kind::recordingTooLarge);
    }
    static TranscriptionServiceError unsupportedRecording()
    {
        return TranscriptionServiceError(Kind::unsupportedRecording);
    }

    Kind kind() const { return m_kind; }
    // The sentence for the user.
    QString errorDescription() const;

    void raise() const override { throw *this; }
    TranscriptionServiceError* clone() const override
    {
        return new TranscriptionServiceError(*this);
    }
    const char* what() const noexcept override { return m_what.constData(); }

    friend bool operator==(const TranscriptionServiceError& a, const TranscriptionServiceError& b)
    {
        return a.m_kind == b.m_kind && a.m_message == b.m_message;
    }

private:
    explicit TranscriptionServiceError(Kind kind, const QString& message = {});

    Kind m_kind;
    QString m_message; // bridgeUnavailable only
    QByteArray m_what;
};
