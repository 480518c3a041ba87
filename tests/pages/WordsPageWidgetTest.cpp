/*
 * Tests the words page by itself, inside the main window, and through the sheet that reviews a
 * suggestion or edits an entry. History and dictionary entries are mostly written to the defaults
 * before the model is made; the model then works out suggestions from them in the background, and
 * settle() has to wait for that before rows are counted. Clicks and keys are simulated, while
 * fields are mostly filled directly. Each outcome is checked in the page and in the model or the
 * stored values. The last test builds a sheet alone and needs no model.
 */
#include "app/AppModelFixture.h"
#include "pages/MainAppView.h"
#include "pages/WordSuggestionReview.h"
#include "pages/WordsView.h"
#include "support/WidgetSnapshots.h"
#include "ui/ClampedText.h"
#include "ui/PageFrame.h"
#include "ui/Placeholders.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QtTest/qtestspontaneevent.h>

using namespace AppModelTest;

namespace {

using TestKind = DictionaryTestPhase::Kind;

// The capital inside each word is what turns it into a suggestion without any dictionary entry.
// The order counts, since tests take words from the front: GitHub is the first and iPhone the
// second.
const QStringList mixedCaseWords{
    QStringLiteral("GitHub"),      QStringLiteral("iPhone"),     QStringLiteral("McDonald"),
    QStringLiteral("YouTube"),     QStringLiteral("PowerPoint"), QStringLiteral("JavaScript"),
    QStringLiteral("LinkedIn"),    QStringLiteral("WordPress"),  QStringLiteral("DreamWorks"),
    QStringLiteral("PlayStation"), QStringLiteral("FedEx"),      QStringLiteral("MasterCard")};

// Lays out what changed since the last turn of the event loop, then writes the picture.
void snapshot(QWidget* widget, const QString& name)
{
    QCoreApplication::processEvents();
    writeSnapshot(widget, name);
}

// addHistory() and addSuggestions() write to the store without telling a model that already
// exists, so tests call them before make().
class WordsPage : public Fixture
{
public:
    void addHistory(const QString& text)
    {
        TranscriptEntry e;
        // Each entry gets an id of its own, so two dictations with equal text remain two entries.
        e.id = QUuid::createUuid();
        e.createdAt = Timestamp::now();
        e.text = text;
        e.source = QStringLiteral("Editor");
        // A temporary store over the same defaults that the model reads when it is made.
        AppDataStore(*defaults, pending).addHistory(e);
    }
    // A dictation that gives one suggestion for each of the first `count` mixed-case words.
    void addSuggestions(int count)
    {
        // With a count of 2 the text is "Use GitHub and iPhone". The list has twelve words, and
        // mid() gives just those if more are asked for.
        addHistory(QStringLiteral("Use ") +
                   mixedCaseWords.mid(0, count).join(QStringLiteral(" and ")));
    }

    // The page comes back shown and settled, so a test may count its rows and ask isVisible() at
    // once.
    std::unique_ptr<WordsView> show(AppModel& m)
    {
        auto view = std::make_unique<WordsView>(m);
        view->resize(900, 1000);
        view->show();
        settle(m);
        return view;
    }

    void settle(AppModel& m)
    {
        // The model's answer comes first, then the events it left behind, so that the page has
        // taken up the change on return. A wait that runs out fails the test but does not stop it.
        EXPECT_TRUE(waitUntil([&] { return !m.isRefreshingWordSuggestions(); }));
        QCoreApplication::processEvents();
    }

    // The accessible name is tried as well as the text, since names such as "Dismiss GitHub" say
    // which entry a button acts on. Hidden buttons are found too, and null means that there is no
    // such button.
    static QAbstractButton* button(QWidget* row, const QString& name)
    {
        for (auto* b : row->findChildren<QAbstractButton*>())
            if (b->accessibleName() == name || b->text() == name)
                return b;
        return nullptr;
    }

    // Reads the stored list and not the model's, so it shows what would outlast the model. A
    // missing key counts as an empty list.
    QStringList dismissed() const
    {
        return defaults->stringArray(AppDataStore::dismissedKey).value_or(QStringList());
    }

