#pragma once

// The account saving members the account model drives: a sync when an account whose switch is
// on is shown, and a stop at sign-out. Workspace sync fills it.
class AccountWorkspace
{
public:
    virtual ~AccountWorkspace() = default;

    // Starts one sync now when the conditions for it hold, and keeps the 60-second loop going.
    virtual void syncWorkspace() = 0;
    // Cancels the running sync and its loop.
    virtual void stopWorkspace() = 0;
};
