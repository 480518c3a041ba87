#pragma once

#include <QString>
#include <QUuid>

#include <optional>

// What the note page's views read of the shared player, taken whenever it publishes, so the
// views draw from one consistent set of values.
struct PlayerSnapshot
{
    std::optional<QUuid> noteID;
    bool hasAudio = false;
    bool isPlaying = false;
    qint64 positionMs = 0;
    qint64 durationMs = 0;
    QString speedLabel = QStringLiteral("1×");

    friend bool operator==(const PlayerSnapshot&, const PlayerSnapshot&) = default;
};