    // Records a test phrase and hands it to the transcription.
    std::shared_ptr<FakeTranscriber::Call> recordTestPhrase(WordsView& view)
    {
        // The same button starts and stops the recording, so the phase has to reach `recording`
        // before the second click, or that click would not be a stop.
        QTest::mouseClick(view.testButton(), Qt::LeftButton);
        EXPECT_TRUE(
            waitUntil([&] { return model->dictionaryTestPhase().kind() == TestKind::recording; }));
        microphone->play(1.0, 0.1f);
        QCoreApplication::processEvents();
        // Taken right before the stop. Calls from earlier phrases remain in the list, and only a
        // growth by this click proves that there is a new one; otherwise the result is null.
        const size_t before = transcriber.calls.size();
        QTest::mouseClick(view.testButton(), Qt::LeftButton);
        return transcriber.calls.size() > before ? transcriber.calls.back() : nullptr;
    }
};

TEST_F(WordsPage, an_empty_page_shows_the_header_spellings_and_snippets)
{
    AppModel& m = make(false);
    auto view = show(m);
    // Without suggestions the whole section goes, while spellings and snippets stay and say that
    // they are empty.
    EXPECT_FALSE(view->suggestionsSection()->isVisible());
    EXPECT_TRUE(view->spellingsEmptyState()->isVisible());
    EXPECT_TRUE(view->snippetsEmptyState()->isVisible());
    EXPECT_EQ(view->testButton()->text(), QStringLiteral("Test voice"));
    EXPECT_EQ(view->testButton()->symbol(), QStringLiteral("mic.fill"));
    EXPECT_EQ(view->testButton()->accessibleDescription(),
              QStringLiteral("Records one phrase and fills Mistaken text with the transcription"));
    EXPECT_EQ(view->testHint()->text(),
              QStringLiteral("Paste a mistaken transcription, or test a word to fill it in. "
                             "Leave it blank to help recognize the term."));
    snapshot(view.get(), QStringLiteral("words-empty"));
}

// Four rows are the limit of the closed list. Four suggestions need no button, five leave 5 - 4 =
// 1 for "Show 1 more", and twelve leave 8.
TEST_F(WordsPage, four_rows_show_until_the_list_is_expanded)
{
    struct Case
    {
        int suggestions;
        QString expand; // empty: no button
    };
    for (const Case& c : {Case{4, QString()}, Case{5, QStringLiteral("Show 1 more")},
                          Case{12, QStringLiteral("Show 8 more")}}) {
        SCOPED_TRACE(c.suggestions);
        // A fresh history for each case.
        model.reset();
        account.reset();
        defaults = Defaults::inMemory();
        addSuggestions(c.suggestions);
        AppModel& m = make(false);
        auto view = show(m);
        ASSERT_EQ(int(m.wordSuggestions().size()), c.suggestions);
        // The number is that of all suggestions and not of the rows shown: with twelve it reads 12
        // above four rows, and it stays 12 when the list is opened.
        EXPECT_EQ(view->suggestionCount()->text(), QString::number(c.suggestions));
        EXPECT_EQ(view->suggestionRows().size(), 4);
        EXPECT_EQ(view->expandButton()->isVisible(), !c.expand.isEmpty());
        snapshot(view.get(), QStringLiteral("words-%1-suggestions").arg(c.suggestions));
        if (c.expand.isEmpty())
            continue;
        EXPECT_EQ(view->expandButton()->text(), c.expand);
        QTest::mouseClick(view->expandButton(), Qt::LeftButton);
        EXPECT_EQ(view->suggestionRows().size(), c.suggestions);
        EXPECT_EQ(view->expandButton()->text(), QStringLiteral("Show fewer"));
        EXPECT_EQ(view->suggestionCount()->text(), QString::number(c.suggestions));
        snapshot(view.get(), QStringLiteral("words-%1-suggestions-expanded").arg(c.suggestions));
    }
}

TEST_F(WordsPage, suggestion_rows_name_their_buttons_and_a_dismissal_leaves_at_once)
{
    addSuggestions(2);
    // A third suggestion beside GitHub and iPhone. This heard form is matched with the saved
    // spelling "Kubernetes", whose name the row then bears.
    addHistory(QStringLiteral("the cubernetes cluster"));
    ASSERT_TRUE(
        AppDataStore(*defaults, pending).addDictionaryEntry(QStringLiteral("Kubernetes"), {}));
    AppModel& m = make(false);
    auto view = show(m);
    // These pointers are good only until the list changes, so the rows are asked for again after
    // the dismissal.
    const QList<QWidget*> rows = view->suggestionRows();
    ASSERT_EQ(rows.size(), 3);
    // Titled by the dictionary spelling when there is one, else by the first form.
    EXPECT_TRUE(button(rows[0], QStringLiteral("Review spellings for Kubernetes")));
    EXPECT_TRUE(button(rows[0], QStringLiteral("Dismiss Kubernetes")));
    EXPECT_TRUE(button(rows[1], QStringLiteral("Review spellings for GitHub")));
    QAbstractButton* dismiss = button(rows[1], QStringLiteral("Dismiss GitHub"));
    ASSERT_TRUE(dismiss);
    EXPECT_EQ(dismiss->size(), QSize(24, 24));

    QTest::mouseClick(dismiss, Qt::LeftButton);
    // The store keeps the word in lower case and not the title shown in the row.
    EXPECT_EQ(dismissed(), QStringList{QStringLiteral("github")});
    EXPECT_EQ(view->suggestionRows().size(), 2); // before the worker answers
    // Checked a second time after the worker is done, because its answer must not bring the
    // dismissed row back.
    settle(m);
    EXPECT_EQ(view->suggestionRows().size(), 2);
    EXPECT_EQ(view->suggestionCount()->text(), QStringLiteral("2"));
}

TEST_F(WordsPage, the_spelling_form_adds_or_refuses_and_keeps_its_text)
{
    AppModel& m = make(false);
    auto view = show(m);
    // A heard form alone has no spelling to correct to, so the form is refused. The text stays in
    // the field for the user to complete.
    view->spokenFormField()->setText(QStringLiteral("cube and eighties"));
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    EXPECT_EQ(view->wordMessageLabel()->text(), WordsView::wordRefusal);
    EXPECT_TRUE(view->wordMessageLabel()->isVisible());
    EXPECT_EQ(view->spokenFormField()->text(), QStringLiteral("cube and eighties"));

    // Return in either field adds.
    view->wordField()->setText(QStringLiteral("Kubernetes"));
    QTest::keyClick(view->wordField(), Qt::Key_Return);
    EXPECT_FALSE(view->wordMessageLabel()->isVisible());
    EXPECT_TRUE(view->wordField()->text().isEmpty());
    EXPECT_TRUE(view->spokenFormField()->text().isEmpty());
    ASSERT_EQ(m.dictionaryEntries().size(), 1u);

    // The same spelling again, without a heard form, is refused.
    view->wordField()->setText(QStringLiteral("Kubernetes"));
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    EXPECT_TRUE(view->wordMessageLabel()->isVisible());

    // Other letter case with a new heard form grows the saved entry.
    view->wordField()->setText(QStringLiteral("kubernetes"));
    view->spokenFormField()->setText(QStringLiteral("Cubernetes"));
    QTest::keyClick(view->spokenFormField(), Qt::Key_Return);
    ASSERT_EQ(m.dictionaryEntries().size(), 1u);
    // The refused add kept its heard form, which the next add took along.
    EXPECT_EQ(m.dictionaryEntries()[0].spokenForms,
              (QStringList{QStringLiteral("cube and eighties"), QStringLiteral("Cubernetes")}));

    ASSERT_TRUE(m.dataStore().addDictionaryEntry(QStringLiteral("Figma"), {}));
    // The line before went past the model to the store, so the model has to be given the new list
    // by hand. Without this the page would not learn of Figma.
    m.setDictionaryEntries(m.dataStore().dictionaryEntries());
    const QList<QWidget*> rows = view->spellingRows();
    ASSERT_EQ(rows.size(), 2);
    // Collects the row's texts in child order: the spelling first, then the line of heard forms if
    // the entry has any.
    const auto texts = [](QWidget* row) {
        QStringList out;
        for (auto* t : row->findChildren<ClampedText*>())
            out << t->text();
        return out;
    };
    // Figma was added last and still stands first, so rows do not follow the order of adding.
    // Having no heard forms, its row has a single text.
    EXPECT_EQ(texts(rows[0]), QStringList{QStringLiteral("Figma")});
    EXPECT_EQ(texts(rows[1]),
              (QStringList{QStringLiteral("Kubernetes"),
                           QStringLiteral("Also corrects: cube and eighties, Cubernetes")}));
    EXPECT_TRUE(button(rows[1], QStringLiteral("Edit Kubernetes")));
    snapshot(view.get(), QStringLiteral("words-spellings"));

    // The removal takes effect within the click; neither the model nor the page is waited for.
    QTest::mouseClick(button(rows[0], QStringLiteral("Remove Figma")), Qt::LeftButton);
    EXPECT_EQ(m.dictionaryEntries().size(), 1u);
    EXPECT_EQ(view->spellingRows().size(), 1);
}

// Return in the trigger field neither saves nor complains, unlike Return in the spelling form.
// Only the button judges the snippet, and a trigger without an expansion is refused with the
// trigger kept.
TEST_F(WordsPage, snippets_save_only_from_the_button_and_cut_long_texts)
{
    AppModel& m = make(false);
    auto view = show(m);
    view->triggerField()->setText(QStringLiteral("my address"));
    QTest::keyClick(view->triggerField(), Qt::Key_Return);
    EXPECT_TRUE(m.snippets().empty());
    EXPECT_FALSE(view->snippetMessageLabel()->isVisible());
    QTest::mouseClick(view->snippetSaveButton(), Qt::LeftButton);
    EXPECT_EQ(view->snippetMessageLabel()->text(), WordsView::snippetRefusal);
    EXPECT_EQ(view->triggerField()->text(), QStringLiteral("my address"));

    // Doubled to be longer than both limits below: the field grows to four lines at most, and a
    // saved row shows three.
    const QString address =
        QStringLiteral(
            "Ondrel Ltd, 12 Long Street, Springfield. Deliveries go to the back door between nine "
            "and five; ring twice and wait, since the workshop is loud. Parcels too large for the "
            "door are left with the neighbours at number fourteen, who kindly keep them for us. "
            "Please write the order number on every box.")
            .repeated(2);
    view->expansionField()->setPlainText(address);
    QCoreApplication::processEvents();
    EXPECT_EQ(view->expansionField()->visibleLines(), 4);
    // Four lines of text and 18 pixels around them, give or take one for rounding. With a line
    // spacing of 17 that would be 4 * 17 + 18 = 86.
    EXPECT_NEAR(view->expansionField()->height(),
                4 * view->expansionField()->editor()->fontMetrics().lineSpacing() + 18, 1);
    // The rest scrolls.
    EXPECT_GT(view->expansionField()->editor()->verticalScrollBar()->maximum(), 0);
    snapshot(view.get(), QStringLiteral("words-snippet-field-four-lines"));

    QTest::mouseClick(view->snippetSaveButton(), Qt::LeftButton);
    ASSERT_EQ(m.snippets().size(), 1u);
    EXPECT_FALSE(view->snippetMessageLabel()->isVisible());
    EXPECT_TRUE(view->triggerField()->text().isEmpty());
    // The save empties the field at once, but its height follows with the next turn of the event
    // loop. It then shrinks from four lines to one.
    QCoreApplication::processEvents();
    EXPECT_EQ(view->expansionField()->visibleLines(), 1);
    ASSERT_EQ(view->snippetRows().size(), 1);
    auto* expansion = view->snippetRows()[0]->findChild<ClampedText*>();
    ASSERT_TRUE(expansion);
    EXPECT_EQ(expansion->shownLines(), 3);
    // The saved snippet is longer than the three lines shown, so the row has to mark its text as
    // cut.
    EXPECT_TRUE(expansion->isCut());
    snapshot(view.get(), QStringLiteral("words-snippets"));

    QTest::mouseClick(button(view->snippetRows()[0], QStringLiteral("Remove my address")),
                      Qt::LeftButton);
    EXPECT_TRUE(m.snippets().empty());
    EXPECT_TRUE(view->snippetsEmptyState()->isVisible());
}

TEST_F(WordsPage, the_voice_test_shows_each_phase_and_fills_the_mistaken_text_once)
{
    AppModel& m = make();
    auto view = show(m);
    // Text the user typed earlier. It has to survive recording and transcribing, and gives way
    // only when a result arrives.
    view->spokenFormField()->setText(QStringLiteral("typed"));
    view->wordField()->setText(QStringLiteral("Kubernetes"));

    QTest::mouseClick(view->testButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return m.dictionaryTestPhase().kind() == TestKind::recording; }));
    EXPECT_EQ(view->testButton()->text(), QStringLiteral("Stop"));
    EXPECT_EQ(view->testButton()->symbol(), QStringLiteral("stop.fill"));
    EXPECT_EQ(view->testHint()->text(), QStringLiteral("Say the name or phrase, then click Stop."));
    snapshot(view.get(), QStringLiteral("words-test-recording"));
    microphone->play(1.0, 0.1f);
    QCoreApplication::processEvents();
    QTest::mouseClick(view->testButton(), Qt::LeftButton);
    // The click itself moves the phase on, so there is no wait here. With the button disabled in
    // this phase, a further press cannot start another test over the running one.
    ASSERT_EQ(m.dictionaryTestPhase().kind(), TestKind::transcribing);
    // The fake keeps the call open until answer() is called, so the phase lasts as long as the
    // checks need it.
    auto call = transcriber.calls.back();
    EXPECT_EQ(view->testButton()->text(), QStringLiteral("Checking…"));
    EXPECT_FALSE(view->testButton()->isEnabled());
    EXPECT_EQ(view->testHint()->text(), QStringLiteral("Checking what was heard…"));
    EXPECT_EQ(view->spokenFormField()->text(), QStringLiteral("typed"));
    snapshot(view.get(), QStringLiteral("words-test-transcribing"));

    call->answer(QStringLiteral("Cubernetes"));
    ASSERT_TRUE(waitUntil([&] { return m.dictionaryTestPhase().kind() == TestKind::result; }));
    EXPECT_EQ(view->spokenFormField()->text(), QStringLiteral("Cubernetes"));
    // The result goes to the heard form only. The spelling is what the user wants to see written,
    // so what was heard must not replace it.
    EXPECT_EQ(view->wordField()->text(), QStringLiteral("Kubernetes"));
    EXPECT_EQ(view->testHint()->text(), QStringLiteral("Heard: “Cubernetes”"));
    EXPECT_EQ(view->testButton()->text(), QStringLiteral("Test voice"));
    snapshot(view.get(), QStringLiteral("words-test-result"));

    // Only the change to a result fills the field; later changes leave the user's edit.
    view->spokenFormField()->setText(QStringLiteral("edited"));
    // Changes the phase once more without bringing a new result, which is the case in which an
    // edit could be lost.
    m.cancelDictionaryTest();
    EXPECT_EQ(view->spokenFormField()->text(), QStringLiteral("edited"));

    auto failing = recordTestPhrase(*view);
    ASSERT_TRUE(failing);
    // An empty answer means that nothing was understood. The phase becomes `failed`, the hint
    // turns to the warning colour, and the field keeps the user's text.
    failing->answer(QString());
    ASSERT_TRUE(waitUntil([&] { return m.dictionaryTestPhase().kind() == TestKind::failed; }));
    EXPECT_EQ(view->testHint()->text(),
              QStringLiteral("Ondrel did not hear a clear phrase. Try again."));
    EXPECT_EQ(view->testHint()->palette().color(QPalette::WindowText), Theme::warning());
    EXPECT_EQ(view->spokenFormField()->text(), QStringLiteral("edited"));
    snapshot(view.get(), QStringLiteral("words-test-failed"));
}

