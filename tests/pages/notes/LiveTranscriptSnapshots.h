#pragma once

// A live note's transcript stream as the live view feeds it, one transcribed section more at a
// time: shared by the stream's widget test and the Release benchmark.

#include "pages/notes/LiveTranscriptStream.h"
#include "support/Wait.h"
#include "ui/PageFrame.h"

#include <QElapsedTimer>
#include <QWindow>

#include <vector>

namespace LiveTranscriptSnapshots {

// Passages as the live view hands them over: the newest normal, the others dimmed.
inline std::vector<TurnView::Content> passages(int count, int firstStart = 0)
{
    std::vector<TurnView::Content> result;
    for (int i = 0; i < count; ++i) {
        const QString speaker = i % 2 ? QStringLiteral("them") : QStringLiteral("you");
        result.push_back(
            {NoteTurn{speaker, (firstStart + i) * 7000LL, (firstStart + i + 1) * 7000LL,
                      QStringLiteral("Passage %1 about the schedule and who takes "
                                     "which part of the release.")
                          .arg(firstStart + i + 1)},
             i % 2 ? QStringLiteral("Computer audio") : QStringLiteral("You"),
             i == count - 1 ? TurnView::Emphasis::normal : TurnView::Emphasis::dimmed, true});
    }
    return result;
}

// The stream shown at 640 by 420.
struct Stream
{
    LiveTranscriptStream stream;
    explicit Stream(bool staticRendering)
        : stream(staticRendering)
    {
        paintOnCanvas(&stream);
        stream.resize(640, 420);
        stream.show();
    }
    // Until it paints: a snapshot before that is applied, never painted.
    bool waitUntilExposed()
    {
        return waitUntil(
            [&] { return stream.windowHandle() && stream.windowHandle()->isExposed(); });
    }
};

// A snapshot of `count` passages applied and painted: the time it took, in milliseconds.
inline double applySnapshot(LiveTranscriptStream& stream, int count)
{
    std::vector<TurnView::Content> next = passages(count);
    QElapsedTimer timer;
    timer.start();
    stream.setTurns(std::move(next));
    stream.repaint();
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace LiveTranscriptSnapshots
