/*
 * Drives the desktop insertion service against fake windows, accessibility and clipboard, from
 * judging a focused field to putting dictated text into it. A test usually arranges the fake
 * field, captures it as a target while the editor is in front, then inserts and checks the result,
 * the logged lines and the fakes' records. Hooks such as onPaste, asked and afterSelectedText let
 * the fakes play the target application, and single-shot timers delay its answers. Those timers
 * fire only while an event loop runs, which the waits inside the tests provide. After a paste the
 * clipboard holds the dictated text until the restore, so many tests hinge on who fetches it and
 * when.
 */
#include "DesktopFakes.h"

#include "desktop/InsertionService.h"
#include "desktop/ReplacementTargetMatch.h"
#include "support/Wait.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The three process ids must differ, because a clipboard fetch is attributed by process: one by
// the editor can be the field's own, while one by the manager must not count as such.
constexpr qint32 editorPid = 4100;
constexpr qint32 browserPid = 4300;
constexpr qint32 managerPid = 4400;

// Stands in for the life of a process that has ended; the refusal test puts it into a captured
// target to make the application look terminated after the capture.
struct ExitedLife final : ProcessLife
{
    bool hasExited() const override { return true; }
};

using namespace std::chrono_literals;

// Takes a whole string as the unit, so a character made of several UTF-16 units can be repeated
// without being split; a count of zero gives an empty string.
QString repeated(const QString& unit, qsizetype count)
{
    QString text;
    for (qsizetype i = 0; i < count; ++i)
        text += unit;
    return text;
}

// Fixture with one editor window holding one settable text field, in front and focused. The fakes
// are declared before the service that is built from them, so they are constructed first and
// destroyed last; keep that order.
struct Insertion : ::testing::Test
{
    FakeWindowSystem windows;
    FakeAccessibility accessibility;
    FakeClipboard clipboard;
    InsertionService service{windows,
                             accessibility,
                             clipboard,
                             {QStringLiteral("ondrel"), QStringLiteral("--qa-target-log")}};
    std::shared_ptr<FakeElement> window = fakeElement(editorPid, QStringLiteral("AXWindow"));
    std::shared_ptr<FakeElement> field = fakeElement(editorPid, QStringLiteral("AXTextField"));
    // Two formats, one of them an image, so that a restore bringing back only the text would fail
    // the comparison with this value.
    const ClipboardSnapshot userContent{
        {{QStringLiteral("text/plain"), "user words"}, {QStringLiteral("image/png"), "\x89PNG"}}};

    // Puts the front application, the focus and the clipboard into their starting state. The
    // refusal test calls it again between cases, and it resets neither the trust flag nor the
    // field's subrole, so changes to those have to be undone separately.
    void SetUp() override
    {
        windows.front = FakeWindowSystem::app(editorPid, QStringLiteral("org.example.editor"));
        window->frameValue = QRectF(0, 0, 800, 600);
        window->add(field);
        // The link from field to window is set by hand besides the parent and child link made by
        // add.
        field->windowElement = window;
        field->settable = true;
        field->frameValue = QRectF(10, 500, 400, 30);
        accessibility.focus[editorPid] = field;
        clipboard.content = userContent;
    }

    // Captures the field for whatever application is in front now, so call it before a test moves
    // another application forward. A capture that is not ready records a failure and yields an
    // empty target, which lets the test run on instead of reading a missing value.
    InsertionTarget capture()
    {
        const TargetCapture c = service.captureTarget(windows.front, field);
        EXPECT_EQ(c.kind(), TargetCapture::Kind::ready);
        return c.target().value_or(InsertionTarget{});
    }

    // The result and the insertion lines written.
    std::pair<InsertionResult, QStringList> insert(const QString& text,
                                                   const InsertionTarget& target)
    {
        ::testing::internal::CaptureStderr();
        // waitFor runs an event loop until the task ends, so timers a test started beforehand fire
        // in the middle of the insertion. The stderr capture spans the whole run and cannot be
        // nested, hence one call of this helper at a time.
        const InsertionResult result = QCoro::waitFor(service.insert(text, target));
        const QString written = QString::fromStdString(::testing::internal::GetCapturedStderr());
        QStringList lines;
        // Other output on stderr is ignored; the ten characters cut off are the prefix "insertion
        // " itself, so tests compare only what follows it.
        for (const QString& line : written.split('\n'))
            if (line.startsWith(QLatin1String("insertion ")))
                lines.append(line.mid(10));
        return {result, lines};
    }
};