TEST_F(WordsPage, leaving_the_page_mid_test_cancels_it_and_minimising_does_not)
{
    AppModel& m = make();
    MainAppView::Parts parts;
    // An empty widget is enough for this section, since the test only needs somewhere to go and
    // return from.
    parts.pages[AppSection::home] = [](AppModel&) -> QWidget* { return new QWidget; };
    parts.pages[AppSection::words] = [](AppModel& model) -> QWidget* {
        return new WordsView(model);
    };
    MainAppView main(m, std::move(parts));
    m.setSelectedSection(AppSection::words);
    main.resize(1000, 800);
    main.show();
    auto* view = qobject_cast<WordsView*>(main.page());
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitUntil([&] { return view->isVisible(); }));

    QTest::mouseClick(view->testButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return m.dictionaryTestPhase().kind() == TestKind::recording; }));
    // A spontaneous hide (the window minimised) is not leaving.
    QHideEvent minimised;
    // QEvent marks events that come from the window system as spontaneous and offers no public way
    // to set the mark. This QtTest class can set it.
    QSpontaneKeyEvent::setSpontaneous(&minimised);
    // notify(), not sendEvent(): sendEvent() clears the spontaneous flag.
    QCoreApplication::instance()->notify(view, &minimised);
    EXPECT_EQ(m.dictionaryTestPhase().kind(), TestKind::recording);

    m.setSelectedSection(AppSection::home);
    // Checked without a wait: the recording must have ended by the time the section has changed,
    // or the microphone would stay in use behind another page.
    EXPECT_EQ(m.dictionaryTestPhase().kind(), TestKind::idle);
    m.setSelectedSection(AppSection::words);
    // The page was made anew on the return, so the earlier pointer is no longer valid and the idle
    // button belongs to another object.
    view = qobject_cast<WordsView*>(main.page());
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitUntil([&] { return view->isVisible(); }));
    EXPECT_EQ(view->testButton()->text(), QStringLiteral("Test voice"));

    // Closing the window leaves the page too.
    QTest::mouseClick(view->testButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return m.dictionaryTestPhase().kind() == TestKind::recording; }));
    // Closing hides the window from within the program. The hide event that reaches the page is
    // therefore not spontaneous, and it counts as leaving.
    main.close();
    EXPECT_EQ(m.dictionaryTestPhase().kind(), TestKind::idle);
}

