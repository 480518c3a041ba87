#pragma once

// The History page over 60 long entries, opened and scrolled as a user does, each step timed
// until it paints: shared by the figures test, which counts the rows built by the first paint,
// and the Release benchmark, which holds the times to their goals.

#include "app/AppModelFixture.h"
#include "pages/HistoryView.h"
#include "pages/HomeView.h"
#include "pages/MainAppView.h"
#include "support/PaintWatch.h"
#include "ui/PageFrame.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>

#include <memory>
#include <vector>

namespace HistoryFigures {

struct Figures : AppModelTest::Fixture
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

    // The window with its history, shown.
    std::unique_ptr<MainAppView> showWindow()
    {
        fillHistory();
        AppModel& m = make(false);
        auto view = std::make_unique<MainAppView>(m, parts());
        view->resize(1120, 720);
        view->show();
        waitUntil([&] { return view->isVisible(); });
        return view;
    }

    // From another page to History: the time until its first row paints.
    double open()
    {
        model->setSelectedSection(AppSection::home);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QElapsedTimer timer;
        timer.start();
        model->setSelectedSection(AppSection::history);
        waitUntil([&] { return watch && watch->paints > 0; });
        return double(timer.nsecsElapsed()) / 1e6;
    }

    // About one wheel step down the list, until it shows.
    double scrollStep()
    {
        QScrollBar* bar = history->list()->verticalScrollBar();
        const int before = contentWatch->paints;
        QElapsedTimer timer;
        timer.start();
        bar->setValue(bar->value() + 60);
        waitUntil([&] { return contentWatch->paints > before; });
        return double(timer.nsecsElapsed()) / 1e6;
    }

    QPointer<HistoryView> history;
    std::unique_ptr<PaintWatch> watch;
    std::unique_ptr<PaintWatch> contentWatch;
    std::vector<int> rowsAtFirstPaint; // of each opening of the page
};

} // namespace HistoryFigures