// Checks how much text around the caret is handed on: at most 420 units before the selection and
// 220 after it, with the selected text in neither part.
TEST_F(Insertion, the_context_is_cut_in_utf16_units_around_the_selection)
{
    struct Case
    {
        qsizetype length, location, selected;
        qsizetype beforeFrom, beforeTo, afterFrom, afterTo;
    };
    // In the third row the selection covers 1000 to 1050, so the text before starts at 1000 - 420
    // = 580 and the text after ends at 1050 + 220 = 1270. In the second row the location 2000 is
    // first pulled back to the length 1000, which again gives 580 and leaves nothing after.
    const Case cases[] = {
        {100, 0, 0, 0, 0, 0, 100},              // caret at the start
        {1000, 2000, 0, 580, 1000, 1000, 1000}, // caret beyond the value
        {5000, 1000, 50, 580, 1000, 1050, 1270},
        {300, 100, -5, 0, 100, 100, 300}, // a negative length counts as none
    };
    for (const Case& c : cases) {
        QString value;
        // The letters cycle through the alphabet, so a context cut one unit off differs from the
        // expected slice, which a run of one letter would hide.
        for (qsizetype i = 0; i < c.length; ++i)
            value += QChar(char16_t(u'a' + i % 26));
        field->text = value;
        field->selection = TextRange{c.location, c.selected};
        const auto context = service.textContext(capture());
        EXPECT_EQ(context.before, value.mid(c.beforeFrom, c.beforeTo - c.beforeFrom)) << c.length;
        EXPECT_EQ(context.after, value.mid(c.afterFrom, c.afterTo - c.afterFrom)) << c.length;
    }
    // Only the captured copy is marked secure; the field still holds its 300 units, so the empty
    // context comes from the target's subrole and not from an empty field.
    InsertionTarget secure = capture();
    secure.subrole = QStringLiteral("AXSecureTextField");
    EXPECT_EQ(service.textContext(secure).before, "");
}

TEST_F(Insertion, a_replacement_field_must_cover_four_fifths_of_the_smaller_one)
{
    using ReplacementTargetMatch::isSameField;
    // The shared area is divided by the smaller of the two areas. Shifting by 20 leaves 80 x 10 =
    // 800 of 1000, exactly 0.8 and still accepted, while 21 leaves 790 and is refused. The 50 x 10
    // field lies wholly inside, so its share is 500 of 500 although it covers half of the
    // original.
    const QRectF original(0, 0, 100, 10);
    EXPECT_TRUE(isSameField(original, QRectF(20, 0, 100, 10), true)); // exactly 0.8
    EXPECT_FALSE(isSameField(original, QRectF(21, 0, 100, 10), true));
    EXPECT_TRUE(isSameField(original, QRectF(0, 0, 50, 10), true)); // inside a larger one
    // The same overlap that passed above is refused once the last argument is false, so geometry
    // alone never decides. A frame without area and a missing frame are refused too, whatever that
    // argument says.
    EXPECT_FALSE(isSameField(original, QRectF(20, 0, 100, 10), false));
    EXPECT_FALSE(isSameField(original, QRectF(0, 0, 0, 10), true));
    EXPECT_FALSE(isSameField(original, std::nullopt, true));
}

TEST_F(Insertion, fields_are_judged_by_role_subrole_and_settable_selection)
{
    struct Case
    {
        std::optional<QString> role, subrole;
        bool settable;
        TargetCapture::Kind kind;
    };
    // The secure subrole wins over an otherwise editable field. Text fields, text areas and combo
    // boxes do not need a settable selection to be ready, whereas another role does: the static
    // text is refused and the settable button is accepted.
    const Case cases[] = {
        {"AXTextField", "AXSecureTextField", true, TargetCapture::Kind::secureField},
        {"AXTextArea", {}, false, TargetCapture::Kind::ready},
        {"AXComboBox", {}, false, TargetCapture::Kind::ready},
        {"AXStaticText", {}, false, TargetCapture::Kind::noEditableField},
        {"AXButton", {}, true, TargetCapture::Kind::ready},
    };
    for (const Case& c : cases) {
        field->roleValue = c.role;
        field->subroleValue = c.subrole;
        field->settable = c.settable;
        EXPECT_EQ(service.captureTarget(windows.front, field).kind(), c.kind)
            << c.role->toStdString();
    }
    // The last case left a settable button that was ready a moment ago, so the changed answer is
    // due to the lost trust alone.
    accessibility.trusted = false;
    EXPECT_EQ(service.captureTarget(windows.front, field).kind(),
              TargetCapture::Kind::noEditableField);
}

