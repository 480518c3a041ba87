/*
 * Drives the home page at two levels. Tests on HomeContent hand it plain values and counting
 * callbacks, click its buttons, and compare texts, widgets and counts. Tests on HomePage put a
 * HomeView around an AppModel from the app fixture, whose fakes stand in for the window system,
 * microphone and transcriber, and follow a dictation from click to inserted text. Pages are shown
 * before visibility is checked, because Qt reports a child of an unshown window as not visible.
 */
#include "app/AppModelFixture.h"
#include "pages/HomeContent.h"
#include "pages/HomeView.h"
#include "support/WidgetSnapshots.h"
#include "ui/ClampedText.h"
#include "ui/Spinner.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>

using Kind = HomeStep::Kind;

namespace {

// Goes into every Values built here and is spelled out again in both placeholders. The ready rows
// of the table give their step Ctrl+Space instead, so a detail text that took its shortcut from
// the wrong place would fail there.
const QString K = QStringLiteral("Ctrl+Alt+Space");
// Expected for the steps from signing in up to cursor insertion, when dictation can't run yet.
const QString setupPlaceholder =
    QStringLiteral("Once dictation is set up, click here and press Ctrl+Alt+Space.");
// Expected from the password field step onwards, including while recording and transcribing.
const QString readyPlaceholder =
    QStringLiteral("Click here, then press Ctrl+Alt+Space to dictate.");

// Sets only the step and the shortcut. Notice and transcript keep their defaults, which is what
// lets the table test expect a hidden transcript block in every row.
HomeContent::Values values(const HomeStep& step)
{
    HomeContent::Values v;
    v.step = step;
    v.shortcut = K;
    return v;
}

// One tally per callback, so a click wired to the wrong action shows up as a wrong count rather
// than passing unnoticed.
struct Counts
{
    int primary = 0, secondary = 0, copy = 0;
};

// The callbacks hold a reference to counts, so the Counts must outlive the page; the tests declare
// it first for that reason. The three lambdas are matched by position: primary, secondary, copy.
HomeActions counting(Counts& counts)
{
    return {[&counts] { ++counts.primary; }, [&counts] { ++counts.secondary; },
            [&counts] { ++counts.copy; }};
}

} // namespace

