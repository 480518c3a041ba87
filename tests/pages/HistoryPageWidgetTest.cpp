/*
 * Drives the History page and its rows as real widgets, over the fixture's fake clipboard,
 * microphone and transcriber. Page tests store their entries first, then make the model, then open
 * a HistoryView on it; an entry stored after that order would bypass the model. They then click or
 * wait, and read the result from the widgets, the model and the fakes. The metadata and single-row
 * tests need no model: they pass in the entry, state and time directly. Several tests also write a
 * snapshot of what they showed.
 */
#include "app/AppModelFixture.h"
#include "pages/HistoryView.h"
#include "pages/MainAppView.h"
#include "support/Wait.h"
#include "support/WidgetSnapshots.h"
#include "ui/ClampedText.h"
#include "ui/PageFrame.h"
#include "ui/Placeholders.h"
#include "ui/Spinner.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <algorithm>

using namespace AppModelTest;

namespace {

// Holds the default locale at US English for the length of a test, because the expected times,
// such as "5 min. ago", are compared as exact text.
struct History : Fixture
{
    History() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    // The default locale belongs to the whole process, so it is put back for the tests that run
    // after this one.
    ~History() override { QLocale::setDefault(QLocale::system()); }

    // Stores an entry before the model is made; `waiting` gives it a saved recording.
    TranscriptEntry add(const QString& text, double secondsAgo, bool waiting = false,
                        std::optional<QString> error = std::nullopt, bool polished = false,
                        const QString& source = QStringLiteral("Editor"))
    {
        TranscriptEntry e;
        // The id comes first because the recording's file name is prepared from it below.
        e.id = QUuid::createUuid();
        // A larger secondsAgo makes an older entry, and so a lower row: the page lists by this
        // time, not by the order of the calls to add.
        e.createdAt = Timestamp::now().addSeconds(-secondsAgo);
        e.text = text;
        e.source = source;
        e.polished = polished;
        e.transcriptionError = error;
        if (waiting) {
            // The entry keeps only the file name, the part after the last slash; the directory is
            // joined on again to open the file.
            e.recordingFileName = pending.prepare(e.id).section('/', -1);
            QFile file(pending.directoryURL() + '/' + *e.recordingFileName);
            // Opening for writing creates an empty file, which is enough here: the entry then
            // names a recording that exists on disk. The file closes at the end of this block,
            // before the entry is stored.
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        }
        // The store is a temporary over the same defaults and pending recordings that the fixture
        // holds, so the entry outlives it there.
        AppDataStore(*defaults, pending).addHistory(e);
        return e;
    }

    // Returns the first text/plain format decoded as UTF-8. Without such a format it returns an
    // empty string, so the caller can't tell that from an empty text.
    static QString clipboardText(const FakeClipboard& clipboard)
    {
        for (const auto& [type, data] : clipboard.content.formats)
            if (type == "text/plain")
                return QString::fromUtf8(data);
        return {};
    }
    // Looks only for the presence of the format, not at the data stored under it.
    static bool markedForPasswordManagers(const FakeClipboard& clipboard)
    {
        return std::any_of(clipboard.content.formats.begin(), clipboard.content.formats.end(),
                           [](const auto& f) { return f.first == "x-kde-passwordManagerHint"; });
    }
};

QString lines(int count)
{
    QStringList result;
    for (int i = 1; i <= count; ++i)
        result << QStringLiteral("line %1").arg(i);
    return result.join('\n');
}

} // namespace

TEST_F(History, an_empty_history_shows_the_empty_state_without_the_clear_button)
{
    AppModel& m = make(false);
    HistoryView view(m);
    view.resize(900, 600);
    view.show();
    EXPECT_TRUE(view.emptyState()->isVisible());
    EXPECT_FALSE(view.list()->isVisible());
    EXPECT_FALSE(view.clearButton()->isVisible());
    // Only labels on screen count, so a text held by a hidden label can't satisfy the checks. This
    // needs the view shown first, as a child of a hidden window is not visible either.
    const QStringList texts = [&] {
        QStringList all;
        for (QLabel* label : view.findChildren<QLabel*>())
            if (label->isVisible())
                all << label->text();
        return all;
    }();
    EXPECT_TRUE(texts.contains("No dictations yet"));
    EXPECT_TRUE(texts.contains("Dictations saved on this computer appear here, including "
                               "recordings waiting to be transcribed."));
    EXPECT_TRUE(texts.contains("Saved on this computer. Click a transcript to copy it."));
    writeSnapshot(&view, QStringLiteral("history-empty"));
}