// The address is found on the web area above the input, not on the input itself. The host is
// compared without regard to case, and the result is the lower-case host after "web:"; plain http,
// an unlisted host or no address falls back to the application's own identifier.
TEST_F(Insertion, a_known_web_destination_names_the_writing_application)
{
    auto area = fakeElement(browserPid, QStringLiteral("AXWebArea"));
    auto input = fakeElement(browserPid, QStringLiteral("AXTextArea"));
    area->add(input);
    InsertionTarget target;
    target.application = FakeWindowSystem::app(browserPid, QStringLiteral("firefox"));
    target.element = input;
    struct Case
    {
        std::optional<QString> address;
        QString expected;
    };
    for (const Case& c : {Case{"https://Mail.Google.com/mail/u/0", "web:mail.google.com"},
                          Case{"http://mail.google.com/", "firefox"},
                          Case{"https://example.org/", "firefox"}, Case{std::nullopt, "firefox"}}) {
        area->address = c.address;
        EXPECT_EQ(service.writingApplication(target), c.expected)
            << c.address.value_or("none").toStdString();
    }
    // The page has no address left from the last case, so an application outside the browser case
    // simply keeps its own identifier.
    target.application.bundleIdentifier = QStringLiteral("com.tinyspeck.slackmacgap");
    EXPECT_EQ(service.writingApplication(target), "com.tinyspeck.slackmacgap");
}

// Texts are kept when they lie above the field, share its columns from x 10 to 410, fit the window
// and are not blank; they come out from top to bottom, one per line.
TEST_F(Insertion, the_visible_conversation_is_collected_above_the_field)
{
    windows.front->bundleIdentifier = QStringLiteral("com.tinyspeck.slackmacgap");
    auto message = [&](const QString& text, QRectF frame) {
        auto e = fakeElement(editorPid, QStringLiteral("AXStaticText"));
        e->text = text;
        e->frameValue = frame;
        window->add(e);
        return e;
    };
    message(QStringLiteral("Lunch at noon?"), QRectF(0, 100, 800, 20)); // wider than the field
    // Starts at x 500, to the right of the field's edge at 410, so it belongs to another column.
    message(QStringLiteral("Off to the side"), QRectF(500, 140, 200, 20));
    // Runs from x 700 to 900 and so crosses the window's right edge at 800.
    message(QStringLiteral("Partly outside"), QRectF(700, 180, 200, 20));
    message(QStringLiteral("   "), QRectF(10, 220, 200, 20));
    auto area = fakeElement(editorPid, QStringLiteral("AXTextArea"));
    area->frameValue = QRectF(10, 250, 400, 100);
    window->add(area);
    // Lies in the right columns and above the field, so only its text area parent keeps this draft
    // out of the conversation.
    auto insideArea = fakeElement(editorPid, QStringLiteral("AXStaticText"));
    insideArea->text = QStringLiteral("draft inside a text area");
    insideArea->frameValue = QRectF(10, 260, 200, 20);
    area->add(insideArea);
    message(QStringLiteral("Sure, see you"), QRectF(10, 400, 300, 20));

    const InsertionTarget target = capture();
    EXPECT_EQ(service.conversationContext(target), "Lunch at noon?\nSure, see you");

    // The target is unchanged, but the editor's focus is now on the other text area; a
    // conversation is given only while the captured field still has the focus.
    accessibility.focus[editorPid] = area; // the focus moved on
    EXPECT_EQ(service.conversationContext(target), "");
}

// The limit is 1200 characters as a reader counts them, not UTF-16 units: the 600 flags alone take
// 2400 units and must still pass whole.
TEST_F(Insertion, a_long_conversation_keeps_its_start_and_its_end)
{
    windows.front->bundleIdentifier = QStringLiteral("com.tinyspeck.slackmacgap");
    auto text = fakeElement(editorPid, QStringLiteral("AXStaticText"));
    text->frameValue = QRectF(10, 100, 400, 20);
    window->add(text);
    const QString flag = QStringLiteral("🇩🇪"); // one character, four UTF-16 units
    text->text = repeated(flag, 600);
    const auto second = fakeElement(editorPid, QStringLiteral("AXStaticText"));
    second->frameValue = text->frameValue;
    window->add(second);

    second->text = repeated(QStringLiteral("b"), 599); // 600 + 1 + 599 = 1200 characters
    const QString whole = service.conversationContext(capture());
    EXPECT_EQ(whole, text->text.value() + "\n" + second->text.value());

    // One character too many: the first 400 characters, a line break and the last 799 are kept,
    // together 1200 again. The tail is 198 flags, the original line break and 600 letters, so two
    // flags drop out of the middle, and no flag is cut in half.
    second->text = repeated(QStringLiteral("b"), 600); // 1201 characters
    EXPECT_EQ(service.conversationContext(capture()),
              repeated(flag, 400) + "\n" + repeated(flag, 198) + "\n" + repeated("b", 600));
}

