/*
 * Pairs an error with its context and fixes the what() text at construction.
 */
#include "service/HostedFailure.h"

// The parameter has been moved from by the time m_what is built, hence this->error.
HostedFailure::HostedFailure(HostedError error, HostedContext context)
    : error(std::move(error))
    , context(context)
    , m_what(this->error.message(context).toUtf8())
{}