// Symbol, title and detail stay one tight column (gaps 10, the detail on its full line up to
// 360) in the middle of the space, whatever the window's height.
TEST_F(History, the_empty_state_is_a_tight_centred_column_at_any_height)
{
    AppModel& m = make(false);
    HistoryView view(m);
    // The same view goes through both heights, so the second round also checks that the column is
    // centred again after a resize.
    for (int height : {600, 1100}) {
        SCOPED_TRACE(height);
        view.resize(900, height);
        view.show();
        // A resize may leave the layout to a later event. Activating the outer layout first gives
        // the empty state its final size; only then can its own layout place the parts read below.
        view.layout()->activate();
        EmptyState* empty = view.emptyState();
        empty->layout()->activate();
        QList<QRect> parts;
        // Layout items without a widget, such as stretches, are passed over, which leaves the
        // symbol, title and detail in that order.
        for (int i = 0; i < empty->layout()->count(); ++i)
            if (QWidget* part = empty->layout()->itemAt(i)->widget())
                parts << part->geometry();
        ASSERT_EQ(parts.size(), 3);
        // QRect::bottom() is the last row inside the rectangle, hence the extra 1: a part with top
        // 0 and height 20 has bottom 19, and a next top of 30 gives 30 - 19 - 1 = 10.
        EXPECT_EQ(parts[1].top() - parts[0].bottom() - 1, 10);
        EXPECT_EQ(parts[2].top() - parts[1].bottom() - 1, 10);
        const QLabel* detail = empty->detailLabel();
        EXPECT_GT(detail->width(), 300);
        EXPECT_LE(detail->width(), EmptyState::maximumDetailWidth);
        // The detail may wrap once: two lines, with 2 pixels to spare.
        EXPECT_LE(detail->height(), 2 * detail->fontMetrics().lineSpacing() + 2);
        const int above = parts[0].top();
        const int below = empty->height() - parts[2].bottom() - 1;
        // Space that doesn't divide evenly puts a pixel more on one side, so a difference of up to
        // 2 passes.
        EXPECT_LE(std::abs(above - below), 2) << above << " above, " << below << " below";
        writeSnapshot(&view, QStringLiteral("history-empty-%1").arg(height));
    }
}

TEST_F(History, each_entry_has_its_row)
{
    // The entries are added oldest first and the rows are expected in reverse. The two of 7200
    // seconds ago differ only by the moment of their add, the later one being the newer.
    add(QStringLiteral("Saved words"), 3 * 86400, true,
        QStringLiteral("Ondrel couldn’t be reached."));
    // With neither text nor error, the row has to fall back on its own words: the title "Saved
    // recording" and the general waiting message.
    add(QString(), 7200, true);
    add(QStringLiteral("Styled words"), 7200, false, std::nullopt, true, QStringLiteral("Mail"));
    add(QStringLiteral("Plain words"), 300);
    AppModel& m = make(false);
    HistoryView view(m);
    view.resize(900, 700);
    view.show();
    EXPECT_TRUE(view.clearButton()->isVisible());
    const QList<QWidget*> rows = view.rows();
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(view.list()->widget()->findChildren<Hairline*>().size(), 4); // one after each row

    struct Finished
    {
        QString text, metadata;
    };
    const Finished finished[] = {{"Plain words", "Editor · 5 min. ago"},
                                 {"Styled words", "Mail · 2 hr. ago · Styled"}};
    for (int i = 0; i < 2; ++i) {
        auto* row = qobject_cast<HistoryRow*>(rows[i]);
        ASSERT_TRUE(row) << i;
        EXPECT_EQ(row->textView()->text(), finished[i].text);
        EXPECT_EQ(row->metadataLabel()->text(), finished[i].metadata);
        EXPECT_EQ(row->accessibleDescription(), "Copies this transcript");
    }
    struct Pending
    {
        QString title, message;
    };
    const Pending waiting[] = {{"Saved recording", "This recording is waiting to be transcribed."},
                               {"Saved words", "Ondrel couldn’t be reached."}};
    for (int i = 0; i < 2; ++i) {
        // The two waiting entries are the older ones, so their rows come after the two finished
        // ones, at 2 and 3.
        auto* row = qobject_cast<PendingHistoryRow*>(rows[2 + i]);
        ASSERT_TRUE(row) << i;
        EXPECT_EQ(row->titleLabel()->text(), waiting[i].title);
        ASSERT_TRUE(row->messageLabel());
        EXPECT_EQ(row->messageLabel()->text(), waiting[i].message);
        ASSERT_TRUE(row->retryButton());
        EXPECT_TRUE(row->retryButton()->isVisible());
    }
    writeSnapshot(&view, QStringLiteral("history-rows"));
}

