#include "app/AppModelFixture.h"
#include "pages/HistoryView.h"
#include "pages/HomeView.h"
#include "pages/MainAppView.h"
#include "support/PaintWatch.h"
#include "ui/PageFrame.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>

#include <algorithm>
#include <cstdio>

using namespace AppModelTest;

namespace {

struct Figures : Fixture
{
    // 60 entries of about 600 characters, every other one still waiting for its transcription.
    void fillHistory()
    {
        const QString words = QStringLiteral("The quarterly numbers look steady and the team "
                                             "agreed to ship the update next week. ")
                                  .repeated(7);
        AppDataStore store(*defaults, pending);
        for (int i = 0; i < 60; ++i) {
            TranscriptEntry e;
            e.id = QUuid::createUuid();
            e.createdAt = Timestamp::now().addSeconds(-60.0 * (i + 1));
            e.text = words;
            e.source = QStringLiteral("Editor");
            e.polished = i % 3 == 0;
            if (i % 2) {
                e.recordingFileName = pending.prepare(e.id).section('/', -1);
                QFile file(pending.directoryURL() + '/' + *e.recordingFileName);
                EXPECT_TRUE(file.open(QIODevice::WriteOnly));
                e.transcriptionError = QStringLiteral("Ondrel couldn’t be reached.");
            }
            store.addHistory(e);
        }
    }

    MainAppView::Parts parts()
    {
        MainAppView::Parts result;
        result.pages[AppSection::home] = [](AppModel& m) { return new HomeView(m, {}); };
        result.pages[AppSection::history] = [this](AppModel& m) {
            auto* view = new HistoryView(m);
            history = view;
            // The first row on screen, and the list's content as it scrolls.
            watch = std::make_unique<PaintWatch>(view->rows().front());
            PaintWatch* first = watch.get();
            first->onPaint = [this, first, view] {
                if (first->paints == 1)
                    rowsAtFirstPaint.push_back(view->rowsBuilt());
            };
            contentWatch = std::make_unique<PaintWatch>(view->list()->widget());
            return view;
        };
        result.pages[AppSection::settings] = [](AppModel&) { return new QLabel; };
        return result;
    }

    QPointer<HistoryView> history;
    std::unique_ptr<PaintWatch> watch;
    std::unique_ptr<PaintWatch> contentWatch;
    std::vector<int> rowsAtFirstPaint; // of each opening of the page
};

} // namespace

TEST_F(Figures, history_with_60_long_entries_opens_and_scrolls_quickly)
{
    fillHistory();
    AppModel& m = make(false);
    ASSERT_EQ(m.history().size(), 60u);
    MainAppView view(m, parts());
    view.resize(1120, 720);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.isVisible(); }));

    std::vector<double> opening;
    for (int i = 0; i < 20; ++i) {
        m.setSelectedSection(AppSection::home);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QElapsedTimer timer;
        timer.start();
        m.setSelectedSection(AppSection::history);
        ASSERT_TRUE(waitUntil([&] { return watch && watch->paints > 0; }));
        opening.push_back(timer.nsecsElapsed() / 1e6);
    }

    ASSERT_TRUE(waitUntil([&] { return history->allRowsBuilt(); }));
    QScrollBar* bar = history->list()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 20 * 60);
    std::vector<double> scrolling;
    for (int i = 0; i < 20; ++i) {
        const int before = contentWatch->paints;
        QElapsedTimer timer;
        timer.start();
        bar->setValue(bar->value() + 60); // about one wheel step
        ASSERT_TRUE(waitUntil([&] { return contentWatch->paints > before; }));
        scrolling.push_back(timer.nsecsElapsed() / 1e6);
    }
    const double open = median(opening);
    const double scroll = median(scrolling);
    std::printf("history with 60 long entries: first paint after selecting %.1f ms, scroll step "
                "%.1f ms (medians of 20)\n",
                open, scroll);
    RecordProperty("open_ms_x10", int(open * 10));
    RecordProperty("scroll_ms_x10", int(scroll * 10));
    // Shown before the rows past the first screen are built, in every build and at any load.
    ASSERT_EQ(rowsAtFirstPaint.size(), opening.size());
    EXPECT_LT(*std::max_element(rowsAtFirstPaint.begin(), rowsAtFirstPaint.end()), 60)
        << "the page showed only once every row was built";
#ifdef __SANITIZE_ADDRESS__
    // That build measured 100-200 ms alone at a load of 30-40 and once 504 ms among the other
    // tests at 50; building every row before the first paint took it to 350 ms alone.
    EXPECT_LT(open, 1000);
#else
    EXPECT_LT(open, 500);
#endif
    EXPECT_LT(scroll, 100);
}

TEST_F(Figures, a_recording_meter_rebuilds_no_row_and_no_page)
{
    fillHistory();
    AppModel& m = make();
    MainAppView view(m, parts());
    view.resize(1120, 720);
    view.show();
    m.setSelectedSection(AppSection::history);
    ASSERT_TRUE(history);
    ASSERT_TRUE(waitUntil([&] { return history->allRowsBuilt(); }));
    // Watched from before the start: the first meter tick, which may come while the start is
    // still awaited, is the one that changes the level when no sound is played.
    QSignalSpy levels(&m, &AppModel::levelChanged);
    QSignalSpy elapsed(&m, &AppModel::elapsedChanged);
    startRecording();
    // Settled: the recording's own entry is on the page.
    ASSERT_TRUE(waitUntil([&] { return levels.count() > 0 && history->allRowsBuilt(); }));
    const int rows = history->rowsBuilt();
    const int pages = view.pagesBuilt();
    levels.clear();
    for (int tick = 0; levels.count() < 50; ++tick) {
        microphone->play(0.1, tick % 2 ? 0.1f : 0.02f); // a level that moves
        const int seen = int(levels.count());
        ASSERT_TRUE(waitUntil([&] { return levels.count() > seen; }, 2000)) << tick;
    }
    EXPECT_GT(elapsed.count(), 0);
    const int rowsDuring = history->rowsBuilt() - rows;
    const int pagesDuring = view.pagesBuilt() - pages;
    std::printf("during 50 meter ticks: %d rows and %d pages built\n", rowsDuring, pagesDuring);
    EXPECT_EQ(rowsDuring, 0);
    EXPECT_EQ(pagesDuring, 0);
}
