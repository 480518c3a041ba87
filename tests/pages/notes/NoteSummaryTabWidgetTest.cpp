/*
 * Shows a note's summary tab in a window and checks what it displays and what it reports back. The
 * fixture builds the tab from a note and its questions, and the tab's callbacks fill lists of
 * asked questions, retried ids and play positions that the tests compare. Some tests change the
 * note and build a new tab, others update the existing one through setNote. Checks on layout wait
 * until the tab is laid out, because sizes read earlier would not be final.
 */
#include "pages/notes/AskRecordingView.h"
#include "pages/notes/NotePageFixture.h"
#include "pages/notes/NoteSummaryTab.h"
#include "pages/notes/SummaryCitation.h"
#include "support/Wait.h"
#include "support/WidgetSnapshots.h"
#include "ui/PageFrame.h"
#include "ui/ThemedButton.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace NotePageTest;
using Kind = NoteQuestion::State::Kind;

namespace {

// A body text that wraps over several lines at the tab's width.
const QString longBody = QStringLiteral(
    "The team agreed to ship on Friday, to look at the budget again next week, to hire two more "
    "people for support before the autumn, and to write the release notes together.");

struct SummaryTab : ::testing::Test
{
    // Filled by the tab's callbacks. They keep their entries when show() builds another tab, so a
    // test that needs a fresh list has to clear it.
    QStringList asked;
    QList<QUuid> retried;
    std::vector<qint64> plays;
    QWidget window;
    NoteSummaryTab* tab = nullptr;

    // May be called again within a test. The old layout goes first because a QWidget accepts no
    // second one, then the old tab; pointers to the old tab's children dangle from then on.
    NoteSummaryTab* show(const Note& note, std::vector<NoteQuestion> questions = {},
                         bool canAsk = true)
    {
        delete window.layout();
        delete tab;
        tab = new NoteSummaryTab(
            note, std::move(questions), canAsk, note.summaryGroups(),
            [this](qint64 ms) { plays.push_back(ms); }, [this](const QString& q) { asked << q; },
            [this](const QUuid& id) { retried << id; });
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(40, 6, 40, 24);
        layout->addWidget(tab);
        // With 40 pixels of margin on each side the tab is 620 wide. The fixed width makes text
        // wrap the same way each time, and adjustSize then picks the height.
        window.setFixedWidth(700);
        paintOnCanvas(&window);
        window.show();
        window.adjustSize();
        return tab;
    }

    QStringList visibleTexts() const { return shownTexts(tab); }

