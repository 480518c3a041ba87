#pragma once

#include "records/HostedRemaining.h"
#include "service/HostedSummary.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>
#include <stop_token>
#include <vector>

// The transcription of one note section.
struct HostedNoteTranscript
{
    QString transcript;
    std::vector<HostedNoteWord> words;
    std::optional<qint64> billedSeconds;
    std::optional<HostedRemaining> remaining;
};

// The three web-service calls of meeting notes. Failures are HostedError; a requested stop ends
// a call with OperationCancelled.
class HostedNotesService
{
public:
    virtual ~HostedNotesService() = default;

    virtual QCoro::Task<HostedNoteTranscript> transcribeNote(QByteArray wav, QString language,
                                                             std::stop_token stop = {}) = 0;
    virtual QCoro::Task<HostedSummary> summarize(std::vector<HostedSummaryPart> parts,
                                                 std::stop_token stop = {}) = 0;
    virtual QCoro::Task<HostedAnswer> ask(QString question, std::vector<HostedSummaryPart> parts,
                                          std::stop_token stop = {}) = 0;
};