TEST(HomeContent, every_step_has_its_texts_look_and_one_action)
{
    // One row per look of the page. An empty primary means that there is no button at all, not a
    // hidden one, and then quiet and enabled are not read.
    struct Case
    {
        const char* name;
        HomeStep step;
        const char* symbol;
        Chip::Tone tone;
        QString title;
        QString detail;
        std::optional<QString> primary;
        bool quiet, enabled, link, progress;
        QString placeholder;
    };
    using enum Chip::Tone;
    // Twelve rows for eleven kinds: ready comes twice, with and without the name of an app,
    // because its title and detail differ between the two.
    const Case cases[] = {
        {"signIn", HomeStep::of(Kind::signIn), "person.crop.circle", accent, "Sign in to Ondrel",
         "One account for your phone and computer.", "Sign in to Ondrel", false, true, false, false,
         setupPlaceholder},
        {"waitingForBrowser", HomeStep::of(Kind::waitingForBrowser), "person.crop.circle", accent,
         "Finish signing in in your browser",
         // The local service's page has no Google sign-in, only its Continue button.
         "Sign in in the page that opened, then press Continue there. This window updates by "
         "itself.",
         "Cancel", true, true, true, false, setupPlaceholder},
        {"signInUnavailable", HomeStep::of(Kind::signInUnavailable), "person.crop.circle", warning,
         "Sign-in isn’t available yet", "Try signing in again in a moment.", "Try signing in again",
         false, true, false, false, setupPlaceholder},
        {"keychain", HomeStep::of(Kind::keychain), "key.fill", warning, "Unlock your saved sign-in",
         "If the system asks, enter your keyring password.", "Unlock sign-in", false, true, false,
         false, setupPlaceholder},
        {"microphone", HomeStep::of(Kind::microphone), "mic.badge.plus", accent,
         "Allow microphone access",
         "Recording starts only when you press the shortcut or the tray control.",
         "Allow microphone", false, true, false, false, setupPlaceholder},
        {"accessibility", HomeStep::of(Kind::accessibility), "text.cursor", accent,
         "Allow cursor insertion",
         "Ondrel needs this once, so it can type at your cursor. Apps already open need a "
         "restart before Ondrel can type into them.",
         "Enable cursor insertion", false, true, false, false, setupPlaceholder},
        {"secureField", HomeStep::of(Kind::secureField), "lock.fill", accent,
         "Password fields stay private",
         "Ondrel never records or inserts into password and PIN fields.", std::nullopt, false,
         false, false, false, readyPlaceholder},
        {"placement", HomeStep::of(Kind::placement), "text.cursor", accent,
         "Choose where to insert", "Click a text field to insert the finished transcript.",
         "Choose text field", false, true, false, false, readyPlaceholder},
        {"recording", HomeStep::of(Kind::recording), "waveform", recording, "Listening",
         "Press Ctrl+Alt+Space again to finish.", "Stop and insert", false, true, false, false,
         readyPlaceholder},
        {"transcribing", HomeStep::of(Kind::transcribing), "ellipsis", accent, "Transcribing",
         "Your words appear at the cursor in a moment.", "Transcribing…", false, false, false, true,
         readyPlaceholder},
        {"ready-anywhere", HomeStep::ready("Ctrl+Space", std::nullopt), "checkmark", success,
         "Ready anywhere",
         "Press Ctrl+Space anywhere and start speaking. Choose a text field when you’re ready to "
         "finish.",
         "Start dictation", false, true, false, false, readyPlaceholder},
        {"ready-in-app", HomeStep::ready("Ctrl+Space", QStringLiteral("your app")), "checkmark",
         success, "Ready in your text field",
         "Press Ctrl+Space to speak, then press it again to insert into your app.",
         "Start dictation", false, true, false, false, readyPlaceholder},
    };
    // Every step of the enumeration is in the table.
    QSet<int> kinds;
    // A set folds the two ready rows into one entry, so its size counts kinds and not rows.
    for (const Case& c : cases)
        kinds.insert(int(c.step.kind));
    // Relies on transcribing being the last enumerator and on values that run from 0 without gaps.
    // With eleven kinds its value is 10, and 10 + 1 matches the size of the set. Keep it last when
    // adding a kind, so that a missing row makes this fail.
    EXPECT_EQ(kinds.size(), int(Kind::transcribing) + 1);

    for (const Case& c : cases) {
        // Puts the row's name into each failure message, since all rows share the same lines
        // below.
        SCOPED_TRACE(c.name);
        // Fresh for each row, so the counts checked after the clicks start at 0.
        Counts counts;
        HomeContent page(values(c.step), counting(counts));
        page.resize(720, 640);
        page.show();
        EXPECT_EQ(HomeContent::symbol(c.step), c.symbol);
        EXPECT_EQ(HomeContent::tone(c.step), c.tone);
        EXPECT_EQ(page.titleLabel()->text(), c.title);
        EXPECT_EQ(page.detailLabel()->text(), c.detail);
        EXPECT_EQ(page.placeholderLabel()->text(), c.placeholder);
        EXPECT_TRUE(page.placeholderLabel()->isVisible());
        EXPECT_FALSE(page.clearButton()->isVisible());
        EXPECT_EQ(page.secondaryLink()->isVisible(), c.link);
        // The spinner turns inside the primary button, before its text.
        Spinner* spinner = page.primaryButton() ? page.primaryButton()->progress() : nullptr;
        // A missing spinner and a hidden one both count as no progress; the null check also covers
        // the row without a primary button.
        EXPECT_EQ(spinner && spinner->isVisible(), c.progress);
        if (spinner) {
            const ThemedButton* button = page.primaryButton();
            // The spinner's geometry is in its parent's coordinates, so it can be compared with
            // the button's own rect.
            EXPECT_TRUE(button->rect().contains(spinner->geometry()));
            // QRect::right() is the last column inside the rect. With text starting at x = 40 the
            // spinner may reach column 32 at most, which leaves columns 33 to 39 free between
            // them.
            EXPECT_LE(spinner->geometry().right(), button->textRect().left() - 8);
            // The text area must hold the whole label: making room for the spinner may not squeeze
            // or elide it.
            EXPECT_GE(button->textRect().width(),
                      button->fontMetrics().horizontalAdvance(button->text()));
        }
        EXPECT_FALSE(page.transcriptBlock()->isVisible());
        // An ASSERT, because the block below dereferences the button. A failure ends the whole
        // test, so later rows are not run.
        ASSERT_EQ(page.primaryButton() != nullptr, c.primary.has_value());
        if (c.primary) {
            ThemedButton* button = page.primaryButton();
            EXPECT_TRUE(button->isVisible());
            EXPECT_EQ(button->text(), *c.primary);
            EXPECT_TRUE(button->isLarge());
            // Only the "Cancel" row expects the quiet look.
            EXPECT_EQ(button->kind(),
                      c.quiet ? ThemedButtonKind::quiet : ThemedButtonKind::primary);
            EXPECT_EQ(button->isEnabled(), c.enabled);
            // The click is also sent to the disabled button of the transcribing row, where the
            // count has to stay 0.
            QTest::mouseClick(button, Qt::LeftButton);
            EXPECT_EQ(counts.primary, c.enabled ? 1 : 0);
        }
        // Only the browser step shows the link. The click on the primary button came earlier and
        // has its own count, so a 1 here can only come from the link.
        if (c.link) {
            QTest::mouseClick(page.secondaryLink(), Qt::LeftButton);
            EXPECT_EQ(counts.secondary, 1);
        }
        // Taken after the clicks, which is fine because the counting callbacks never change the
        // page: the picture still shows the row's step.
        writeSnapshot(&page, QStringLiteral("home-step-%1").arg(c.name));
    }
}

