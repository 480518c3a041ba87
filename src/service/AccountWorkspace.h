#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <stop_token>

// Account saving as the account model drives it: one sync pass for the signed-in account with
// its session token. Workspace sync fills it; main.cpp hands it over.
class AccountWorkspace
{
public:
    virtual ~AccountWorkspace() = default;

    // One pass; returns at once when one already runs. Throws the failure to show, or
    // OperationCancelled once `stop` is requested.
    virtual QCoro::Task<void> sync(QString uid, QString token, std::stop_token stop) = 0;
    // A sentence about the last pass that ended normally, shown after the saved status; empty
    // when there is nothing to add.
    virtual QString notice() const { return {}; }
};
