#pragma once

#include <QString>

// A word of a note's transcript in note time, with the index of the section it came from.
struct TimedWord
{
    QString text;
    qint64 startMs = 0;
    qint64 endMs = 0;
    qint64 section = 0;

    friend bool operator==(const TimedWord&, const TimedWord&) = default;
};
