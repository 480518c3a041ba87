#pragma once

#include <QString>

// Joins the transcripts of two overlapping upload parts: the words at the start of the later
// part that repeat the end of the text before it (the parts share two seconds of audio) are
// dropped once.
namespace TranscriptJoiner {

// `left` followed by `right`, both trimmed, with the longest run of 2 to 30 words that ends
// `left` and starts `right` (compared lower-cased, without surrounding punctuation) taken
// from `right`. A single repeated word is no overlap. Pure; cannot fail.
QString append(const QString& left, const QString& right);

} // namespace TranscriptJoiner