TEST_F(History, relative_times_follow_the_clock_while_the_page_is_shown)
{
    add(QStringLiteral("Waiting words"), 120, true);
    add(QStringLiteral("Plain words"), 300);
    Timestamp clock = Timestamp::now();
    // The model reads the time through a reference to the local clock, so assigning to clock moves
    // the page's time without any waiting.
    AppModel& m = make(false, [&](AppModel::Environment& env) { env.now = [&] { return clock; }; });
    HistoryView view(m);
    view.resize(900, 700);
    view.show();
    const QList<QWidget*> rows = view.rows();
    ASSERT_EQ(rows.size(), 2);
    // Newest first.
    ASSERT_TRUE(qobject_cast<PendingHistoryRow*>(rows[0]));
    ASSERT_TRUE(qobject_cast<HistoryRow*>(rows[1]));
    QLabel* pending = qobject_cast<PendingHistoryRow*>(rows[0])->metadataLabel();
    QLabel* finished = qobject_cast<HistoryRow*>(rows[1])->metadataLabel();
    EXPECT_EQ(finished->text(), QStringLiteral("Editor · 5 min. ago"));
    EXPECT_EQ(pending->text(), QStringLiteral("Editor · 2 min. ago"));
    EXPECT_TRUE(view.timeRefresh()->isActive());
    EXPECT_EQ(view.timeRefresh()->interval(), 60000);

    // One more minute turns ages of 300 and 120 seconds into 360 and 180, so the labels go from 5
    // and 2 minutes to 6 and 3.
    clock = clock.addSeconds(60);
    // The real interval has been checked by now; changing it earlier would defeat that check.
    view.timeRefresh()->setInterval(5); // the next minute, without waiting for it
    EXPECT_TRUE(waitUntil([&] { return finished->text() == "Editor · 6 min. ago"; }))
        << finished->text().toStdString();
    // Read without a wait of its own: the refresh that changed the finished row must have changed
    // this one too. Both labels are the ones fetched at the start, so the rows are updated, not
    // replaced.
    EXPECT_EQ(pending->text(), QStringLiteral("Editor · 3 min. ago"));
    view.hide();
    EXPECT_FALSE(view.timeRefresh()->isActive());
}

// The chip sits beside the title, 8 apart, however wide the row; a long title fills the row.
TEST_F(History, a_pending_rows_chip_follows_its_title)
{
    add(QStringLiteral("Short words"), 60, true);
    add(QStringLiteral("A much longer title ").repeated(12), 120, true);
    AppModel& m = make(false);
    HistoryView view(m);
    view.resize(900, 700);
    view.show();
    view.layout()->activate();
    const QList<QWidget*> rows = view.rows();
    ASSERT_EQ(rows.size(), 2);
    for (QWidget* widget : rows) {
        auto* row = qobject_cast<PendingHistoryRow*>(widget);
        ASSERT_TRUE(row);
        row->layout()->activate();
        // Title and chip are both mapped into the row's coordinates, so they compare rightly
        // whatever widgets lie between. As right() is the last column inside, a title at x 16 and
        // 100 wide ends at 115, and a chip at 124 is 8 away.
        const QRect title(row->titleLabel()->mapTo(row, QPoint(0, 0)), row->titleLabel()->size());
        const int chipLeft = row->chip()->mapTo(row, QPoint(0, 0)).x();
        EXPECT_EQ(chipLeft - title.right() - 1, 8) << row->titleLabel()->text().toStdString();
    }
    auto* longRow = qobject_cast<PendingHistoryRow*>(rows[1]);
    EXPECT_GT(longRow->titleLabel()->width(), 500);
    writeSnapshot(&view, QStringLiteral("history-pending-chips"));
}