TEST(HomeContent, notices_transcript_and_a_step_change_update_in_place)
{
    // One page and one Values go through all the stages below, so each stage starts from what the
    // last one left on the page.
    Counts counts;
    HomeContent page(values(HomeStep::of(Kind::signIn)), counting(counts));
    page.resize(720, 700);
    page.show();
    EXPECT_FALSE(page.noticeLabel());
    EXPECT_FALSE(page.noticeIssue());

    // Starts from the page's own values and changes a field at a time. What isn't reset carries
    // over: the error notice is still set when the transcript and the later steps are applied.
    HomeContent::Values v = page.values();
    v.notice = QString(); // an empty notice shows nothing
    page.setValues(v);
    EXPECT_FALSE(page.noticeLabel());
    EXPECT_FALSE(page.noticeIssue());

    v.notice = QStringLiteral("Transcript copied. Paste it where you want it.");
    page.setValues(v);
    // A plain notice is a muted label; an ASSERT guards the pointer used next.
    ASSERT_TRUE(page.noticeLabel());
    EXPECT_EQ(page.noticeLabel()->text(), *v.notice);
    EXPECT_EQ(page.noticeLabel()->palette().color(QPalette::WindowText), Theme::muted());

    v.notice = QStringLiteral("Ondrel couldn’t be reached.");
    v.noticeIsError = true;
    page.setValues(v);
    // The two forms exclude each other: turning the notice into an error has to remove the label
    // as well as add the issue.
    EXPECT_FALSE(page.noticeLabel());
    ASSERT_TRUE(page.noticeIssue());
    EXPECT_FALSE(page.noticeIssue()->actionButton());
    writeSnapshot(&page, QStringLiteral("home-error-notice"));

    // Five lines of transcript show their first three.
    v.lastTranscript = QStringLiteral("one\ntwo\nthree\nfour\nfive");
    page.setValues(v);
    ASSERT_TRUE(page.transcriptBlock()->isVisible());
    // shownLines() counts what is visible, not what the text holds, so five lines give 3 and
    // isCut() tells that the rest was left out.
    EXPECT_EQ(page.transcriptText()->shownLines(), 3);
    EXPECT_TRUE(page.transcriptText()->isCut());
    QTest::mouseClick(page.copyButton(), Qt::LeftButton);
    EXPECT_EQ(counts.copy, 1);
    writeSnapshot(&page, QStringLiteral("home-latest-transcript"));

    // The practice text is the page's own: a new step leaves it alone.
    page.setTestText(QStringLiteral("draft"));
    // Kept to compare identity: a rebuilt field could carry the same text but would lose its
    // cursor, focus and undo history.
    QPlainTextEdit* field = page.practiceField();
    v.step = HomeStep::of(Kind::waitingForBrowser);
    page.setValues(v);
    EXPECT_EQ(page.practiceField(), field);
    EXPECT_EQ(page.testText(), "draft");
    EXPECT_EQ(page.primaryButton()->kind(), ThemedButtonKind::quiet);
    EXPECT_TRUE(page.secondaryLink()->isVisible());
    // Goes from a step with a button and a link to one with neither, so setValues has to take
    // widgets away as well as restyle them.
    v.step = HomeStep::of(Kind::secureField);
    page.setValues(v);
    EXPECT_FALSE(page.primaryButton());
    EXPECT_FALSE(page.secondaryLink()->isVisible());
}

