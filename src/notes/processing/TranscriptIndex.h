#pragma once

#include "notes/store/NoteTurn.h"

#include <QString>

#include <optional>
#include <vector>

// Finds the moment of the recording at which a quoted piece of the transcript was said, over the
// flat text of the turns. Positions count user-perceived characters.
struct TranscriptIndex
{
    explicit TranscriptIndex(std::vector<NoteTurn> turns);

    std::vector<NoteTurn> turns;
    // Each turn's words joined by single spaces, one space between turns.
    QString text;
    std::vector<qint64> starts;
    std::vector<qint64> lengths;

    // The note time of the quote's occurrence (without regard to case) nearest to `nearMs`,
    // among the first 40; none for a quote under 3 characters or one that does not occur.
    std::optional<qint64> timestamp(const QString& quote, qint64 nearMs) const;
    // Where a cited quote is heard: its occurrence nearest the cited time, else the cited time,
    // kept inside a recording of `durationMs` (no upper bound while that is 0).
    qint64 placed(const QString& quote, qint64 citedMs, qint64 durationMs) const;

private:
    qint64 time(qint64 position) const;

    // `text` case-folded character by character, and for each of its UTF-16 units the
    // character of `text` it came from; `foldedStarts[c]` is where character c begins.
    QString m_folded;
    std::vector<qint64> m_characterAt;
    std::vector<qsizetype> m_foldedStarts;
};
