#include "sync/WorkspaceSync.h"

#include "WebLibrary.h"
#include "WorkspaceFixture.h"
#include "support/EventLoopStalls.h"
#include "support/TaskRunner.h"
#include "support/Wait.h"

#include <QElapsedTimer>

namespace {

// The longest time between two turns of the calling thread's event loop.
class TurnGaps
{
public:
    TurnGaps()
    {
        m_clock.start();
        turn();
    }
    void stop() { m_stopped = true; }
    qint64 longestMs() const { return m_longest; }

private:
    void turn()
    {
        const qint64 now = m_clock.elapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
        if (!m_stopped)
            QMetaObject::invokeMethod(
                &m_context, [this] { turn(); }, Qt::QueuedConnection);
    }

    QObject m_context;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
    bool m_stopped = false;
};

} // namespace

// The main thread keeps turning through a large first pass: notes are read, hashed and written
// on the sync's worker, and after an applied record only that record is made again.
TEST_F(WorkspaceFixture, AFirstPassOfALargeLibraryNeverStallsTheMainThread)
{
    // 200 notes of an hour each: 360 turns of ten seconds.
    for (int n = 0; n < 200; ++n) {
        Note note = makeNote(NoteState::ready, QString("Meeting %1").arg(n));
        note.durationMs = 3'600'000;
        note.turns.clear();
        for (int t = 0; t < 360; ++t)
            note.turns.push_back(
                {t % 2 ? "you" : "them", t * 10'000, (t + 1) * 10'000,
                 QString("Turn %1 of meeting %2, about the plan. ").arg(t).arg(n).repeated(4)});
        writeNote(note);
    }
    // 500 other records: the local lists full, the rest arriving from the web library.
    WebLibrary web;
    for (int i = 0; i < 120; ++i)
        addWord(QString("word%1").arg(i), {});
    for (int i = 0; i < 40; ++i)
        addSnippet(QString("trigger%1").arg(i), "expansion");
    for (int i = 0; i < 60; ++i)
        addDictation(QString("dictation %1").arg(i), 1e12 + i);
    for (int i = 0; i < 280; ++i)
        web.put({{"id", newId()},
                 {"kind", i % 2 ? "dictation" : "snippet"},
                 {"title", QString("web%1").arg(i)},
                 {"text", QString("web text %1").arg(i)},
                 {"createdAt", 1e11 + i}});
    sync().transport = web.transport();

    // Two views of the main thread: a fast timer (which a loop busy with queued work may
    // serve late), and a queued call that re-queues itself, so every turn of the loop counts.
    EventLoopStalls timerGaps;
    TurnGaps turnGaps;
    QElapsedTimer took;
    took.start();
    TaskRunner::run(sync().sync("acct-1", "token"));
    const qint64 longest = turnGaps.longestMs();
    std::printf("first pass of 200 one-hour notes and 500 other records: %lld ms; longest "
                "main-thread stall %lld ms (timer ticks: longest gap %lld ms)\n",
                took.elapsed(), longest, timerGaps.longestMs());
    turnGaps.stop();
    RecordProperty("longestStallMs", int(longest));
    EXPECT_GE(web.saves().size(), 200 + 220);
    // Generous for a loaded machine; reading the notes here would stall for seconds. Under
    // AddressSanitizer, with the suite running beside it, one turn took a second: the bound is
    // the plain build's.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(longest, 250);
#endif
}