    // Visibility is judged relative to the tab, so citations inside a closed section are left out
    // even though findChildren returns them.
    QList<SummaryCitation*> citations() const
    {
        QList<SummaryCitation*> shown;
        for (auto* citation : tab->findChildren<SummaryCitation*>())
            if (citation->isVisibleTo(tab))
                shown << citation;
        return shown;
    }
};

TEST_F(SummaryTab, EmptyTextsByState)
{
    struct Case
    {
        const char* what;
        NoteState state;
        bool turns;
        std::optional<HostedSummary> summary;
        // The line shown in place of the overview; nullopt means that no such line is expected.
        std::optional<QString> text;
    };
    HostedSummary topicsOnly;
    topicsOnly.topics = readyNote().summary->topics;
    // Differs from topicsOnly just in having an overview that is present but empty, which is
    // enough to suppress the empty line.
    HostedSummary emptyOverview = topicsOnly;
    emptyOverview.overview = HostedSummaryOverview{};
    const Case cases[] = {
        {"recording", NoteState::recording, true, std::nullopt,
         "The summary is written when the recording stops."},
        {"finishing", NoteState::finishing, true, std::nullopt,
         "The summary appears here when the transcript is finished."},
        {"retry", NoteState::retry, true, std::nullopt,
         "The summary is written once the transcript is finished."},
        {"interrupted", NoteState::interrupted, false, std::nullopt,
         "The summary is written once the transcript is finished."},
        {"nothing said, with an empty summary", NoteState::ready, false, HostedSummary{},
         "Nothing was said in this recording."},
        {"no summary yet", NoteState::ready, true, std::nullopt,
         "There is no summary for this note yet."},
        {"topics only", NoteState::ready, true, topicsOnly,
         "No key takeaways or follow-up tasks were identified. The full transcript is available."},
        {"an empty overview", NoteState::ready, true, emptyOverview, std::nullopt},
    };
    for (const Case& c : cases) {
        Note note = readyNote();
        note.state = c.state;
        if (!c.turns)
            note.turns.clear();
        note.summary = c.summary;
        // The rule is checked as a static function first, then in the texts the built tab shows.
        EXPECT_EQ(NoteSummaryTab::emptyText(note, note.summaryGroups()), c.text) << c.what;
        show(note, {}, false);
        const QStringList texts = visibleTexts();
        if (c.text) {
            EXPECT_TRUE(texts.contains(*c.text)) << c.what;
        }
        // Topics stand below the empty line, closed.
        EXPECT_EQ(tab->discussionToggle() != nullptr, c.summary && !c.summary->topics.empty())
            << c.what;
        // Two ready cases, "topics only" and "an empty overview", get a picture here, and the
        // unfinished ones are named by their state. The other two ready cases get none.
        if (c.state == NoteState::ready && c.summary && c.turns)
            writeSnapshot(&window,
                          QStringLiteral("summary-empty-") +
                              (c.text ? QStringLiteral("topics") : QStringLiteral("blank")));
        else if (c.state != NoteState::ready)
            writeSnapshot(&window, "summary-empty-" + rawValue(c.state));
    }
}

// The overview, the points and the topics' text stand 3 points further apart per line than
// plain wrapped text of the same font and width.
TEST_F(SummaryTab, BodyTextHasThreePointsBetweenLines)
{
    Note note = readyNote();
    const QString longText = longBody;
    note.summary->overview->text = longText;
    note.summary->actions.front().text = longText;
    note.summary->topics.front().text = longText;
    show(note, {}, false);
    ASSERT_TRUE(waitUntil([&] { return tab->groupsPlaced(); }));
    int checked = 0;
    for (QLabel* label : tab->findChildren<QLabel*>()) {
        // The label's text is rich text, so the plain wording is matched through its accessible
        // name.
        if (label->accessibleName() != longText)
            continue;
        ++checked;
        EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        // A plain label with the same font and width gives the height without the added gap, so
        // what remains is the gap alone.
        QLabel plain(longText);
        plain.setFont(label->font());
        plain.setWordWrap(true);
        const int width = 300;
        const int plainHeight = plain.heightForWidth(width);
        // The height is in whole pixels and the line spacing may be fractional, so the quotient is
        // rounded rather than cut off.
        const int lines = int(std::lround(plainHeight / QFontMetricsF(plain.font()).lineSpacing()));
        ASSERT_GE(lines, 3);
        const int extra = label->heightForWidth(width) - plainHeight;
        // Four lines have three gaps, so 9 extra points are expected and 8 to 13 pass: one less
        // for rounding, or a gap after the last line as well plus one.
        EXPECT_GE(extra, 3 * (lines - 1) - 1) << lines << " lines";
        EXPECT_LE(extra, 3 * lines + 1) << lines << " lines";
    }
    // The overview, one action and one topic. The topic's section is closed, but findChildren
    // returns hidden labels too and heightForWidth does not need them shown.
    EXPECT_EQ(checked, 3);
    EXPECT_TRUE(visibleTexts().contains(longText));
    writeSnapshot(&window, QStringLiteral("summary-line-spacing"));
}

// The summary's body is rich text (for its line gap): its picture fails when a body is cut,
// short of its lines or narrower than a word.
TEST_F(SummaryTab, ACutBodyFailsItsPicture)
{
    Note note = readyNote();
    const QString overview = longBody;
    note.summary->overview->text = overview;
    show(note, {}, false);
    // Measured as the picture would be: shown and laid out.
    ASSERT_TRUE(waitUntil([&] { return tab->isVisible() && visibleTexts().contains(overview); }));
    // Runs the pending layout requests now, so that cutTexts measures final sizes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QLabel* body = nullptr;
    for (QLabel* label : tab->findChildren<QLabel*>())
        if (label->accessibleName() == overview)
            body = label;
    ASSERT_TRUE(body);
    ASSERT_EQ(body->textFormat(), Qt::RichText);
    // Nothing may be reported before the label is squeezed; otherwise the result below would prove
    // nothing.
    EXPECT_EQ(cutTexts(&window), QStringList());
    // Room for a single line, while the text needs several.
    body->setFixedHeight(QFontMetrics(body->font()).height());
    QStringList cut = cutTexts(&window);
    ASSERT_EQ(cut.size(), 1) << cut.join("; ").toStdString();
    EXPECT_TRUE(cut.first().contains(overview)) << cut.first().toStdString();

    // Word wrap has no place to break 90 letters in a row, so the label ends up narrower than its
    // word.
    const QString longWord = QStringLiteral("Write ") + QString(90, QLatin1Char('m'));
    note = readyNote();
    note.summary->actions.front().text = longWord;
    // This deletes the first tab, and body with it.
    show(note, {}, false);
    ASSERT_TRUE(waitUntil([&] { return tab->isVisible() && visibleTexts().contains(longWord); }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    cut = cutTexts(&window);
    EXPECT_TRUE(cut.filter(longWord).size() == 1) << cut.join("; ").toStdString();
}

TEST_F(SummaryTab, OverviewSourcesGroupsAndDiscussion)
{
    Note note = readyNote();
    show(note, {}, false);
    EXPECT_FALSE(tab->sourcesExpanded());
    EXPECT_FALSE(tab->discussionExpanded());
    // Two points carry citations while both sections are closed.
    EXPECT_EQ(citations().size(), 2);
    const QStringList texts = visibleTexts();
    EXPECT_TRUE(texts.contains(note.summary->overview->text));
    EXPECT_TRUE(texts.contains("ACTION ITEMS") || texts.contains("Action items"));
    // Each toggle opens its own section; together they bring the visible citations from two to
    // four.
    tab->sourcesToggle()->click();
    tab->discussionToggle()->click();
    EXPECT_TRUE(tab->sourcesExpanded());
    EXPECT_TRUE(tab->discussionExpanded());
    EXPECT_EQ(citations().size(), 4);
    EXPECT_TRUE(visibleTexts().contains("The budget needs a second look."));
    writeSnapshot(&window, "summary-open");
    // A point's citation plays from its moment.
    SummaryCitation* first = citations().first();
    first->open();
    ASSERT_TRUE(waitUntil([&] { return first->isShowing(); }));
    // The popover's button is found by its label. If none matched, nothing would be clicked and
    // the check on plays would fail.
    for (auto* button : first->popover()->findChildren<ThemedButton*>())
        if (button->text() == "Play from here")
            button->click();
    EXPECT_EQ(plays, std::vector<qint64>{8'000});

    // Without audio every citation stays, but none plays.
    note.audioRemoved = true;
    // Builds a new tab for the changed note, so the citation has to be looked up again; first is
    // gone.
    show(note, {}, false);
    SummaryCitation* silent = citations().first();
    silent->open();
    ASSERT_TRUE(waitUntil([&] { return silent->isShowing(); }));
    EXPECT_TRUE(silent->popover()->findChildren<ThemedButton*>().isEmpty());
}

TEST_F(SummaryTab, QuestionsInEachState)
{
    Note note = readyNote();
    // The order matters below: index 0 is the question still asking and index 3 the failed one.
    std::vector<NoteQuestion> questions{
        question("When do we ship?", NoteQuestion::State::asking()),
        question("Who writes the notes?",
                 NoteQuestion::State::answered(
                     {{"You write the release notes.", 30'000, "I will write it up"}})),
        question("What about hiring?", NoteQuestion::State::notFound()),
        question("And the budget?",
                 NoteQuestion::State::failed("The connection was lost. Try again."))};
    show(note, questions);
    const QStringList texts = visibleTexts();
    for (const QString expected :
         {"Checking the transcript…", "You write the release notes.",
          "Couldn’t find that in this recording.", "The connection was lost. Try again."})
        EXPECT_TRUE(texts.contains(expected)) << expected.toStdString();
    writeSnapshot(&window, "summary-questions");

    // "Try again" waits while another question of the note is asking: the controller would
    // drop the failed question and send nothing.
    AskRecordingView* ask = tab->askView();
    // Just the failed question offers a retry; the one whose answer was not found does not.
    ASSERT_EQ(ask->retryButtons().size(), 1);
    EXPECT_FALSE(ask->retryButtons().first()->isEnabled());
    questions[0].state = NoteQuestion::State::notFound();
    // Updates the tab in place, so ask stays valid, but the retry buttons are fetched anew instead
    // of being kept across the update.
    tab->setNote(note, questions, true, note.summaryGroups());
    ASSERT_EQ(ask->retryButtons().size(), 1);
    EXPECT_TRUE(ask->retryButtons().first()->isEnabled());
    ask->retryButtons().first()->click();
    // show() and setNote() were given copies of the questions, so the ids here still match those
    // in the tab.
    EXPECT_EQ(retried, QList<QUuid>{questions[3].id});

    // With asking turned off the whole view is hidden, including questions that already exist.
    show(note, questions, false);
    EXPECT_FALSE(tab->askView()->isVisibleTo(tab));
    EXPECT_TRUE(visibleTexts().filter("Checking").isEmpty());
}

TEST_F(SummaryTab, DraftRules)
{
    Note note = readyNote();
    show(note);
    AskRecordingView* ask = tab->askView();
    QLineEdit* field = ask->field();
    struct Case
    {
        QString draft;
        bool ready;
    };
    // A draft needs two characters, not counting spaces around it: " a   " has one, "ok" has two.
    // The é with an extra accent is two code units but one character, so it is refused.
    const Case cases[] = {{" a   ", false}, {"a    b", true}, {"é\u0301", false}, {"  ok  ", true}};
    for (const Case& c : cases) {
        field->setText(c.draft);
        EXPECT_EQ(ask->sendButton()->isEnabled(), c.ready) << c.draft.toStdString();
        QTest::keyClick(field, Qt::Key_Return);
        // Return empties the field just when the draft was sent; a refused draft stays for further
        // typing.
        EXPECT_EQ(field->text().isEmpty(), c.ready);
    }
    // Drafts are passed on as typed: the spaces count for nothing in the check but are not
    // removed.
    EXPECT_EQ(asked, (QStringList{"a    b", "  ok  "}));

    // 800 pasted characters keep the first 500; a grapheme with marks counts once.
    field->setText(QString(800, QChar('x')));
    EXPECT_EQ(field->text(), QString(500, QChar('x')));
    QString accented;
    // 501 letters with their accents are 1,002 QChars. The limit of 500 characters keeps 1,000 of
    // them, which is why left(1000) is expected below.
    for (int i = 0; i < 501; ++i)
        accented += QStringLiteral("e\u0301");
    field->setText(accented);
    EXPECT_EQ(field->text(), accented.left(1000));

    // While any question asks, typing works but nothing is sent.
    asked.clear();
    tab->setNote(note, {question("When?", NoteQuestion::State::asking())}, true,
                 note.summaryGroups());
    field->setText(QStringLiteral("Another question"));
    EXPECT_FALSE(ask->sendButton()->isEnabled());
    // Return is a second way to send, so it has to be blocked as well as the button, and the draft
    // must survive it.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_EQ(field->text(), QStringLiteral("Another question"));
}

} // namespace