TEST_F(Insertion, a_paste_puts_the_clipboard_back_once_the_field_fetched_the_text)
{
    const auto [result, lines] = insert(QStringLiteral("dictated"), capture());
    EXPECT_EQ(result, InsertionResult::inserted);
    EXPECT_EQ(lines, (QStringList{"starting for app=org.example.editor",
                                  "original focus status=0 confirmed=true",
                                  "using focused editable target original=true replacement=true",
                                  "inserted with paste"}));
    // False stands for the ordinary paste keys; the terminal test expects true for the variant
    // with Shift.
    EXPECT_EQ(windows.pasteKeys, QList<bool>{false});
    // The text has to be the first format and the password manager hint the second. An assertion
    // is used here because the rest of the test makes sense only if the text is on the clipboard.
    ASSERT_EQ(clipboard.content.formats.value(0).second, "dictated");
    EXPECT_EQ(clipboard.content.formats.value(1).first, "x-kde-passwordManagerHint");

    clipboard.fetchedBy(managerPid); // a clipboard manager's early fetch does not count
    // Waits past the normal hold, so the missing restore shows that the hold's end alone does not
    // take the text away while the field has yet to fetch it.
    QTest::qWait(int(InsertionService::pasteHold.count()) + 300);
    EXPECT_EQ(clipboard.restores, 0);
    clipboard.fetchedBy(editorPid);
    EXPECT_TRUE(waitUntil([&] { return clipboard.content == userContent; }, 1000));
    EXPECT_FALSE(service.isRestorePending());
}

// An application that has the paste keys and has not fetched the text answers nothing until its
// wait for the text gives up, and then pastes nothing: no question goes to it in between, after
// the paste (the separating space, a terminal's check) or from the next dictation.
TEST_F(Insertion, no_question_goes_to_the_field_until_it_has_fetched_the_paste)
{
    bool waiting = false;
    int questions = 0;
    // Counts a question only while the application is busy; the questions asked by capture and
    // before the paste are legitimate and must not add to the sum.
    field->asked = [&] { questions += waiting ? 1 : 0; };
    // Busy for longer than a paste takes to show on a quiet computer.
    windows.onPaste = [&] {
        waiting = true;
        // The fetch comes half a second after the longest time the service reads back a pasted
        // text, so a read-back that began without waiting for the fetch would be counted.
        QTimer::singleShot(InsertionService::pasteReadBackBound + 500ms, &clipboard, [&] {
            waiting = false;
            clipboard.fetchedBy(editorPid);
        });
    };
    struct Case
    {
        const char* name;
        QString before;
        QStringList dictations;
    };
    // The text before the caret picks the path: "hello" needs a space that has to be checked
    // afterwards, "hello " needs none and leaves the second dictation as the one that must wait,
    // and a leading "$" makes the field a terminal.
    const Case cases[] = {
        {"a separating space to check", "hello", {"one"}},
        {"the next dictation at once", "hello ", {"two", "three"}},
        {"a terminal", "$ ", {"ls"}},
    };
    for (const Case& c : cases) {
        field->terminal = c.before.startsWith('$');
        field->text = c.before;
        field->selection = TextRange{c.before.size(), 0};
        const InsertionTarget target = capture();
        for (const QString& words : c.dictations)
            EXPECT_EQ(insert(words, target).first, InsertionResult::inserted) << c.name;
        EXPECT_EQ(questions, 0) << c.name;
        // The insertion may report its result before the delayed fetch. Without this wait the next
        // case's capture would question the field while it is still marked busy and be counted.
        EXPECT_TRUE(waitUntil([&] { return !waiting; }));
    }
}