TEST(HomeContent, a_click_that_changes_the_step_leaves_a_working_button)
{
    // "Cancel" while waiting for the browser goes back to signing in: another look of button.
    HomeContent* page = nullptr;
    // Declared before the page, as are page and actions, because the callback refers to them for
    // as long as content lives.
    int clicks = 0;
    HomeActions actions;
    // Runs inside the clicked signal of the very button that the new step replaces. Deleting that
    // button at once would destroy it while its own click is still being handled.
    actions.primary = [&] {
        ++clicks;
        page->setValues(values(HomeStep::of(Kind::signIn)));
    };
    HomeContent content(values(HomeStep::of(Kind::waitingForBrowser)), actions);
    // The callback needs the page and the page needs the callback, so the pointer is filled in
    // after construction and before the first click.
    page = &content;
    content.resize(720, 640);
    content.show();
    // A QPointer turns null when its object is destroyed, so the old button's end can be checked
    // without touching freed memory.
    QPointer<ThemedButton> cancel = content.primaryButton();
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    ASSERT_TRUE(content.primaryButton());
    EXPECT_EQ(content.primaryButton()->text(), "Sign in to Ondrel");
    EXPECT_EQ(content.primaryButton()->kind(), ThemedButtonKind::primary);
    // deleteLater() takes effect only when its DeferredDelete event is handled. No event loop runs
    // here, so the events are delivered by hand, for all receivers.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(cancel.isNull());
    // The replacement must be connected to the same action; the step is already signIn, so only
    // the count changes.
    QTest::mouseClick(content.primaryButton(), Qt::LeftButton);
    EXPECT_EQ(clicks, 2);
}

TEST(HomeContent, typing_shows_the_clear_button_and_clearing_brings_the_placeholder_back)
{
    Counts counts;
    HomeContent page(values(HomeStep::ready(K, std::nullopt)), counting(counts));
    page.resize(720, 640);
    page.show();
    // A single character is enough to swap the placeholder for the clear button.
    QTest::keyClicks(page.practiceField(), QStringLiteral("h"));
    EXPECT_EQ(page.testText(), "h");
    EXPECT_FALSE(page.placeholderLabel()->isVisible());
    ASSERT_TRUE(page.clearButton()->isVisible());
    EXPECT_EQ(page.clearButton()->accessibleName(), "Clear the practice text");
    writeSnapshot(&page, QStringLiteral("home-practice-typed"));
    QTest::mouseClick(page.clearButton(), Qt::LeftButton);
    // Back to the state before typing: no text, placeholder shown, button hidden.
    EXPECT_EQ(page.testText(), "");
    EXPECT_TRUE(page.placeholderLabel()->isVisible());
    EXPECT_FALSE(page.clearButton()->isVisible());
}

