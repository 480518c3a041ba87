#pragma once

#include <QException>

// The error of work that stopped because its caller cancelled it (its std::stop_token was
// triggered). It crosses QFutures like any other failure; callers that asked for the stop
// expect it and show nothing.
class OperationCancelled : public QException
{
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
    void raise() const override { throw *this; }
    OperationCancelled* clone() const override { return new OperationCancelled(*this); }
};