// The time and locale are arguments, so the result depends on neither the fixture's locale nor the
// moment of the run.
TEST(HistoryMetadata, source_relative_time_and_style)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const Timestamp now = Timestamp::now();
    struct Case
    {
        double secondsAgo;
        bool polished;
        QString expected;
    };
    // The ages fall in each unit from seconds to years, months aside. Age 0 takes the locale's
    // future form, "in 0 sec."; 15 days are 2 whole weeks and a day, shown as "2 wk."
    const Case cases[] = {
        {0, false, "Editor · in 0 sec."},           {59, false, "Editor · 59 sec. ago"},
        {300, false, "Editor · 5 min. ago"},        {7200, true, "Editor · 2 hr. ago · Styled"},
        {3 * 86400, false, "Editor · 3 days ago"},  {15 * 86400, false, "Editor · 2 wk. ago"},
        {400 * 86400, false, "Editor · 1 yr. ago"},
    };
    for (const Case& c : cases) {
        TranscriptEntry e;
        e.source = QStringLiteral("Editor");
        e.createdAt = now.addSeconds(-c.secondsAgo);
        e.polished = c.polished;
        EXPECT_EQ(HistoryView::historyMetadata(e, now, english), c.expected) << c.secondsAgo;
    }
}

TEST(HistoryRows, a_waiting_row_shows_its_state)
{
    struct Case
    {
        bool transcribing, recording;
        QString chip;
        Chip::Tone tone;
        bool message, retry;
    };
    // Transcribing decides between progress and retry. Recording only changes the chip of a
    // transcribing row; on a waiting row it makes no difference.
    const Case cases[] = {
        {true, true, "Recording…", Chip::Tone::accent, false, false},
        {true, false, "Transcribing…", Chip::Tone::accent, false, false},
        {false, true, "Needs retry", Chip::Tone::warning, true, true},
        {false, false, "Needs retry", Chip::Tone::warning, true, true},
    };
    TranscriptEntry entry;
    entry.text = QStringLiteral("Waiting words");
    entry.recordingFileName = QStringLiteral("A.wav");
    int retries = 0;
    // One row, moved through every state in place.
    PendingHistoryRow row(entry, false, false, QStringLiteral("Editor · 1 min. ago"),
                          [&] { ++retries; });
    row.resize(700, row.sizeHint().height());
    row.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip.toStdString());
        row.setState(c.transcribing, c.recording);
        ASSERT_TRUE(row.chip());
        EXPECT_EQ(row.chip()->text(), c.chip);
        EXPECT_EQ(row.chip()->tone(), c.tone);
        // The message and the retry button are null in states without them, so both are fetched
        // again after each setState and never kept across one.
        EXPECT_EQ(bool(row.messageLabel()), c.message);
        EXPECT_EQ(bool(row.retryButton()), c.retry);
        // Asks whether the progress would show inside its row, apart from the row's own
        // visibility. It is there exactly when the retry button isn't.
        EXPECT_EQ(row.progress()->isVisibleTo(&row), !c.retry);
        if (c.retry) {
            QTest::mouseClick(row.retryButton(), Qt::LeftButton);
        }
        writeSnapshot(&row, QStringLiteral("history-pending-%1-%2")
                                .arg(c.transcribing ? "transcribing" : "waiting",
                                     c.recording ? "recording" : "idle"));
    }
    // Two of the four states offer a retry, and each was clicked once.
    EXPECT_EQ(retries, 2);
}