namespace {

// Adds a record of manual captures to the app fixture, for tests that care how often the page asks
// for one.
struct HomePage : AppModelTest::Fixture
{
    // Counts the tracker's reports of captures made for the page, passing them on to the model.
    void countCaptures(AppModel& m)
    {
        // The current handler is copied before it is replaced. It is called without a check, so
        // countCaptures must run after the model has been made.
        auto forward = m.targetTracker().onTargetChanged;
        m.targetTracker().onTargetChanged = [this, forward](const TargetUpdate& update) {
            if (update.reason == TargetUpdateReason::manual)
                captures.push_back(update);
            // Every update goes on, counted or not; otherwise the model would stop hearing about
            // targets while the test listens.
            forward(update);
        };
    }
    std::vector<TargetUpdate> captures;
};

} // namespace

TEST_F(HomePage, focus_in_captures_our_own_field_once_and_focus_out_only_clears_the_flag)
{
    AppModel& m = make();
    HomeView view(m, {});
    view.resize(720, 640);
    view.show();
    // Qt gives a widget real keyboard focus only in the active window; without this the focus-in
    // event might not come.
    QApplication::setActiveWindow(&view);
    // Our own window is in front, with the practice field focused.
    windows.front =
        FakeWindowSystem::app(qint32(QCoreApplication::applicationPid()), QStringLiteral("ondrel"));
    // Installed after the view is shown, so captures made while it opens are not in the count.
    countCaptures(m);

    view.content()->practiceField()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return m.testFieldFocused(); }));
    // Checked once the flag is set: focusing must lead to exactly one capture, and its process is
    // our own.
    ASSERT_EQ(captures.size(), 1u);
    ASSERT_TRUE(captures[0].application);
    EXPECT_EQ(captures[0].application->processIdentifier, QCoreApplication::applicationPid());

    view.content()->practiceField()->clearFocus();
    ASSERT_TRUE(waitUntil([&] { return !m.testFieldFocused(); }));
    // Still the one from focusing: leaving the field clears the flag without a new capture.
    EXPECT_EQ(captures.size(), 1u);
}

TEST_F(HomePage, the_page_follows_the_model_in_place)
{
    AppModel& m = make();
    int copies = 0;
    // The second argument is the page's copy action, counted here in place of a real clipboard
    // write.
    HomeView view(m, [&] { ++copies; });
    view.resize(720, 640);
    view.show();
    HomeContent* content = view.content();
    EXPECT_EQ(content->values(), HomeView::values(m));

    // The primary button runs the step's action: here it starts a dictation.
    ASSERT_EQ(m.homeStep().kind, Kind::ready);
    // Relies on the step asserted above; in another step the same button would run another action.
    QTest::mouseClick(content->primaryButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return content->values().step.kind == Kind::recording; }));
    EXPECT_EQ(content->titleLabel()->text(), "Listening");
    writeSnapshot(&view, QStringLiteral("home-view-recording"));
    // The wait after this holds back the stop until the writer has about the whole second that was
    // played. The writer is checked for null first, as it may not exist yet.
    microphone->play(1.0, 0.1f);
    ASSERT_TRUE(waitUntil([&] {
        return m.recorder().writer() && m.recorder().writer()->snapshot().seconds >= 0.99;
    }));
    QTest::mouseClick(content->primaryButton(), Qt::LeftButton); // "Stop and insert"
    // The fake transcriber keeps each call open until the test answers it, so the test decides
    // when the text arrives.
    ASSERT_TRUE(waitUntil([&] { return !transcriber.calls.empty(); }));
    transcriber.calls.back()->answer(QStringLiteral("Hello there."));

    // The finished text appears in place; "Copy" runs the page's copy.
    ASSERT_TRUE(waitUntil([&] { return content->transcriptBlock()->isVisible(); }));
    EXPECT_EQ(content->transcriptText()->text(), "Hello there.");
    // The same widget went through ready, recording and the finished text; the view never swapped
    // it for a new one.
    EXPECT_EQ(view.content(), content);
    QTest::mouseClick(content->copyButton(), Qt::LeftButton);
    EXPECT_EQ(copies, 1);
    // The insertion (with its read-back) ends before the model does.
    EXPECT_TRUE(waitUntil([&] {
        // Both are needed: the text may be in the field while the phase is still on its way back
        // to ready.
        return field->insertedTexts.contains("Hello there.") &&
               m.phase().kind() == DictationPhase::Kind::ready;
    }));
}
