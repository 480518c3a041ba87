#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

// A transfer that ended without an HTTP answer (no connection, a name that does not resolve, a
// time-out, a dropped connection, a failed TLS handshake), in the words the user is shown.
// Callers that pass on the transport's own error throw this unchanged.
class TransportError : public QException
{
public:
    enum class Kind
    {
        cannotFindHost,
        cannotConnectToHost,
        timedOut,
        secureConnectionFailed,
        connectionLost,
        other,
    };

    explicit TransportError(Kind kind);

    Kind kind() const { return m_kind; }
    QString errorDescription() const;

    void raise() const override { throw *this; }
    TransportError* clone() const override { return new TransportError(*this); }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    Kind m_kind;
    QByteArray m_what;
};
