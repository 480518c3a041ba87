#pragma once

// Drags a long transcript's scroll bar to its end, as a person drags the thumb, and times it:
// shared by the widget test and the Release benchmark.

#include "pages/notes/PassageList.h"
#include "support/EventLoopStalls.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

namespace TranscriptDrag {

struct Figures
{
    bool lastShown = false;       // the last passage in view, the bar at its end
    qint64 shownMs = 0;           // from the drag's start until then
    qint64 longestTurnMs = 0;     // the longest the event loop stood still meanwhile
    qint64 longestOwnTurnMs = 0;  // of that, the thread's own: not its waits for a processor
    qsizetype mostRowsAtOnce = 0; // the most rows built between two turns of the event loop
};

inline Figures dragToTheEnd(QScrollArea& scroll, PassageList& list, qsizetype passages)
{
    QScrollBar* bar = scroll.verticalScrollBar();
    QElapsedTimer clock;
    clock.start();
    EventLoopStalls stalls;
    Figures figures;
    // Looks at the rows built at every turn of the event loop.
    qsizetype shown = list.shownCount();
    QTimer turns;
    turns.setInterval(0);
    QObject::connect(&turns, &QTimer::timeout, [&] {
        figures.mostRowsAtOnce = std::max(figures.mostRowsAtOnce, list.shownCount() - shown);
        shown = list.shownCount();
    });
    turns.start();
    // The thumb dragged down in four long moves, the window turning between them: each a jump
    // of hundreds of rows.
    bar->setSliderDown(true);
    for (int step = 1; step <= 4; ++step) {
        bar->setSliderPosition(bar->maximum() * step / 4);
        QCoreApplication::processEvents();
    }
    bar->setSliderDown(false);
    const auto lastInView = [&] {
        QWidget* last = list.rowAt(passages - 1);
        if (!last)
            return false;
        const QRect inViewport(last->mapTo(scroll.viewport(), QPoint(0, 0)), last->size());
        return scroll.viewport()->rect().intersects(inViewport) && bar->value() == bar->maximum();
    };
    figures.lastShown = waitUntil(lastInView, 30'000);
    figures.shownMs = clock.elapsed();
    figures.longestTurnMs = stalls.longestMs();
    figures.longestOwnTurnMs = stalls.longestOwnMs();
    return figures;
}

} // namespace TranscriptDrag