// Insertions asked for at once go one at a time, in the order asked, each once the paste before
// it is fetched: two woken by the same fetch must not both question the field, nor the later
// paste over the earlier one's text before its application has it.
TEST_F(Insertion, insertions_at_once_go_one_at_a_time_each_after_the_last_paste_is_fetched)
{
    // The trailing space means no separating space is added, and the fake never changes this text
    // on a paste, so the fetched words can be compared exactly.
    field->text = QStringLiteral("hello ");
    field->selection = TextRange{6, 0};
    const InsertionTarget target = capture();
    int unfetched = 0;
    int questions = 0;
    QStringList fetched;
    field->asked = [&] { questions += unfetched > 0 ? 1 : 0; };
    // Busy for a while after each paste's keys, then it fetches what the clipboard holds.
    windows.onPaste = [&] {
        ++unfetched;
        QTimer::singleShot(300ms, &clipboard, [&] {
            // Reads the clipboard when the fetch happens, not when the keys were sent. Had "two"
            // been pasted before the fetch of "one", the list would begin with "two".
            fetched.append(QString::fromUtf8(clipboard.content.formats.value(0).second));
            --unfetched;
            clipboard.fetchedBy(editorPid);
        });
    };
    struct Case
    {
        const char* name;
        bool othersWaitOnTheFirstPaste;
    };
    for (const Case c :
         {Case{"all three at once", false}, Case{"two while the first paste is unfetched", true}}) {
        SCOPED_TRACE(c.name);
        fetched.clear();
        questions = 0;
        // Each task starts running when it is created, up to its first suspension, so the three
        // insertions overlap although their results are awaited in turn below.
        std::vector<QCoro::Task<InsertionResult>> insertions;
        for (const char* words : {"one", "two", "three"}) {
            insertions.push_back(service.insert(QString::fromLatin1(words), target));
            // In the second case the first paste is already out and unfetched when the other two
            // are asked for, so both wait on the same fetch; in the first case they queue up
            // before any event loop has run.
            if (c.othersWaitOnTheFirstPaste && insertions.size() == 1) {
                ASSERT_TRUE(waitUntil([&] { return service.awaitsFetch(); }));
            }
        }
        for (QCoro::Task<InsertionResult>& insertion : insertions)
            EXPECT_EQ(QCoro::waitFor(insertion), InsertionResult::inserted);
        // The last insertion can end before its paste is fetched 300 ms later, so the list is
        // complete only after this wait.
        EXPECT_TRUE(waitUntil([&] { return unfetched == 0; }));
        EXPECT_EQ(fetched.join('|').toStdString(), "one|two|three");
        EXPECT_EQ(questions, 0);
    }
}

// Where the fetching client's process cannot be known (another machine's client, a sandbox),
// its fetch may be the field's: the next dictation need not wait out the restore for it. A
// clipboard manager's fetch is not the field's.
TEST_F(Insertion, the_next_dictation_waits_for_a_fetch_that_may_be_the_fields)
{
    field->text = QStringLiteral("hello ");
    field->selection = TextRange{6, 0};
    const InsertionTarget target = capture();
    // Process id 0 stands for a fetcher that cannot be identified. It lets the second paste go
    // ahead of the first one's restore, while for the manager the restore count has already grown
    // by one when the second paste comes.
    for (const qint32 fetcher : {qint32(0), managerPid}) {
        EXPECT_EQ(insert(QStringLiteral("one"), target).first, InsertionResult::inserted);
        const int restoresBefore = clipboard.restores;
        int restoresAtPaste = -1;
        // Set only after the first insertion, so the count is taken at the second paste; the
        // starting value of -1 would show that no paste came.
        windows.onPaste = [&] { restoresAtPaste = clipboard.restores; };
        QTimer::singleShot(100, &clipboard, [&] { clipboard.fetchedBy(fetcher); });
        EXPECT_EQ(insert(QStringLiteral("two"), target).first, InsertionResult::inserted);
        // Before the first paste's restore, or only once it is done.
        EXPECT_EQ(restoresAtPaste, restoresBefore + (fetcher == 0 ? 0 : 1)) << fetcher;
        // The hook refers to a variable of this loop pass, so it is removed before that variable
        // ends. The wait after it lets the second paste's restore finish, or it would be counted
        // in the next pass.
        windows.onPaste = nullptr;
        EXPECT_TRUE(waitUntil([&] { return !service.isRestorePending(); }, 5000));
    }
}

// A browser fetches the text once when the clipboard changes and again for the paste itself,
// which a busy computer delays: the first fetch must not take the text away from the second.
TEST_F(Insertion, the_field_applications_first_fetch_leaves_the_text_for_a_later_paste)
{
    insert(QStringLiteral("dictated"), capture());
    clipboard.fetchedBy(editorPid);
    QTest::qWait(400);
    EXPECT_EQ(clipboard.restores, 0);
    EXPECT_EQ(clipboard.content.formats.value(0).second, "dictated");
    clipboard.fetchedBy(editorPid);
    EXPECT_TRUE(waitUntil([&] { return clipboard.content == userContent; },
                          int(InsertionService::pasteHold.count())));
}

