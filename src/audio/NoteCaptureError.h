/*
 * Carries one failure kind and its ready-made text through C++ throws and Qt's own exception
 * transport; equality and hash look at the kind alone.
 */
#pragma once

#include <QException>
#include <QString>

// A capture source that cannot deliver audio, in one sentence for the user.
class NoteCaptureError : public QException
{
public:
    enum class Kind
    {
        microphoneUnavailable,
        systemAudioUnavailable,
        diskFull
    };

    explicit NoteCaptureError(Kind kind);

    Kind kind() const { return m_kind; }
    QString errorDescription() const;
    const char* what() const noexcept override { return m_what.constData(); }

    // QException needs raise() and clone() overridden together, so that Qt can store a copy and
    // rethrow it in another thread with its real type.
    void raise() const override { throw *this; }
    NoteCaptureError* clone() const override { return new NoteCaptureError(*this); }

    friend bool operator==(const NoteCaptureError& a, const NoteCaptureError& b)
    {
        return a.m_kind == b.m_kind;
    }

private:
    Kind m_kind;
    QByteArray m_what;
};

inline size_t qHash(const NoteCaptureError& error, size_t seed = 0)
{
    return ::qHash(int(error.kind()), seed);
}
