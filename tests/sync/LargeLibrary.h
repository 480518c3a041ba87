#pragma once

#include "WebLibrary.h"
#include "platform/JsonCoding.h"
#include "sync/WorkspaceSync.h"

#include <QElapsedTimer>
#include <QObject>

#include <algorithm>
#include <ctime>

// A large library for a first pass, shared by the stall test and its benchmark: 200 notes of an
// hour each (360 turns of ten seconds), full local lists of words and snippets, 60 dictations,
// and 280 records waiting in the web library.
inline void fillLargeLibrary(WorkspaceSync& sync, NotesStore notes, WebLibrary& web)
{
    for (int n = 0; n < 200; ++n) {
        Note note;
        note.id = QUuid::createUuid();
        note.title = QString("Meeting %1").arg(n);
        note.state = NoteState::ready;
        note.createdAt = Timestamp::fromUnixSeconds(1700000000);
        note.durationMs = 3'600'000;
        for (int t = 0; t < 360; ++t)
            note.turns.push_back(
                {t % 2 ? "you" : "them", t * 10'000, (t + 1) * 10'000,
                 QString("Turn %1 of meeting %2, about the plan. ").arg(t).arg(n).repeated(4)});
        notes.create(note);
    }
    for (int i = 0; i < 120; ++i) {
        const QUuid id = QUuid::createUuid();
        sync.data.importWord(PersonalDictionaryEntry{id, QString("word%1").arg(i), {}}, id);
    }
    for (int i = 0; i < 40; ++i) {
        const QUuid id = QUuid::createUuid();
        sync.data.importSnippet(VoiceSnippet{id, QString("trigger%1").arg(i), "expansion"}, id);
    }
    for (int i = 0; i < 60; ++i) {
        TranscriptEntry entry;
        entry.id = QUuid::createUuid();
        entry.createdAt = Timestamp::fromUnixSeconds((1e12 + i) / 1000.0);
        entry.text = QString("dictation %1").arg(i);
        entry.source = "Editor";
        sync.data.addHistory(entry);
    }
    for (int i = 0; i < 280; ++i)
        web.put({{"id", Json::uuidText(QUuid::createUuid()).toLower()},
                 {"kind", i % 2 ? "dictation" : "snippet"},
                 {"title", QString("web%1").arg(i)},
                 {"text", QString("web text %1").arg(i)},
                 {"createdAt", 1e11 + i}});
    sync.transport = web.transport();
}

// The longest time between two turns of the calling thread's event loop: a queued call that
// re-queues itself, so every turn counts. The gap still open counts too: a stall at the very end
// of what is measured has no turn after it. Beside the time, the thread's own processor time in
// the gap: on a loaded machine a gap may be the thread waiting for a core, which nothing in the
// program can shorten.
class TurnGaps
{
public:
    TurnGaps()
    {
        m_clock.start();
        m_last = {0, busyMs()};
        turn();
    }
    void stop()
    {
        if (!m_stopped)
            note();
        m_stopped = true;
    }
    qint64 longestMs() const { return longest().wall; }
    qint64 longestBusyMs() const { return longest().busy; }

    // The calling thread's own CPU time, the clock of the busy gaps.
    static qint64 busyMs()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
    }

private:
    struct Gap
    {
        qint64 wall = 0;
        qint64 busy = 0;
    };
    Gap now() const { return {m_clock.elapsed(), busyMs()}; }
    Gap longest() const
    {
        if (m_stopped)
            return m_longest;
        const Gap at = now();
        return {std::max(m_longest.wall, at.wall - m_last.wall),
                std::max(m_longest.busy, at.busy - m_last.busy)};
    }
    void note()
    {
        const Gap at = now();
        m_longest.wall = std::max(m_longest.wall, at.wall - m_last.wall);
        m_longest.busy = std::max(m_longest.busy, at.busy - m_last.busy);
        m_last = at;
    }
    void turn()
    {
        if (m_stopped)
            return;
        note();
        QMetaObject::invokeMethod(
            &m_context, [this] { turn(); }, Qt::QueuedConnection);
    }

    QObject m_context;
    QElapsedTimer m_clock;
    Gap m_last;
    Gap m_longest;
    bool m_stopped = false;
};
