#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <vector>

// Records of the notes calls. They are also stored by the notes (a note keeps its summary and a
// cache of summaries; a section keeps its words), so their JSON is both the wire and the stored
// form. Every record but HostedSummary is read strictly: each key required with its type.

// One numbered part of a note's transcript, as sent to summarize and ask.
struct HostedSummaryPart
{
    qint64 id = 0;
    QString text;
    qint64 startMs = 0;

    QJsonObject toJson() const;
    static HostedSummaryPart fromJson(const QJsonValue& value);
    friend bool operator==(const HostedSummaryPart&, const HostedSummaryPart&) = default;
};

struct HostedSummaryEvidence
{
    QString quote;
    qint64 partId = 0;
    qint64 startMs = 0;

    QJsonObject toJson() const;
    static HostedSummaryEvidence fromJson(const QJsonValue& value);
    friend bool operator==(const HostedSummaryEvidence&, const HostedSummaryEvidence&) = default;
};

// One key point, decision, action or open question.
struct HostedSummaryEntry
{
    QString text;
    QString quote;
    qint64 partId = 0;
    qint64 startMs = 0;

    QJsonObject toJson() const;
    static HostedSummaryEntry fromJson(const QJsonValue& value);
    friend bool operator==(const HostedSummaryEntry&, const HostedSummaryEntry&) = default;
};

struct HostedSummaryTopic
{
    QString title;
    QString text;
    std::vector<HostedSummaryEvidence> evidence;

    QJsonObject toJson() const;
    static HostedSummaryTopic fromJson(const QJsonValue& value);
    friend bool operator==(const HostedSummaryTopic&, const HostedSummaryTopic&) = default;
};

struct HostedSummaryOverview
{
    QString text;
    std::vector<HostedSummaryEvidence> evidence;

    QJsonObject toJson() const;
    static HostedSummaryOverview fromJson(const QJsonValue& value);
    friend bool operator==(const HostedSummaryOverview&, const HostedSummaryOverview&) = default;
};

// Read leniently: each list on its own (one bad entry empties its list, not the summary);
// a title that is not text and an overview that does not read are absent. Only a top level that
// is not an object fails.
struct HostedSummary
{
    std::vector<HostedSummaryEntry> keyPoints;
    std::vector<HostedSummaryEntry> decisions;
    std::vector<HostedSummaryEntry> actions;
    std::optional<QString> title;
    std::optional<HostedSummaryOverview> overview;
    std::vector<HostedSummaryEntry> openQuestions;
    std::vector<HostedSummaryTopic> topics;

    static HostedSummary empty() { return {}; }

    // The five lists always; title and overview only when present.
    QJsonObject toJson() const;
    static HostedSummary fromJson(const QJsonValue& value);
    friend bool operator==(const HostedSummary&, const HostedSummary&) = default;
};

struct HostedAnswerSentence
{
    QString text;
    std::vector<HostedSummaryEvidence> evidence;

    QJsonObject toJson() const;
    static HostedAnswerSentence fromJson(const QJsonValue& value);
    friend bool operator==(const HostedAnswerSentence&, const HostedAnswerSentence&) = default;
};

struct HostedAnswer
{
    bool found = false;
    std::vector<HostedAnswerSentence> sentences;

    QJsonObject toJson() const;
    static HostedAnswer fromJson(const QJsonValue& value);
    friend bool operator==(const HostedAnswer&, const HostedAnswer&) = default;
};

// One timed word of a transcribed note section.
struct HostedNoteWord
{
    QString text;
    qint64 startMs = 0;
    qint64 endMs = 0;

    QJsonObject toJson() const;
    static HostedNoteWord fromJson(const QJsonValue& value);
    friend bool operator==(const HostedNoteWord&, const HostedNoteWord&) = default;
};