TEST_F(Insertion, a_copy_made_while_the_restore_waits_is_kept)
{
    insert(QStringLiteral("dictated"), capture());
    // The copy replaces the dictated text before the field fetches it, so the pending restore has
    // to be given up: putting the old content back would destroy what the user just copied.
    clipboard.userCopies("copied transcript");
    clipboard.fetchedBy(editorPid);
    QTest::qWait(int(InsertionService::pasteHold.count()) + 300);
    EXPECT_EQ(clipboard.content.formats.value(0).second, "copied transcript");
    EXPECT_EQ(clipboard.restores, 0);
}

// Nothing fetches the first paste before the second is asked for. What comes back in the end must
// be the user's own two formats, not "first" taken for the user's content.
TEST_F(Insertion, the_user_content_survives_two_pastes_in_a_row)
{
    const InsertionTarget target = capture();
    insert(QStringLiteral("first"), target);
    insert(QStringLiteral("second"), target);
    clipboard.fetchedBy(editorPid);
    EXPECT_TRUE(waitUntil([&] { return clipboard.content == userContent; },
                          int(InsertionService::pasteHold.count()) + 1000));
}

TEST_F(Insertion, a_terminal_gets_control_shift_v)
{
    field->terminal = true;
    insert(QStringLiteral("ls"), capture());
    EXPECT_EQ(windows.pasteKeys, QList<bool>{true});
}

TEST_F(Insertion, without_key_events_the_clipboard_returns_at_once_and_accessibility_inserts)
{
    windows.keysAvailable = false;
    field->text = QStringLiteral("Hello world");
    // Selects "world", so the insertion replaces it; the space before it stays and no second one
    // is added.
    field->selection = TextRange{6, 5};
    const InsertionTarget target = capture();
    auto [result, lines] = insert(QStringLiteral("dictated"), target);
    EXPECT_EQ(result, InsertionResult::inserted);
    EXPECT_EQ(lines.constLast(), "inserted with Accessibility fallback");
    EXPECT_EQ(field->insertedTexts, QStringList{"dictated"});
    EXPECT_EQ(field->text, "Hello dictated");
    // Checked without any wait: as no paste was sent, no application needs the dictated text and
    // the clipboard must be back when the insertion returns.
    EXPECT_EQ(clipboard.content, userContent);

    // With keys still unavailable and the accessibility call now refused, neither way is left and
    // the insertion has to report failure.
    field->acceptsSelectedText = false;
    std::tie(result, lines) = insert(QStringLiteral("dictated"), target);
    EXPECT_EQ(result, InsertionResult::failed);
    EXPECT_EQ(lines.constLast(), "failed: both insertion methods were unavailable");
}

// A field may take the accessibility calls and keep its text (a browser's address bar), or apply
// the text a little later: only the text seen in place, and staying there, counts as inserted.
TEST_F(Insertion, an_accessibility_insertion_counts_only_once_the_field_shows_the_text)
{
    windows.keysAvailable = false;
    const QString old = QStringLiteral("Hello world");
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        InsertionResult result;
    };
    // Each change is timed from the accessibility call.
    auto later = [&](int ms, std::optional<QString> text) {
        // The time and text are captured by value because both hooks run after this helper has
        // returned, when its parameters are gone. An empty optional makes the field unreadable.
        field->afterSelectedText = [this, ms, text] {
            QTimer::singleShot(ms, [this, text] { field->text = text; });
        };
    };
    // The text put back after 40 ms shows that one good reading is not enough. "Hello
    // dictated.example/" counts because the wanted text is in place with something added after it,
    // while "Hello dictate" is one letter short and fails.
    const Case cases[] = {
        {"ignored", [&] { field->appliesSelectedText = false; }, InsertionResult::failed},
        {"applied later",
         [&] {
             field->appliesSelectedText = false;
             later(100, "Hello dictated");
         },
         InsertionResult::inserted},
        {"old text put back", [&] { later(40, old); }, InsertionResult::failed},
        {"completed by the field", [&] { later(20, "Hello dictated.example/"); },
         InsertionResult::inserted},
        {"something else shown", [&] { later(0, "Hello dictate"); }, InsertionResult::failed},
        {"unreadable afterwards", [&] { later(0, std::nullopt); }, InsertionResult::failed},
    };
    for (const Case& c : cases) {
        // The defaults come back first and the capture sees the old text; only then does the case
        // change the field, so the previous case's hooks cannot leak in.
        field->appliesSelectedText = true;
        field->afterSelectedText = nullptr;
        field->text = old;
        field->selection = TextRange{6, 5};
        const InsertionTarget target = capture();
        c.arrange();
        QElapsedTimer clock;
        clock.start();
        const auto [result, lines] = insert(QStringLiteral("dictated"), target);
        EXPECT_EQ(result, c.result) << c.name;
        // Bounds the waiting for the text to show, also in the cases where it never does.
        EXPECT_LT(clock.elapsed(), 1700) << c.name;
        if (c.result == InsertionResult::failed) {
            EXPECT_EQ(lines.constLast(),
                      "failed: the field did not show the text set through Accessibility")
                << c.name;
        }
    }

    // A replacement by the same text leaves the field as it was, and is what was asked for.
    field->afterSelectedText = nullptr;
    field->text = old;
    field->selection = TextRange{6, 5};
    EXPECT_EQ(insert(QStringLiteral("world"), capture()).first, InsertionResult::inserted);
}

