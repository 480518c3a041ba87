#pragma once

#include "service/HostedError.h"

#include <QByteArray>
#include <QException>
#include <QString>

// A web-service failure paired with where it is shown, so that it can travel as an ordinary
// error through code that knows nothing of the web service. Its description is the user-facing
// sentence; callers that update the account read `error` back out.
class HostedFailure : public QException
{
public:
    HostedFailure(HostedError error, HostedContext context);

    HostedError error;
    HostedContext context;

    QString errorDescription() const { return error.message(context); }

    void raise() const override { throw *this; }
    HostedFailure* clone() const override { return new HostedFailure(*this); }
    const char* what() const noexcept override { return m_what.constData(); }

    friend bool operator==(const HostedFailure& a, const HostedFailure& b)
    {
        return a.error == b.error && a.context == b.context;
    }

private:
    QByteArray m_what;
};
