#pragma once

#include <QException>

// Thrown when the caller's stop token ended an operation; never a failure to show. Derives from
// QException so that it crosses a QFuture unchanged.
class OperationCancelled : public QException
{
public:
    void raise() const override { throw *this; }
    OperationCancelled* clone() const override { return new OperationCancelled(*this); }
    const char* what() const noexcept override { return "operation cancelled"; }
};