// Each case changes one thing after the capture and must be refused before the target application
// is brought forward. The last three are refused without a line in the log, not even the one that
// reports the start.
TEST_F(Insertion, refusals_before_activation)
{
    const InsertionTarget target = capture();
    struct Case
    {
        const char* name;
        std::function<void(InsertionTarget&)> arrange;
        InsertionResult result;
        QStringList lines;
    };
    const Case cases[] = {
        {"no trust",
         [&](InsertionTarget&) { accessibility.trusted = false; },
         InsertionResult::failed,
         {"blocked: Accessibility permission is unavailable"}},
        {"terminated",
         [&](InsertionTarget& t) { t.application.life = std::make_shared<ExitedLife>(); },
         InsertionResult::failed,
         {"blocked: target application terminated"}},
        {"turned secure",
         [&](InsertionTarget&) { field->subroleValue = QStringLiteral("AXSecureTextField"); },
         InsertionResult::blockedSecureField,
         {"blocked: original target is secure"}},
        {"third application in front",
         [&](InsertionTarget&) {
             windows.front = FakeWindowSystem::app(browserPid, QStringLiteral("firefox"));
         },
         InsertionResult::failed,
         {}},
        {"focus moved",
         [&](InsertionTarget&) { accessibility.focus.erase(editorPid); },
         InsertionResult::failed,
         {}},
        {"page navigated",
         [&](InsertionTarget& t) { t.webAddress = QStringLiteral("https://a/"); },
         InsertionResult::failed,
         {}},
    };
    for (const Case& c : cases) {
        SetUp();
        // Undoes what the setup leaves alone, namely the trust and the secure subrole set by
        // earlier cases; otherwise they would decide the later ones.
        accessibility.trusted = true;
        field->subroleValue.reset();
        // Works on a copy, so a case that alters the target does not spoil it for the next.
        InsertionTarget t = target;
        c.arrange(t);
        const auto [result, lines] = insert(QStringLiteral("x"), t);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_TRUE(windows.activated.isEmpty()) << c.name;
    }
}

TEST_F(Insertion, the_focus_landing_on_another_field_fails_even_when_the_frames_match)
{
    const InsertionTarget target = capture();
    auto twin = fakeElement(editorPid, QStringLiteral("AXTextField"));
    twin->settable = true;
    // The same frame would give a full overlap, so the refusal shows that matching geometry does
    // not make another element the original field.
    twin->frameValue = field->frameValue;
    twin->windowElement = window;
    field->focusStatus = -1; // the refocus is refused, and focus is elsewhere
    // The original field still has the focus at the start, which gets the insertion past its first
    // focus check; the timer below moves the focus 20 ms later, while the insertion is under way.
    accessibility.focus[editorPid] = field;
    windows.front = FakeWindowSystem::app(browserPid, "firefox");
    windows.front->processIdentifier = qint32(QCoreApplication::applicationPid());
    // The program itself in front: the insertion goes on and brings the editor forward.
    QTimer::singleShot(20, [&] { accessibility.focus[editorPid] = twin; });
    const auto [result, lines] = insert(QStringLiteral("x"), target);
    EXPECT_EQ(result, InsertionResult::failed);
    EXPECT_EQ(windows.activated, QList<qint32>{editorPid});
    EXPECT_EQ(lines, (QStringList{"starting for app=org.example.editor",
                                  "original focus status=-1 confirmed=false",
                                  "using focused editable target original=false replacement=true",
                                  "failed: focused target differs from the original field"}));
}