// The page in the main window, as the program shows it.
struct MainWithWords
{
    explicit MainWithWords(AppModel& m)
        : main(m, parts())
    {
        m.setSelectedSection(AppSection::words);
    }

    // Static, because the constructor calls it in the initialiser of `main`, before the object is
    // complete.
    static MainAppView::Parts parts()
    {
        MainAppView::Parts parts;
        // Empty widgets for the sections that tests switch to. Each page comes from a function, so
        // the window can make a new one on every visit.
        for (AppSection section : {AppSection::home, AppSection::notes})
            parts.pages[section] = [](AppModel&) -> QWidget* { return new QWidget; };
        parts.pages[AppSection::words] = [](AppModel& model) -> QWidget* {
            return new WordsView(model);
        };
        return parts;
    }

    // Null while another section is chosen, as the cast fails on a plain widget. Ask again after
    // every section change and do not keep the old pointer.
    WordsView* view() const { return qobject_cast<WordsView*>(main.page()); }

    MainAppView main;
};

// Leaving and coming back starts the page afresh: a closed window counts as leaving.
TEST_F(WordsPage, leaving_by_closing_the_window_empties_the_fields_and_messages)
{
    // One more than the closed list shows, so the expand button exists and its state can be
    // checked after the return.
    addSuggestions(5);
    AppModel& m = make(false);
    MainWithWords shell(m);
    shell.main.resize(1000, 800);
    shell.main.show();
    WordsView* view = shell.view();
    ASSERT_TRUE(view);
    settle(m);
    ASSERT_TRUE(view->expandButton()->isVisible());
    QTest::mouseClick(view->expandButton(), Qt::LeftButton);
    view->spokenFormField()->setText(QStringLiteral("cubernetes"));
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    view->triggerField()->setText(QStringLiteral("my email"));
    QTest::mouseClick(view->snippetSaveButton(), Qt::LeftButton);
    // Both messages have to be up before the window closes; otherwise the checks after the return
    // would pass without anything having been reset.
    ASSERT_TRUE(view->wordMessageLabel()->isVisibleTo(view));
    ASSERT_TRUE(view->snippetMessageLabel()->isVisibleTo(view));
    view->expansionField()->setPlainText(QStringLiteral("ana@example.com"));

    shell.main.close();
    shell.main.show();
    // The window keeps the same page object over closing and showing, unlike a change of section.
    // The empty fields below are thus the work of a reset and not of a new page.
    ASSERT_EQ(shell.view(), view);
    settle(m);
    for (QLineEdit* field : {view->wordField(), view->spokenFormField(), view->triggerField()})
        EXPECT_TRUE(field->text().isEmpty()) << field->accessibleName().toStdString();
    EXPECT_TRUE(view->expansionField()->toPlainText().isEmpty());
    EXPECT_FALSE(view->wordMessageLabel()->isVisibleTo(view));
    EXPECT_FALSE(view->snippetMessageLabel()->isVisibleTo(view));
    // The list had been opened to five rows before the window closed and has to be back at four,
    // which leaves 5 - 4 = 1 for the button.
    EXPECT_EQ(view->suggestionRows().size(), WordsView::collapsedSuggestions);
    EXPECT_EQ(view->expandButton()->text(), QStringLiteral("Show 1 more"));
}