TEST(HistoryRows, long_texts_are_cut_to_five_lines_and_waiting_titles_to_six)
{
    // The counts lie at the limit, one past it and well past it: 5 lines fit uncut, while 6 and 9
    // both show 5 and are marked as cut.
    for (const auto& [count, shown, cut] : {std::tuple{5, 5, false}, {6, 5, true}, {9, 5, true}}) {
        TranscriptEntry entry;
        entry.text = lines(count);
        HistoryRow row(entry, QStringLiteral("Editor · now"));
        // The text's height depends on the width it wraps at, so the row gets the height it asks
        // for at 700.
        row.resize(700, row.heightForWidth(700));
        row.show();
        EXPECT_EQ(row.textView()->shownLines(), shown) << count;
        EXPECT_EQ(row.textView()->isCut(), cut) << count;
        if (count == 9)
            writeSnapshot(&row, QStringLiteral("history-row-cut"));
    }
    // An empty text is an empty first line above the metadata.
    TranscriptEntry empty;
    HistoryRow emptyRow(empty, QStringLiteral("Editor · now"));
    emptyRow.resize(700, emptyRow.heightForWidth(700));
    EXPECT_EQ(emptyRow.textView()->shownLines(), 1);

    TranscriptEntry waiting;
    waiting.text = lines(9);
    waiting.recordingFileName = QStringLiteral("A.wav");
    PendingHistoryRow row(waiting, false, false, QStringLiteral("Editor · now"), {});
    row.resize(700, 400);
    row.show();
    const int lineHeight = QFontMetrics(row.titleLabel()->font()).lineSpacing();
    // The limit is counted in the label font's own line spacing, so the check holds for whatever
    // font the machine has.
    EXPECT_EQ(row.titleLabel()->maximumHeight(), 6 * lineHeight);
    EXPECT_LE(row.titleLabel()->height(), 6 * lineHeight);
    EXPECT_TRUE(row.titleLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST_F(History, copying_an_entry_drops_a_waiting_transcript_and_its_prompt)
{
    const TranscriptEntry earlier = add(QStringLiteral("Earlier words"), 600);
    AppModel& m = make();
    auto call = dictate();
    ASSERT_TRUE(call);
    accessibility.focus.erase(editorPid); // no field to insert into
    call->answer(QStringLiteral("Place me."));
    // With no field focused, the answer can't be inserted: it is kept as the pending transcript
    // and the placement prompt opens. The copy below has to end both.
    ASSERT_TRUE(waitUntil([&] { return m.pendingTranscript().has_value(); }));
    ASSERT_TRUE(panels.placementShown);

    HistoryView view(m);
    view.resize(900, 600);
    view.show();
    // The last row is the oldest entry, so it stays the right one to click even if the new
    // dictation has a row above it.
    QWidget* row = view.rows().back();
    ASSERT_EQ(qobject_cast<HistoryRow*>(row)->textView()->text(), earlier.text);
    QTest::mouseClick(row, Qt::LeftButton);
    EXPECT_EQ(clipboardText(clipboard), "Earlier words");
    EXPECT_TRUE(markedForPasswordManagers(clipboard));
    EXPECT_FALSE(m.pendingTranscript());
    EXPECT_FALSE(panels.placementShown);
    EXPECT_EQ(m.phase(), DictationPhase::copied(QStringLiteral("Transcript copied.")));

    // An empty text copies nothing and changes nothing.
    m.cancel();
    // Changes are counted because comparing the text would miss a second write of the same words.
    const quint64 changes = clipboard.count;
    m.copyText(QString(), QStringLiteral("Transcript copied."));
    EXPECT_EQ(clipboard.count, changes);
    EXPECT_EQ(m.phase().kind(), DictationPhase::Kind::ready);
}

TEST_F(History, a_copy_made_while_a_paste_waits_to_restore_the_clipboard_stays)
{
    add(QStringLiteral("Earlier words"), 600);
    AppModel& m = make();
    windows.keysAvailable = true; // the dictation is pasted
    // This is the content that the paste sets aside and means to put back.
    clipboard.userCopies("the user's own words");
    auto call = dictate();
    ASSERT_TRUE(call);
    call->answer(QStringLiteral("Pasted."));
    // The copy has to fall between the paste and its restore, so the test goes on only once a
    // restore is pending.
    ASSERT_TRUE(waitUntil([&] { return m.insertion().isRestorePending(); }));

    HistoryView view(m);
    view.resize(900, 600);
    view.show();
    QTest::mouseClick(view.rows().back(), Qt::LeftButton);
    // The copy calls off the restore. If it stayed pending, the older content would later replace
    // what the user has just copied.
    EXPECT_FALSE(m.insertion().isRestorePending());
    // The paste's application fetching its text now restores nothing.
    const int restores = clipboard.restores;
    clipboard.fetchedBy(editorPid);
    // Nothing signals that a restore did not happen, so a fixed wait gives a late one time to show
    // up in the count.
    QTest::qWait(300);
    EXPECT_EQ(clipboard.restores, restores);
    EXPECT_EQ(clipboardText(clipboard), "Earlier words");
}

TEST_F(History, clearing_asks_first_and_cancel_keeps_everything)
{
    add(QStringLiteral("First words"), 600);
    add(QStringLiteral("Second words"), 60);
    AppModel& m = make(false);
    HistoryView view(m);
    view.resize(900, 600);
    view.show();

    // Cancel goes first, since clearing leaves nothing to keep. The second round also shows that
    // the question can be asked again after a cancel.
    for (const QString& choice : {QStringLiteral("Cancel"), QStringLiteral("Clear history")}) {
        QTest::mouseClick(view.clearButton(), Qt::LeftButton);
        // The click returns with the box still open, so the test can read it and press its
        // buttons; confirmation() is null while no box is open.
        QMessageBox* box = view.confirmation();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), "Clear all dictation history?");
        EXPECT_EQ(box->informativeText(),
                  "This removes transcripts and saved recordings from this computer. Preferred "
                  "spellings and snippets stay in place.");
        QAbstractButton* button = nullptr;
        for (QAbstractButton* b : box->buttons())
            if (b->text() == choice)
                button = b;
        ASSERT_TRUE(button) << choice.toStdString();
        if (choice == "Cancel") {
            EXPECT_EQ(box->buttonRole(button), QMessageBox::RejectRole);
            writeSnapshot(box, QStringLiteral("history-clear-confirmation"));
        } else {
            // The destructive role marks the button as the one that removes data, beside the
            // reject role of Cancel.
            EXPECT_EQ(box->buttonRole(button), QMessageBox::DestructiveRole);
        }
        button->click();
        // The box may go only after the click has returned, and the next round must not pick up
        // the old one.
        ASSERT_TRUE(waitUntil([&] { return !view.confirmation(); }));
        if (choice == "Cancel") {
            EXPECT_EQ(m.history().size(), 2u);
            EXPECT_EQ(view.rows().size(), 2);
        }
    }
    EXPECT_TRUE(m.history().empty());
    EXPECT_TRUE(view.rows().isEmpty());
    EXPECT_TRUE(view.emptyState()->isVisible());
    EXPECT_FALSE(view.clearButton()->isVisible());
}

