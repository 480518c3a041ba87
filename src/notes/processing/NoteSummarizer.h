#pragma once

#include "notes/store/NoteTurn.h"
#include "service/HostedSummary.h"

#include <QString>

#include <optional>
#include <vector>

// Shapes a transcript for the summary requests: numbered parts of bounded size, request batches,
// the cache key of a list of parts, excerpts cited by batch summaries, and a usable title.
namespace NoteSummarizer {

inline constexpr qsizetype longestPart = 2800;
inline constexpr qint64 latestStartMs = 14'400'000;
inline constexpr qsizetype mostPartsPerBatch = 500;
inline constexpr qint64 mostBatchBytes = 90'000;
inline constexpr qsizetype longestExcerpt = 6000;

std::vector<HostedSummaryPart> parts(const std::vector<NoteTurn>& turns);
// Characters of the parts' texts.
qint64 size(const std::vector<HostedSummaryPart>& parts);
// Bytes of the part as compact JSON ("/" escaped as "\/").
qint64 encodedSize(const HostedSummaryPart& part);
std::vector<std::vector<HostedSummaryPart>> batches(const std::vector<HostedSummaryPart>& parts);
// "brief-v3-" and the SHA-256 of the parts' ids, times and texts, in order.
QString cacheKey(const std::vector<HostedSummaryPart>& parts);
std::vector<HostedSummaryPart> excerpts(const std::vector<HostedSummary>& summaries,
                                        const std::vector<HostedSummaryPart>& source);
std::optional<QString> usableTitle(const std::optional<QString>& title);

} // namespace NoteSummarizer