// A title of 80 characters wraps and is cut inside its row at the smallest window: the row's
// buttons and the forms' buttons stay whole in the page.
TEST_F(WordsPage, a_long_suggestion_title_keeps_the_page_inside_the_window)
{
    // Eight letters, ten times, make the 80 characters. There is no space to wrap at, so the title
    // has to break within the word.
    const QString longest = QStringLiteral("MegaCorp").repeated(10);
    addHistory(QStringLiteral("Push it to ") + longest + QStringLiteral(" now."));
    AppModel& m = make(false);
    MainWithWords shell(m);
    shell.main.resize(940, 600);
    shell.main.show();
    settle(m);
    WordsView* view = shell.view();
    ASSERT_TRUE(view);
    ASSERT_EQ(view->suggestionRows().size(), 1);
    QWidget* row = view->suggestionRows().front();
    QCoreApplication::processEvents();
    // The viewport's rectangle is the part of the page that can be seen without scrolling, in the
    // viewport's own coordinates.
    const QRect page = view->page()->viewport()->rect();
    // Moves the widget's corner into viewport coordinates and asks for its whole rectangle. In a
    // viewport 700 wide, a button of 24 at x = 690 would end past the edge and fail, although most
    // of its left part shows.
    const auto inside = [&](QWidget* w) {
        return page.contains(QRect(w->mapTo(view->page()->viewport(), QPoint(0, 0)), w->size()));
    };
    QList<QWidget*> buttons{button(row, QStringLiteral("Review spellings for ") + longest),
                            button(row, QStringLiteral("Dismiss ") + longest), view->addButton(),
                            view->snippetSaveButton()};
    for (QWidget* b : buttons) {
        // button() gives null when a name does not match, so each pointer is checked before its
        // geometry is asked for.
        ASSERT_TRUE(b);
        EXPECT_TRUE(inside(b)) << b->accessibleName().toStdString();
    }
    auto* title = row->findChild<ClampedText*>();
    ASSERT_TRUE(title);
    // text() still gives the full title; only what is drawn gets cut.
    EXPECT_EQ(title->text(), longest);
    EXPECT_TRUE(inside(title));
    snapshot(&shell.main, QStringLiteral("words-long-title"));
}

