#pragma once

#include <QDateTime>
#include <compare>
#include <functional>

// A point in time as seconds (with fraction) since 2001-01-01 00:00:00 UTC: the form in which
// stored records keep their dates. The double is kept as it is, never rounded through
// milliseconds, so a value read from a file is written back unchanged.
struct Timestamp
{
    double seconds = 0;

    static constexpr double unixOffset = 978307200.0; // 2001-01-01 in Unix seconds

    static Timestamp now();
    static Timestamp fromUnixSeconds(double unixSeconds) { return {unixSeconds - unixOffset}; }
    static Timestamp fromUnixMilliseconds(qint64 ms)
    {
        return fromUnixSeconds(double(ms) / 1000.0);
    }
    static Timestamp fromDateTime(const QDateTime& dateTime);

    double unixSeconds() const { return seconds + unixOffset; }
    qint64 unixMilliseconds() const;
    QDateTime toDateTime() const;

    Timestamp addSeconds(double delta) const { return {seconds + delta}; }
    double secondsSince(Timestamp other) const { return seconds - other.seconds; }

    friend bool operator==(Timestamp, Timestamp) = default;
    friend auto operator<=>(Timestamp, Timestamp) = default;
};

// Injected wherever time matters, so tests can set it.
using Clock = std::function<Timestamp()>;
