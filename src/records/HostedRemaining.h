#pragma once

#include <QJsonObject>
#include <QJsonValue>

#include <optional>

// The allowance left this month as the product's web service reports it; stored inside
// transcription results, so it lives with the records.
struct HostedRemaining
{
    std::optional<qint64> dictationSeconds = std::nullopt;
    std::optional<qint64> notesSeconds = std::nullopt;

    QJsonObject toJson() const;
    // Each key is optional (missing or null gives absent); a present value must be a whole number.
    static HostedRemaining fromJson(const QJsonValue& value);

    friend bool operator==(const HostedRemaining&, const HostedRemaining&) = default;
};
