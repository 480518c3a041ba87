/*
 * An exception that Qt can carry between threads: clone() copies it and raise() throws it again
 * with its own type.
 */
#pragma once

#include <QException>
#include <QString>

// Why a dictation recording could not start, in one sentence for the user.
class AudioRecorderError : public QException
{
public:
    enum class Kind
    {
        permissionDenied,
        unavailable
    };

    explicit AudioRecorderError(Kind kind);

    Kind kind() const { return m_kind; }
    QString errorDescription() const;
    const char* what() const noexcept override { return m_what.constData(); }

    void raise() const override { throw *this; }
    AudioRecorderError* clone() const override { return new AudioRecorderError(*this); }

    friend bool operator==(const AudioRecorderError& a, const AudioRecorderError& b)
    {
        return a.m_kind == b.m_kind;
    }

private:
    // Must stay declared before m_what, whose initial value is computed from errorDescription(),
    // which reads this field.
    Kind m_kind;
    QByteArray m_what;
};