TEST_F(Insertion, an_application_that_does_not_come_forward_fails)
{
    const InsertionTarget target = capture();
    // The activation is asked for but changes nothing. The insertion has to stop there, before it
    // touches the focus, so no focus line follows in the log.
    windows.activationBringsFront = false;
    windows.front->processIdentifier = qint32(QCoreApplication::applicationPid());
    const auto [result, lines] = insert(QStringLiteral("x"), target);
    EXPECT_EQ(result, InsertionResult::failed);
    EXPECT_EQ(lines, (QStringList{"starting for app=org.example.editor",
                                  "failed: target application did not become frontmost"}));
}

} // namespace

// Consecutive dictations: the caret's neighbour at the time of insertion decides the space,
// whichever way the text goes in.
TEST_F(Insertion, text_after_a_word_gets_one_separating_space)
{
    field->text = QStringLiteral("The quick fox.");
    // The caret stands after the full stop, the fourteenth character, so the character before it
    // is no space and one is added to the pasted text.
    field->selection = TextRange{14, 0};
    QByteArray pasted;
    windows.onPaste = [&] {
        pasted = clipboard.content.formats.value(0).second;
        QTimer::singleShot(0, &clipboard, [this] { clipboard.fetchedBy(editorPid); });
    };
    insert(QStringLiteral("The lazy dog."), capture());
    EXPECT_EQ(pasted, " The lazy dog.");

    windows.keysAvailable = false;
    field->text = QStringLiteral("this is a test");
    field->selection = TextRange{14, 0};
    const auto [result, lines] = insert(QStringLiteral("the lazy dog"), capture());
    EXPECT_EQ(result, InsertionResult::inserted);
    EXPECT_EQ(field->text, "this is a test the lazy dog");

    // Nothing stands before the caret, so no space is put in front; the expected "Startthis" also
    // shows that none is added behind the text.
    field->selection = TextRange{0, 0};
    insert(QStringLiteral("Start"), capture());
    EXPECT_EQ(field->text, "Startthis is a test the lazy dog");
}

// A field that drops the leading space of pasted text (a browser's address bar): once the text
// is in, the space is typed in front of it and the caret goes back after it. Nothing is typed
// where the caret cannot be put first, or where the field never shows the text.
TEST_F(Insertion, a_separating_space_the_paste_lost_is_typed_in_front_of_the_text)
{
    struct Case
    {
        const char* name;
        bool dropsLeadingSpace = false;
        bool movesCaret = true;
        bool showsPaste = true;
        QString text;
        int spaceKeys = 0;
        qsizetype caret = 0;
    };
    // The caret starts at 11, between "world" and the full stop. With its space the text is 13
    // units long and the caret ends at 24; without it, 12 units lead to 23. In the second case the
    // space is typed at 11 and the caret then returns to 24.
    const Case cases[] = {
        {"keeps the space", false, true, true, "hello world the lazy dog.", 0, 24},
        {"drops the space", true, true, true, "hello world the lazy dog.", 1, 24},
        {"drops it, caret fixed", true, false, true, "hello worldthe lazy dog.", 0, 23},
        {"ignores the paste", false, true, false, "hello world.", 0, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        field->text = QStringLiteral("hello world.");
        field->selection = TextRange{11, 0};
        field->movesCaret = c.movesCaret;
        windows.spaceKeys = 0;
        // Plays the field's own typing: it inserts at the caret and moves the caret behind the
        // text, which later checks of the position depend on.
        const auto typeAtCaret = [this](QString typed) {
            field->text->insert(field->selection->location, typed);
            field->selection = TextRange{field->selection->location + typed.size(), 0};
        };
        windows.onPaste = [&] {
            // The fetch happens even when the field ignores the paste, so that case tests a text
            // that never shows rather than one that was never fetched.
            QTimer::singleShot(0, &clipboard, [this] { clipboard.fetchedBy(editorPid); });
            if (!c.showsPaste)
                return;
            const QString pasted = QString::fromUtf8(clipboard.content.formats.value(0).second);
            typeAtCaret(c.dropsLeadingSpace ? pasted.trimmed() : pasted);
        };
        windows.onSpace = [&] { typeAtCaret(QStringLiteral(" ")); };
        const auto [result, lines] = insert(QStringLiteral("the lazy dog"), capture());
        // Holds for the ignored paste as well: unlike an insertion through Accessibility, a paste
        // is reported as inserted even if the field never shows the text.
        EXPECT_EQ(result, InsertionResult::inserted);
        EXPECT_EQ(field->text, c.text);
        EXPECT_EQ(windows.spaceKeys, c.spaceKeys);
        EXPECT_EQ(field->selection->location, c.caret);
        if (c.spaceKeys) {
            EXPECT_EQ(lines.constLast(), "typed the separating space the paste lost");
        }
    }
}