// Any section change deletes the page: its open sheet goes with it, so nothing can act on the
// page after it is gone.
TEST_F(WordsPage, a_sheet_closes_with_its_page)
{
    addHistory(QStringLiteral("Push it to GitHub now."));
    ASSERT_TRUE(
        AppDataStore(*defaults, pending).addDictionaryEntry(QStringLiteral("Kubernetes"), {}));
    AppModel& m = make(false);
    MainWithWords shell(m);
    shell.main.resize(1000, 800);
    shell.main.show();
    settle(m);
    // One round opens the sheet for a suggestion, the other for a saved entry, so both ways of
    // opening it are covered.
    for (const QString& opener :
         {QStringLiteral("Review spellings for GitHub"), QStringLiteral("Edit Kubernetes")}) {
        SCOPED_TRACE(opener.toStdString());
        // Changes nothing in the first round, where the section is chosen already. In the second
        // it comes back from the notes and gets a new page, so view and button are fetched inside
        // the loop.
        m.setSelectedSection(AppSection::words);
        WordsView* view = shell.view();
        ASSERT_TRUE(view);
        QAbstractButton* open = button(view, opener);
        ASSERT_TRUE(open);
        QTest::mouseClick(open, Qt::LeftButton);
        // The sheet may be deleted along with its page, and a QPointer can still be asked
        // afterwards.
        QPointer<WordSuggestionReview> sheet(view->sheet());
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(sheet->isVisible());
        // A spelling that could be saved. In the round with the suggestion, a sheet that still
        // acted would raise the number of entries from 1 to 2.
        sheet->spellingField()->setText(QStringLiteral("Octocat"));

        m.setSelectedSection(AppSection::notes);
        // Pages and sheets given to deleteLater() are destroyed only when deferred deletions run,
        // so they are run here before the sheet is judged.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(!sheet || !sheet->isVisible());
        // A sheet that is still alive but hidden gets its save button pressed on purpose, and even
        // then nothing may reach the dictionary.
        if (sheet)
            QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
        EXPECT_EQ(m.dictionaryEntries().size(), 1u);
    }
}

