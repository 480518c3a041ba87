#include "pages/notes/NoteDetailView.h"
#include "pages/notes/NotePageFixture.h"
#include "pages/notes/NoteTranscriptTab.h"
#include "support/PaintWatch.h"
#include "support/Wait.h"
#include "ui/PageFrame.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace NotePageTest;

namespace {

double since(const QElapsedTimer& timer)
{
    return timer.nsecsElapsed() / 1e6;
}

// A three-hour call: 2,000 passages, a full summary and 200 bookmarks.
Note longNote()
{
    Note note = readyNote();
    note.durationMs = 10'800'000;
    note.turns.clear();
    const QString words = QStringLiteral("we went through the quarterly numbers and agreed on "
                                         "the next steps for the release and the budget ");
    for (int i = 0; i < 2'000; ++i)
        note.turns.push_back(turn(i % 2 ? Note::youSpeaker : Note::themSpeaker, i * 5'400,
                                  QStringLiteral("Passage %1: ").arg(i) + words.repeated(2)));
    HostedSummary summary = *note.summary;
    for (auto* list :
         {&summary.actions, &summary.decisions, &summary.keyPoints, &summary.openQuestions})
        for (int i = 0; i < 10; ++i)
            list->push_back({QStringLiteral("Point %1 about the release").arg(i),
                             QStringLiteral("Passage %1:").arg(i * 150), 0, i * 800'000});
    for (int i = 0; i < 10; ++i)
        summary.topics.push_back({QStringLiteral("Topic %1").arg(i),
                                  words,
                                  {{QStringLiteral("quarterly numbers"), 0, i * 900'000}}});
    note.summary = summary;
    note.highlights.clear();
    for (int i = 0; i < 200; ++i)
        note.highlights.push_back(
            {QUuid::createUuid(), i * 54'000, QStringLiteral("Mark %1").arg(i)});
    return note;
}

TEST(NotePageFigures, a_three_hour_note)
{
    const Note note = longNote();
    RecordedActions recorded;
    PlayerFixture audio;
    audio.files.addFile(QStringLiteral("/notes/long.m4a"), 10'800.0);
    audio.player->load(note.id, QStringLiteral("/notes/long.m4a"), note.durationMs);
    NoteDetailView::Services services;
    services.player = audio.player.get();

    std::unique_ptr<NoteDetailView> view;
    const auto open = [&](NoteTab tab) {
        view.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QElapsedTimer timer;
        timer.start();
        view = std::make_unique<NoteDetailView>(
            NoteDetailView::Snapshot{note, tab, false, std::nullopt, note.createdAt, {}},
            recorded.actions(), services, nullptr, nullptr);
        PaintWatch watch(view->scroll()->widget());
        view->resize(1000, 760);
        view->show();
        EXPECT_TRUE(waitUntil([&] { return watch.paints > 0; }));
        return since(timer);
    };
    // The summary's points are placed in the transcript off the main thread, after first paint.
    std::vector<double> placing;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer timer;
        timer.start();
        open(NoteTab::summary);
        EXPECT_TRUE(waitUntil([&] { return view->summaryTab()->groupsPlaced(); }, 20'000));
        placing.push_back(since(timer));
    }
    std::map<NoteTab, double> opening;
    for (NoteTab tab : {NoteTab::summary, NoteTab::transcript, NoteTab::highlights}) {
        std::vector<double> times;
        for (int i = 0; i < 20; ++i)
            times.push_back(open(tab));
        opening[tab] = median(times);
    }

    // Transcript shown and playing: ticks, scroll steps and find keystrokes.
    open(NoteTab::transcript);
    audio.player->play(0);
    PaintWatch content(view->scroll()->widget());
    std::vector<double> ticks;
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer timer;
        timer.start();
        audio.player->seek(i * 5'400 + 2'000); // one passage further each tick
        QCoreApplication::processEvents();
        ticks.push_back(since(timer));
    }
    QScrollBar* bar = view->scroll()->verticalScrollBar();
    std::vector<double> scrolling;
    for (int i = 0; i < 20; ++i) {
        const int before = content.paints;
        QElapsedTimer timer;
        timer.start();
        bar->setValue(bar->value() + 60);
        EXPECT_TRUE(waitUntil([&] { return content.paints > before; }));
        scrolling.push_back(since(timer));
    }
    QLineEdit* find = view->transcriptTab()->findField();
    const auto keystroke = [&](QChar c) {
        const int before = content.paints;
        QElapsedTimer timer;
        timer.start();
        QTest::keyClick(find, c.toLatin1());
        EXPECT_TRUE(waitUntil([&] { return content.paints > before; }));
        return since(timer);
    };
    const QString typed = QStringLiteral("release budget");
    std::vector<double> keys;
    for (int i = 0; i < 20; ++i) {
        keys.push_back(keystroke(typed[i % typed.size()]));
        if (i % typed.size() == typed.size() - 1)
            find->clear();
    }
    // Matches scattered through the note: rows not built yet come into view.
    find->clear();
    std::vector<double> scattered;
    for (QChar c : QStringLiteral("passage 19"))
        scattered.push_back(keystroke(c));
    const double tick = median(ticks), scroll = median(scrolling), key = median(keys);
    const double slowest = std::max(*std::max_element(keys.begin(), keys.end()),
                                    *std::max_element(scattered.begin(), scattered.end()));
    std::printf("three-hour note (2,000 passages, 200 bookmarks), medians of 20: first paint "
                "summary %.1f ms, transcript %.1f ms, bookmarks %.1f ms; player tick %.2f ms; "
                "scroll step %.1f ms; find keystroke %.1f ms (scattered matches %.1f ms, slowest "
                "keystroke %.1f ms); summary points placed after %.0f ms (median of 5)\n",
                opening[NoteTab::summary], opening[NoteTab::transcript],
                opening[NoteTab::highlights], tick, scroll, key, median(scattered), slowest,
                median(placing));
    RecordProperty("summary_open_ms_x10", int(opening[NoteTab::summary] * 10));
    RecordProperty("transcript_open_ms_x10", int(opening[NoteTab::transcript] * 10));
    RecordProperty("bookmarks_open_ms_x10", int(opening[NoteTab::highlights] * 10));
    RecordProperty("tick_ms_x100", int(tick * 100));
    // Bounds well above the targets, so a busy shared machine does not fail the build; a find
    // keystroke is held to one frame. They are the plain build's: under AddressSanitizer a find
    // keystroke alone took 210 ms.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(opening[NoteTab::transcript], 1'000);
    EXPECT_LT(tick, 20);
    EXPECT_LT(key, 16);
    EXPECT_LT(median(scattered), 16);
#endif
}

} // namespace