TEST_F(History, a_waiting_row_follows_its_transcription_in_place)
{
    add(QStringLiteral("Kept words"), 600);
    const TranscriptEntry waiting = add(QString(), 60, true);
    AppModel& m = make(); // the launch retries the waiting recording
    HistoryView view(m);
    view.resize(900, 600);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return !transcriber.calls.empty(); }));
    auto* row = qobject_cast<PendingHistoryRow*>(view.rows().front());
    ASSERT_TRUE(row);
    QWidget* kept = view.rows().back();
    ASSERT_TRUE(waitUntil([&] { return row->isTranscribing(); }));
    EXPECT_EQ(row->chip()->text(), "Transcribing…");
    EXPECT_FALSE(row->retryButton());
    // Taken once the row shows its transcription, so that only rows built for the answer are
    // counted after this.
    const int built = view.rowsBuilt();

    transcriber.calls.back()->answer(QStringLiteral("Now transcribed."));
    // A finished entry needs another type of row, so the waiting row is replaced here; the pointer
    // to it is not used after this.
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<HistoryRow*>(view.rows().front()); }));
    EXPECT_EQ(qobject_cast<HistoryRow*>(view.rows().front())->textView()->text(),
              "Now transcribed.");
    // Only the changed entry got a new row.
    EXPECT_EQ(view.rows().back(), kept);
    EXPECT_EQ(view.rowsBuilt(), built + 1);
}