// Adds the way from a suggestion's row to its open sheet; history and settling come from
// WordsPage.
class Review : public WordsPage
{
public:
    // Goes by the title and not by a row number, so a test does not depend on the order of rows.
    // Null means that no row has this title. The sheet stays the view's, and tests watch it with a
    // QPointer where it may close.
    WordSuggestionReview* openReview(WordsView& view, const QString& title)
    {
        for (QWidget* row : view.suggestionRows())
            if (auto* b = button(row, QStringLiteral("Review spellings for ") + title)) {
                QTest::mouseClick(b, Qt::LeftButton);
                return view.sheet();
            }
        return nullptr;
    }
};

TEST_F(Review, a_suggestion_without_a_spelling_saves_only_with_a_spelling_and_a_ticked_form)
{
    // The two dictations lead to one suggestion with two forms, Kubernetes and Cubernetes. No
    // dictionary entry exists, so the row is titled by the first form and the sheet has no
    // spelling to propose.
    addHistory(QStringLiteral("The Cubernetes cluster is down."));
    addHistory(QStringLiteral("We deployed it on Kubernetes yesterday."));
    AppModel& m = make(false);
    auto view = show(m);
    WordSuggestionReview* sheet = openReview(*view, QStringLiteral("Kubernetes"));
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->width(), 440 + 48);
    EXPECT_TRUE(view->reviewing());
    EXPECT_TRUE(sheet->spellingField()->text().isEmpty());
    EXPECT_EQ(sheet->spellingField()->accessibleName(), QStringLiteral("Preferred spelling"));
    ASSERT_EQ(sheet->formToggles().size(), 2);
    EXPECT_EQ(sheet->formToggles()[0]->text(), QStringLiteral("Kubernetes"));
    EXPECT_TRUE(sheet->formToggles()[0]->isChecked() && sheet->formToggles()[1]->isChecked());
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    ASSERT_TRUE(sheet->exampleDisclosure());
    EXPECT_FALSE(sheet->exampleLabel()->isVisible());
    snapshot(sheet, QStringLiteral("review-without-spelling"));

    // Return does nothing while saving is disabled.
    QTest::keyClick(sheet->spellingField(), Qt::Key_Return);
    EXPECT_TRUE(sheet->isVisible());
    // Blanks alone do not count as a spelling, so saving stays disabled although the field is not
    // empty.
    sheet->spellingField()->setText(QStringLiteral("   "));
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    sheet->spellingField()->setText(QStringLiteral("Kubernetes"));
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    // With a spelling in place, the ticks alone decide: with both gone, saving is disabled again.
    // Only the second form, Cubernetes, is ticked once more afterwards.
    sheet->formToggles()[0]->setChecked(false);
    sheet->formToggles()[1]->setChecked(false);
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    sheet->formToggles()[1]->setChecked(true);

    sheet->exampleDisclosure()->click();
    EXPECT_TRUE(sheet->exampleLabel()->isVisible());
    EXPECT_EQ(sheet->exampleLabel()->text(),
              QStringLiteral("We deployed it on Kubernetes yesterday."));
    EXPECT_TRUE(sheet->exampleLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    snapshot(sheet, QStringLiteral("review-example-open"));

    // Return saves the ticked form only, and only it is dismissed.
    QPointer<WordSuggestionReview> guard(sheet);
    QTest::keyClick(sheet->spellingField(), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return !guard || !guard->isVisible(); }));
    EXPECT_FALSE(view->reviewing());
    ASSERT_EQ(m.dictionaryEntries().size(), 1u);
    EXPECT_EQ(m.dictionaryEntries()[0].spelling, QStringLiteral("Kubernetes"));
    EXPECT_EQ(m.dictionaryEntries()[0].spokenForms, QStringList{QStringLiteral("Cubernetes")});
    EXPECT_EQ(dismissed(), QStringList{QStringLiteral("cubernetes")});
    // Kubernetes was not dismissed, yet nothing is left to suggest now that it is the saved
    // spelling. The page is checked again after the worker has answered, so a late answer cannot
    // bring the row back.
    EXPECT_TRUE(m.wordSuggestions().empty());
    settle(m);
    EXPECT_TRUE(view->suggestionRows().isEmpty());
}

