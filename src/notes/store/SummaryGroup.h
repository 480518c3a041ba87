#pragma once

#include <QString>

#include <vector>

// One point of a note's summary, placed at the moment of the recording where it is discussed.
// Identified by `id`: the group's title, "-" and the entry's position in its summary list.
struct SummaryMoment
{
    QString id;
    QString text;
    qint64 atMs = 0;
    QString quote;

    friend bool operator==(const SummaryMoment&, const SummaryMoment&) = default;
};

// The points of one summary list ("Action items", "Decisions", ...). Identified by `title`.
struct SummaryGroup
{
    QString title;
    bool isActions = false;
    std::vector<SummaryMoment> points;

    friend bool operator==(const SummaryGroup&, const SummaryGroup&) = default;
};
