#pragma once

#include "service/HostedNotesService.h"

// Stands in for the web service where notes run without it (previews): every call fails at
// once as unavailable.
class UnreachableNotesService : public HostedNotesService
{
public:
    QCoro::Task<HostedNoteTranscript> transcribeNote(QByteArray wav, QString language,
                                                     std::stop_token stop = {}) override;
    QCoro::Task<HostedSummary> summarize(std::vector<HostedSummaryPart> parts,
                                         std::stop_token stop = {}) override;
    QCoro::Task<HostedAnswer> ask(QString question, std::vector<HostedSummaryPart> parts,
                                  std::stop_token stop = {}) override;
};
