#pragma once

// A three-hour call on the note page, opened, played, scrolled and searched as a user does, each
// step timed and what it made the passage list do counted: shared by the figures test, which
// bounds the counts, and the Release benchmark, which holds the times to their goals.

#include "pages/notes/NoteDetailView.h"
#include "pages/notes/NotePageFixture.h"
#include "pages/notes/NoteSummaryTab.h"
#include "pages/notes/NoteTranscriptTab.h"
#include "pages/notes/PassageList.h"
#include "support/PaintWatch.h"
#include "support/Wait.h"
#include "ui/PageFrame.h"

#include <QChildEvent>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTest>

#include <memory>
#include <optional>
#include <vector>

namespace ThreeHourNote {

inline constexpr int passageCount = 2'000;

inline double since(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// A three-hour call: 2,000 passages, a full summary and 200 bookmarks.
inline Note note()
{
    using namespace NotePageTest;
    Note note = readyNote();
    note.durationMs = 10'800'000;
    note.turns.clear();
    const QString words = QStringLiteral("we went through the quarterly numbers and agreed on "
                                         "the next steps for the release and the budget ");
    for (int i = 0; i < passageCount; ++i)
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

// What the passage list did, read from the events widgets got: the rows it made, how often it
// was laid out, and widgets given a style of their own (a style sheet).
class ListWatch : public QObject
{
public:
    explicit ListWatch(PassageList* list)
        : m_list(list)
    {
        qApp->installEventFilter(this);
    }
    ~ListWatch() override { qApp->removeEventFilter(this); }

    int rowsBuilt = 0;
    int layouts = 0;
    int restyled = 0;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::ChildAdded && watched == m_list) {
            if (static_cast<QChildEvent*>(event)->child()->isWidgetType())
                ++rowsBuilt;
        } else if (event->type() == QEvent::Resize && watched == m_list) {
            ++layouts;
        } else if (event->type() == QEvent::StyleChange && watched->isWidgetType()) {
            // Any widget's: a row's widgets are made, and styled, before the row joins the list.
            ++restyled;
        }
        return false;
    }

private:
    QPointer<PassageList> m_list;
};

// One step of the user on the page: its time until the page painted it, and, when counted, what
// the passage list did meanwhile.
struct Step
{
    double ms = 0;
    int rowsBuilt = 0;
    // Layouts of the list inside the step's own turn of the event loop, before the page's one
    // layout after it.
    int layoutsInTurn = 0;
    int restyled = 0;
};

// The note page over the call, in a window of 1000 by 760, with its audio loaded.
class Page
{
public:
    // Counting: each step also reports what the passage list did.
    explicit Page(bool counting)
        : m_note(note())
        , m_counting(counting)
    {
        m_audio.files.addFile(QStringLiteral("/notes/long.m4a"), 10'800.0);
        m_audio.player->load(m_note.id, QStringLiteral("/notes/long.m4a"), m_note.durationMs);
        m_services.player = m_audio.player.get();
    }

    // Opens the note anew on a tab: the time until its content first paints. On the transcript,
    // counted, `rowsAtFirstPaint` then holds the rows built by that paint.
    double open(NoteTab tab)
    {
        m_content.reset();
        m_view.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QElapsedTimer timer;
        timer.start();
        m_view = std::make_unique<NoteDetailView>(
            NoteDetailView::Snapshot{m_note, tab, false, std::nullopt, m_note.createdAt, {}},
            m_recorded.actions(), m_services, nullptr, nullptr);
        PaintWatch watch(m_view->scroll()->widget());
        watch.onPaint = [this, &watch] {
            if (m_counting && watch.paints == 1 && passages())
                rowsAtFirstPaint = int(passages()->findChildren<TurnView*>().size());
        };
        m_view->resize(1000, 760);
        m_view->show();
        waitUntil([&] { return watch.paints > 0; });
        const double ms = since(timer);
        m_content = std::make_unique<PaintWatch>(m_view->scroll()->widget());
        return ms;
    }

    NoteDetailView& view() { return *m_view; }
    NotePlayer& player() { return *m_audio.player; }
    PassageList* passages() const
    {
        return m_view && m_view->transcriptTab() ? m_view->transcriptTab()->passages() : nullptr;
    }
    QLineEdit* find() const { return m_view->transcriptTab()->findField(); }

    // The player moved on to another passage, as a tick of playback does.
    Step tick(qint64 atMs)
    {
        return step([&] {
            m_audio.player->seek(atMs);
            endOfTurn();
            QCoreApplication::processEvents();
        });
    }

    // One step of the mouse wheel on the transcript, until it shows.
    Step scrollStep()
    {
        QScrollBar* bar = m_view->scroll()->verticalScrollBar();
        return untilPainted([&] { bar->setValue(bar->value() + 60); });
    }

    // A key typed into the transcript's find field, until the page shows its matches.
    Step type(QChar key)
    {
        return untilPainted([&] { QTest::keyClick(find(), key.toLatin1()); });
    }

    // Until the list has built what its view and the screenful below it show: it builds them
    // a slice per turn of the event loop, and each turn that has more to build builds a row.
    bool settle()
    {
        qsizetype last = -1;
        return waitUntil([&] {
            const qsizetype now = passages()->shownCount();
            const bool same = now == last;
            last = now;
            return same;
        });
    }

    int rowsAtFirstPaint = 0;

private:
    Step untilPainted(const std::function<void()>& act)
    {
        return step([&] {
            const int before = m_content->paints;
            act();
            endOfTurn();
            waitUntil([&] { return m_content->paints > before; });
        });
    }

    // The step's own turn of the event loop has ended: what follows is the page's.
    void endOfTurn()
    {
        if (m_watch)
            m_step.layoutsInTurn = m_watch->layouts;
    }

    Step step(const std::function<void()>& act)
    {
        m_step = {};
        std::optional<ListWatch> watch;
        if (m_counting && passages())
            m_watch = &watch.emplace(passages());
        QElapsedTimer timer;
        timer.start();
        act();
        m_step.ms = since(timer);
        m_watch = nullptr;
        if (!watch)
            return m_step;
        m_step.rowsBuilt = watch->rowsBuilt;
        m_step.restyled = watch->restyled;
        return m_step;
    }

    Note m_note;
    bool m_counting;
    NotePageTest::RecordedActions m_recorded;
    NotePageTest::PlayerFixture m_audio;
    NoteDetailView::Services m_services;
    std::unique_ptr<NoteDetailView> m_view;
    std::unique_ptr<PaintWatch> m_content;
    // While a step is counted.
    ListWatch* m_watch = nullptr;
    Step m_step;
};

} // namespace ThreeHourNote
