#pragma once

#include "service/HostedSummary.h"

#include <QJsonArray>
#include <QString>

#include <optional>
#include <vector>

// Summaries and answers about a note through a chat model. The model sees the transcript parts
// as data in the user message; what it writes back is untrusted: it is read strictly, every
// quote must be found in the part it names, times come from the parts, and sizes and counts
// are bounded. Pure functions.
namespace NotesChat {

// The model's message content is refused beyond this many characters.
inline constexpr qsizetype maxContentCharacters = 60'000;
// The whole chat answer (its JSON envelope included) is abandoned beyond this many bytes.
inline constexpr qint64 maxAnswerBytes = 256 * 1024;
inline constexpr qint64 completionTokens = 8192;

struct Limits
{
    qsizetype quoteCharacters = 400;
    qsizetype textCharacters = 600; // a point, an action, an answer sentence
    qsizetype topicTitleCharacters = 120;
    qsizetype topicTextCharacters = 1200;
    qsizetype overviewCharacters = 2000;
    qsizetype evidencePerItem = 5;
    qsizetype keyPoints = 10;
    qsizetype decisions = 8;
    qsizetype actions = 10;
    qsizetype openQuestions = 8;
    qsizetype topics = 8;
    qsizetype sentences = 8;
    qsizetype titleMinimum = 3;
    qsizetype titleMaximum = 70;
};
inline constexpr Limits limits{};

// The model's content is not a JSON object of the asked form.
struct Unreadable
{
    QString why;
};

QJsonArray summaryMessages(const std::vector<HostedSummaryPart>& parts);
QJsonArray answerMessages(const QString& question, const std::vector<HostedSummaryPart>& parts);

// Throw Unreadable.
HostedSummary readSummary(const QString& content, const std::vector<HostedSummaryPart>& parts);
HostedAnswer readAnswer(const QString& content, const std::vector<HostedSummaryPart>& parts);

// `quote` as `text` says it: the quote's words, at least three of them, are whole words of the
// text in a row, compared without regard to case; the first and last may leave out punctuation
// around them. The text's own words come back, joined by single spaces, without what the quote
// left out at its ends; nothing when not said.
std::optional<QString> quoteAsSaid(const QString& quote, const QString& text);

} // namespace NotesChat
