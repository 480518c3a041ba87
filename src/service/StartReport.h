#pragma once

#include "platform/PlaceRefusal.h"

#include <QByteArray>
#include <QString>

#include <optional>

// What a start of the service that failed reports to whoever started it: one JSON object on one
// line, its "reason" and, when places others could change were refused, the "places"
// (PrivateFiles::PlacesRefusal::toJson). The service's background start reads it from the service
// and prints it; the program reads what that prints. Both read at most `maxBytes` of it.
struct StartReport
{
    // Room for a refusal that names every place a start uses, each up to the longest path.
    static constexpr qsizetype maxBytes = 256 * 1024;

    // The report in `bytes` (read up to one byte more than `maxBytes`, the line end left out).
    // One that was cut, is no such object or says nothing is never taken for its data: its
    // reason then says so.
    static StartReport read(const QByteArray& bytes);

    // The report as one line of JSON: as it was read when it was whole, else the reason alone.
    QByteArray json;
    // Why the service did not start: the service's own words, or why they cannot be shown.
    QString reason;
    // The refused places, as data.
    std::optional<PrivateFiles::PlacesRefusal> refusal;
};
