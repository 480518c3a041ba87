/*
 * Answers each notes request with the same exception, ignoring its input.
 */
#include "service/UnreachableNotesService.h"

#include "service/HostedError.h"

QCoro::Task<HostedNoteTranscript> UnreachableNotesService::transcribeNote(QByteArray, QString,
                                                                          std::stop_token)
{
    throw HostedError::unavailable();
    // Control never gets here; the statement keeps the function a coroutine, so the error arrives
    // through the awaited task. Without it the throw would hit the caller before any task existed.
    co_return {};
}

QCoro::Task<HostedSummary> UnreachableNotesService::summarize(std::vector<HostedSummaryPart>,
                                                              std::stop_token)
{
    throw HostedError::unavailable();
    co_return {};
}

QCoro::Task<HostedAnswer> UnreachableNotesService::ask(QString, std::vector<HostedSummaryPart>,
                                                       std::stop_token)
{
    throw HostedError::unavailable();
    co_return {};
}