TEST_F(Review, a_refused_save_keeps_the_sheet_open_and_dismisses_nothing)
{
    AppDataStore store(*defaults, pending);
    // Fills the dictionary to its limit, 120 words by the message below. GitHub would be number
    // 121, so the save fails although the spelling itself is new.
    for (int n = 0; n < AppDataStore::maxWords; ++n)
        ASSERT_TRUE(store.addDictionaryEntry(QStringLiteral("Word%1").arg(n), {}));
    addHistory(QStringLiteral("Push it to GitHub now."));
    AppModel& m = make(false);
    auto view = show(m);
    WordSuggestionReview* sheet = openReview(*view, QStringLiteral("GitHub"));
    ASSERT_TRUE(sheet);
    sheet->spellingField()->setText(QStringLiteral("GitHub"));
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->errorLabel()->isVisible());
    EXPECT_EQ(sheet->errorLabel()->text(),
              QStringLiteral("Couldn’t save this spelling. Use a unique spelling and up to 8 heard "
                             "versions. Your dictionary holds 120 words."));
    EXPECT_EQ(sheet->spellingField()->text(), QStringLiteral("GitHub"));
    // Dismissing belongs to a save that worked. If it came first, a refused save would lose the
    // suggestion for good.
    EXPECT_TRUE(dismissed().isEmpty());
    EXPECT_EQ(m.wordSuggestions().size(), 1u);
    snapshot(sheet, QStringLiteral("review-error"));

    QPointer<WordSuggestionReview> guard(sheet);
    // Escape leaves the sheet without saving: the view is no longer reviewing, and the dictionary
    // is still exactly full.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !guard || !guard->isVisible(); }));
    EXPECT_FALSE(view->reviewing());
    EXPECT_EQ(m.dictionaryEntries().size(), std::size_t(AppDataStore::maxWords));
}

TEST_F(Review, an_entry_edit_may_untick_every_form_and_renames_or_refuses)
{
    AppDataStore store(*defaults, pending);
    ASSERT_TRUE(store.addDictionaryEntry(QStringLiteral("Figma"), {}));
    ASSERT_TRUE(store.addDictionaryEntry(QStringLiteral("Kubernetes"), {}));
    AppModel& m = make(false);
    auto view = show(m);
    // Figma stands at index 0 and Kubernetes at 1, and the button's name includes the spelling, so
    // a wrong row would give no button.
    QWidget* kubernetes = view->spellingRows()[1];
    QTest::mouseClick(button(kubernetes, QStringLiteral("Edit Kubernetes")), Qt::LeftButton);
    WordSuggestionReview* sheet = view->sheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(view->editingEntry());
    EXPECT_EQ(sheet->spellingField()->text(), QStringLiteral("Kubernetes"));
    // The entry has no heard forms and thus no boxes to tick, and still it can be saved. The
    // review of a suggestion, in contrast, needs at least one tick.
    EXPECT_TRUE(sheet->formToggles().isEmpty());
    EXPECT_FALSE(sheet->exampleDisclosure());
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    snapshot(sheet, QStringLiteral("edit-without-heard-forms"));

    // Differs from the other entry only in letter case, so the new name counts as taken. The
    // refusal leaves the sheet open for another try.
    sheet->spellingField()->setText(QStringLiteral("figma"));
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    EXPECT_TRUE(sheet->errorLabel()->isVisible());
    sheet->spellingField()->setText(QStringLiteral("K8s"));
    QPointer<WordSuggestionReview> guard(sheet);
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !guard || !guard->isVisible(); }));
    EXPECT_FALSE(view->editingEntry());
    // The entry was renamed in place: there are still two, and K8s stands where Kubernetes was. An
    // edit also adds nothing to the dismissed words.
    ASSERT_EQ(m.dictionaryEntries().size(), 2u);
    EXPECT_EQ(m.dictionaryEntries()[1].spelling, QStringLiteral("K8s"));
    EXPECT_TRUE(dismissed().isEmpty());
}

} // namespace

// A heard form is shown and read as written: an ampersand in it is no mnemonic.
TEST(WordSuggestionReviewForms, AFormWithAnAmpersandIsReadAsWritten)
{
    WordSuggestion suggestion;
    suggestion.forms = {QStringLiteral("AT&T"), QStringLiteral("A T and T")};
    // The callback stands for the save and would accept anything; this test never presses the
    // button.
    WordSuggestionReview review(
        suggestion, [](const QString&, const QStringList&) { return true; }, false);
    ASSERT_EQ(review.formToggles().size(), 2);
    QCheckBox* toggle = review.formToggles().first();
    // Asks for the name that Qt gives to assistive programs such as screen readers, which can
    // differ from the raw text of the box.
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(toggle);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text(QAccessible::Name).toStdString(), "AT&T");
    // In a check box's text a single ampersand marks the next letter as its key. Left as it is,
    // "AT&T" would show without the sign and take Alt+T as a shortcut, so an empty shortcut shows
    // that the sign was taken literally.
    EXPECT_TRUE(toggle->shortcut().isEmpty()) << toggle->shortcut().toString().toStdString();
}
