/*
 * Inserts text into real Qt and GTK processes over a live X display and the accessibility bus, and
 * follows focus with AppTargetTracker. A typical test starts a target process, waits until it is
 * in front, steers it with text commands, captures its focused field and inserts into that. The
 * outcome is compared with what the process reports or what accessibility reads back. Focus, text
 * and clipboard change in other processes at their own pace, so most checks poll with a time
 * limit. Wrapping the window system so that it refuses synthetic keys sends insertion down the
 * accessibility route.
 */
#include "TargetProcess.h"

#include "desktop/AppTargetTracker.h"
#include "desktop/InsertionService.h"
#include "platform/AtSpiAccessibility.h"
#include "platform/Clipboard.h"
#include "platform/X11WindowSystem.h"
#include "support/TestEnvironment.h"

#include <QCoro/QCoroTask>

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "XTestKeyboard.h"

namespace {

using namespace std::chrono_literals;

// Mixes characters of one to four UTF-8 bytes, and the emoji takes two UTF-16 units, so a slip in
// encoding or in counting units changes the text compared.
const QString dictated = QStringLiteral("Grüße — 東京 🎉 naïve");

// The window system with synthetic key events out of reach.
class PasteBlocked final : public WindowSystem
{
public:
    // Keeps a reference, so the wrapped window system must outlive this object. Calls about
    // applications and held modifiers are passed on, which leaves the sending of keys as the one
    // difference from the real thing.
    explicit PasteBlocked(WindowSystem& inner)
        : m_inner(inner)
    {}
    std::optional<RunningApplication> frontmostApplication() override
    {
        return m_inner.frontmostApplication();
    }
    std::optional<RunningApplication> runningApplication(qint32 pid) override
    {
        return m_inner.runningApplication(pid);
    }
    QList<RunningApplication> runningApplications() override
    {
        return m_inner.runningApplications();
    }
    void activate(const RunningApplication& application) override { m_inner.activate(application); }
    // False reports that no keys were sent; the tests using this class then expect the text to
    // arrive through accessibility instead.
    bool sendPasteKeys(bool) override { return false; }
    bool sendSpaceKey() override { return false; }
    bool modifierKeysHeld() override { return m_inner.modifierKeysHeld(); }

private:
    WindowSystem& m_inner;
};

// The window system, accessibility and clipboard are declared before the service built on them,
// and the order must stay: members are constructed top to bottom and destroyed in reverse.
struct Desktop : ::testing::Test
{
    void SetUp() override
    {
        TestEnvironment::require("DISPLAY");
        TestEnvironment::require("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(accessibility.isTrusted()) << "the AT-SPI bus is not up";
    }

    // The process object is returned even if a wait failed, because the expectations here are
    // non-fatal; the failure is recorded and the caller's own checks follow. Being in front
    // matters, since captures read the focused element and synthetic keys go to the active window.
    std::unique_ptr<TargetProcess> startQt()
    {
        auto app =
            std::make_unique<TargetProcess>(QStringLiteral(ONDREL_TARGET_APP), QStringList{});
        EXPECT_TRUE(app->waitReady());
        EXPECT_TRUE(waitForFront(app->pid));
        return app;
    }

    std::unique_ptr<TargetProcess> startGtk()
    {
        auto app = std::make_unique<TargetProcess>(QStringLiteral("/usr/bin/python3"),
                                                   QStringList{ONDREL_GTK_TARGET});
        EXPECT_TRUE(app->waitReady());
        EXPECT_TRUE(waitForFront(app->pid));
        return app;
    }

    bool waitForFront(qint32 pid)
    {
        return waitUntil([&] {
            // There may be no frontmost application for a moment, so an empty answer counts as not
            // yet.
            const auto front = windows.frontmostApplication();
            return front && front->processIdentifier == pid;
        });
    }

    // The application's focused element once it is the named kind of field.
    std::optional<InsertionTarget> captureFocused(qint32 pid, const QString& role)
    {
        // Stays empty if the wait runs out, which callers must check before use.
        std::optional<InsertionTarget> target;
        waitUntil([&] {
            // The application and its focused element are looked up afresh on each attempt.
            // Requiring the role keeps a field that had the focus earlier, but is of another kind,
            // from being taken for the wanted one.
            const auto app = windows.runningApplication(pid);
            const TargetCapture capture =
                service.captureTarget(app, accessibility.focusedElement(pid));
            if (capture.target() && capture.target()->role == role)
                target = capture.target();
            return target.has_value();
        });
        return target;
    }

    InsertionResult insert(const QString& text, const InsertionTarget& target)
    {
        // Runs an event loop until the coroutine finishes, so timers and clipboard requests are
        // still served while the test waits here.
        return QCoro::waitFor(service.insert(text, target));
    }

    X11WindowSystem windows;
    AtSpiAccessibility accessibility;
    QtClipboard clipboard;
    InsertionService service{windows, accessibility, clipboard, {}};
};

TEST_F(Desktop, the_tracker_follows_the_application_its_focus_and_its_end)
{
    auto app = startQt();
    // The window can be in front before its focused field reaches the accessibility bus.
    ASSERT_TRUE(waitUntil([&] { return accessibility.focusedElement(app->pid) != nullptr; }));
    AppTargetTracker tracker(windows, accessibility, {});
    QList<TargetUpdate> updates;
    QList<qint32> ended;
    // The callbacks are set before start, because start reports the current target before it
    // returns; set later, they would miss that first update, which is expected to be the sole one.
    tracker.onTargetChanged = [&](const TargetUpdate& u) { updates.append(u); };
    tracker.onApplicationTerminated = [&](qint32 pid) { ended.append(pid); };

    tracker.start();
    ASSERT_EQ(updates.size(), 1);
    ASSERT_TRUE(updates[0].application);
    EXPECT_EQ(updates[0].application->processIdentifier, app->pid);
    EXPECT_EQ(updates[0].application->localizedName, "OndrelTarget");
    EXPECT_EQ(updates[0].reason, TargetUpdateReason::manual);
    ASSERT_TRUE(updates[0].focusedElement);
    EXPECT_EQ(updates[0].focusedElement->value(), "Hello world");

    app->command(QStringLiteral("focus text"));
    // The window's activation may report the new field first, as a change of application.
    ASSERT_TRUE(waitUntil([&] {
        // The list holds at least the update asserted above, so taking its last element is valid.
        // Both the reason and the role are required, which passes over an update that shows the
        // new field for another reason.
        const TargetUpdate& last = updates.constLast();
        return last.reason == TargetUpdateReason::focusChanged && last.focusedElement &&
               last.focusedElement->role() == "AXTextArea";
    })) << "no update for the change of focus";
    EXPECT_TRUE(sameElement(tracker.focusedElement(), updates.constLast().focusedElement));
    EXPECT_EQ(updates.constLast().focusedElement->value(), "First line\nSecond line");
    EXPECT_TRUE(std::none_of(updates.begin(), updates.end(),
                             [](const TargetUpdate& u) { return !u.application; }));

    const qint32 pid = app->pid;
    app->kill();
    ASSERT_TRUE(waitUntil([&] { return ended.contains(pid); })) << "no termination reported";
    // After the end the tracker may have no target or have moved to another application; it just
    // must not still name the ended process.
    EXPECT_FALSE(tracker.targetApplication() &&
                 tracker.targetApplication()->processIdentifier == pid);
}

TEST_F(Desktop, fields_are_judged_by_role_and_a_password_field_never_receives_text)
{
    auto app = startQt();
    const auto line = captureFocused(app->pid, QStringLiteral("AXTextField"));
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->subrole);
    ASSERT_TRUE(line->frame);
    EXPECT_GT(line->frame->width(), 0);
    ASSERT_TRUE(line->window);
    EXPECT_EQ(line->window->role(), "AXWindow");

    struct Case
    {
        const char* field;
        TargetCapture::Kind kind;
    };
    // Remembers the element judged last. Without it, the first reading after a focus command could
    // still be the old field: the password case would be judged on the text line, for instance,
    // and come out as ready.
    AccessibleRef previous = line->element;
    for (const Case& c :
         {Case{"password", TargetCapture::Kind::secureField},
          Case{"view", TargetCapture::Kind::noEditableField},
          Case{"choice", TargetCapture::Kind::noEditableField},
          Case{"combo", TargetCapture::Kind::ready}, Case{"text", TargetCapture::Kind::ready}}) {
        app->command(QStringLiteral("focus ") + c.field);
        // Judged once the focus has left the field of the case before.
        AccessibleRef element;
        ASSERT_TRUE(waitUntil([&] {
            element = accessibility.focusedElement(app->pid);
            return element && !sameElement(element, previous);
        })) << c.field;
        EXPECT_EQ(service.captureTarget(line->application, element).kind(), c.kind) << c.field;
        previous = element;
    }

    // A target captured before the field turned into a password field is refused afresh.
    app->command(QStringLiteral("focus password"));
    // Builds an outdated target: everything is copied from the ordinary text line, then the
    // element is swapped for the password field and the subrole cleared. Its stored details no
    // longer hint at a password, so the refusal has to come from asking the element itself.
    InsertionTarget password = *line;
    // The text line has no subrole, as checked above, so a subrole on the focused element shows
    // that the focus has moved on.
    ASSERT_TRUE(waitUntil([&] {
        password.element = accessibility.focusedElement(app->pid);
        return password.element && password.element->subrole();
    }));
    password.subrole.reset();
    EXPECT_EQ(insert(dictated, password), InsertionResult::blockedSecureField);
    // The condition cannot become true, so this is a plain wait of 300 ms that gives a wrongly
    // inserted text time to be reported.
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(app->linesStartingWith(QStringLiteral("CHANGED password")).isEmpty());
    EXPECT_EQ(service.textContext(password).before, "");
}

// GTK keeps a combo box out of the focus chain, so its roles are read from the window's tree.
TEST_F(Desktop, a_gtk_combo_box_is_a_text_place_only_when_it_takes_typed_text)
{
    auto app = startGtk();
    const auto entry = captureFocused(app->pid, QStringLiteral("AXTextField"));
    ASSERT_TRUE(entry && entry->window);
    QStringList comboRoles;
    // Walks the tree depth first from the window at depth 0, expanding elements down to depth 3
    // and so looking at those down to depth 4. A combo box is recorded but not entered, so its
    // inner parts do not add to the list.
    std::vector<std::pair<AccessibleRef, int>> stack{{entry->window, 0}};
    while (!stack.empty()) {
        const auto [element, depth] = stack.back();
        stack.pop_back();
        const QString role = element->role().value_or(QString());
        if (role == "AXComboBox" || role == "AXPopUpButton")
            comboRoles.append(element->title().value_or(QString()) + ": " + role);
        else if (depth < 4)
            for (const AccessibleRef& child : element->children())
                stack.emplace_back(child, depth + 1);
    }
    // The stack yields children in reverse order, so sorting makes the comparison independent of
    // the walk. The editable box has an empty title and its entry starts with a colon, which sorts
    // ahead of "One".
    comboRoles.sort();
    EXPECT_EQ(comboRoles, (QStringList{": AXComboBox", "One: AXPopUpButton"}));

    // The typed text of the editable one is its own text field.
    app->command(QStringLiteral("focus combo"));
    ASSERT_TRUE(waitUntil([&] {
        const AccessibleRef focused = accessibility.focusedElement(app->pid);
        return focused && focused->value() == "Alpha";
    }));
    EXPECT_EQ(
        service.captureTarget(entry->application, accessibility.focusedElement(app->pid)).kind(),
        TargetCapture::Kind::ready);
}

// A focus change can come before its event (still queued, or never sent when the focus is just
// taken away): the remembered element must not stand in for the focus then.
TEST_F(Desktop, a_remembered_focus_is_used_only_while_it_keeps_the_focused_state)
{
    auto app = startGtk();
    const auto entry = captureFocused(app->pid, QStringLiteral("AXTextField"));
    ASSERT_TRUE(entry);
    ASSERT_TRUE(app->commandHoldingEvents(QStringLiteral("focus password")));
    // Read with the events still queued: nothing is dispatched while it waits. The window may
    // lose its activation for a moment as it is raised, when no field has the focused state.
    AccessibleRef moved;
    QElapsedTimer waited;
    waited.start();
    // Sleeps between attempts instead of running the event loop, which would deliver the queued
    // focus event and hide the case under test. Gives up after five seconds.
    while (!(moved = accessibility.focusedElement(app->pid)) && waited.elapsed() < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->subrole(), "AXSecureTextField") << qPrintable(moved->value().value_or("?"));

    app->command(QStringLiteral("focus entry"));
    // The entry must be the known focus again first, or the check after "unfocus" would have no
    // remembered element to reject.
    ASSERT_TRUE(waitUntil(
        [&] { return sameElement(accessibility.focusedElement(app->pid), entry->element); }));
    app->command(QStringLiteral("unfocus"));
    // Checked at once, with no wait for an event, since losing the focus may not send one.
    EXPECT_FALSE(sameElement(accessibility.focusedElement(app->pid), entry->element));
}

// The context is cut out in UTF-16 units around the caret, whatever the toolkit counts in.
TEST_F(Desktop, the_context_is_420_and_220_units_around_the_caret_with_emoji)
{
    // Ends at 800 units, that is 200 repeats of four. Caret unit 500 falls between repeats, and so
    // do the ends of the context, units 80 and 720, so no emoji is cut in half.
    QString value;
    while (value.size() < 800)
        value += QStringLiteral("ab🎉"); // four UTF-16 units, three code points
    const int caretUnits = 500;

    for (const bool gtk : {false, true}) {
        auto app = gtk ? startGtk() : startQt();
        const QString field = gtk ? QStringLiteral("entry") : QStringLiteral("line");
        app->command(QStringLiteral("text %1 %2").arg(field, value));
        // GTK counts the caret in code points: 500 units are 125 repeats of three code points, so
        // it gets 375 where Qt gets 500.
        app->command(
            QStringLiteral("caret %1 %2").arg(field).arg(gtk ? caretUnits / 4 * 3 : caretUnits));
        const auto target = captureFocused(app->pid, QStringLiteral("AXTextField"));
        ASSERT_TRUE(target) << (gtk ? "GTK" : "Qt");
        const auto context = service.textContext(*target);
        EXPECT_EQ(context.before, value.mid(caretUnits - 420, 420)) << (gtk ? "GTK" : "Qt");
        EXPECT_EQ(context.after, value.mid(caretUnits, 220)) << (gtk ? "GTK" : "Qt");

        // A selection is in neither text.
        app->command(
            QStringLiteral("select %1 %2 %3").arg(field).arg(gtk ? 3 : 4).arg(gtk ? 3 : 4));
        const auto selected = service.textContext(*target);
        EXPECT_EQ(selected.before, "ab🎉") << (gtk ? "GTK" : "Qt");
        EXPECT_EQ(selected.after, value.mid(8, 220)) << (gtk ? "GTK" : "Qt");
    }
}

struct ClipboardContent
{
    QByteArray text;
    QByteArray png;
};

ClipboardContent readClipboard()
{
    // Reads through a separate program, as another application would. Events are served while it
    // runs because this process may own the clipboard at that time and has to answer the request
    // itself; simply blocking would leave both waiting.
    return {runServingEvents(QStringLiteral("xclip"),
                             {"-selection", "clipboard", "-o", "-t", "UTF8_STRING"}),
            runServingEvents(QStringLiteral("xclip"),
                             {"-selection", "clipboard", "-o", "-t", "image/png"})};
}

// After a word the text goes in with its separating space, in each toolkit's fields.
TEST_F(Desktop, a_paste_lands_exactly_and_the_previous_clipboard_comes_back)
{
    struct Case
    {
        bool gtk;
        const char* focus;
        const char* role;
        int caret;
        QString expected;
    };
    // Caret 5 is right after "Hello" and caret 10 right after "First line", so a separating space
    // is expected in front of the dictated text. The space or line break that follows was there
    // before.
    const Case cases[] = {
        {false, "line", "AXTextField", 5, "Hello " + dictated + " world"},
        {false, "text", "AXTextArea", 10,
         "First line " + dictated + "\\nSecond line"}, // reported escaped
        {true, "entry", "AXTextField", 5, "Hello " + dictated + " world"},
    };
    for (const Case& c : cases) {
        // Started for the GTK case too, because this process owns the earlier clipboard. It has to
        // stay alive until its text and picture have been read.
        auto app = startQt();
        std::unique_ptr<TargetProcess> gtk;
        // The previous clipboard: a text and a picture, owned by another program.
        app->command(QStringLiteral("copy previous words"));
        TargetProcess* target = app.get();
        if (c.gtk) {
            gtk = startGtk();
            target = gtk.get();
        }
        const ClipboardContent before = readClipboard();
        ASSERT_EQ(before.text, "previous words");
        // An empty picture here would make the later comparison of pictures pass without proving
        // anything.
        ASSERT_FALSE(before.png.isEmpty());

        target->command(QStringLiteral("focus %1").arg(c.focus));
        target->command(QStringLiteral("caret %1 %2").arg(c.focus).arg(c.caret));
        const auto captured = captureFocused(target->pid, QString::fromLatin1(c.role));
        ASSERT_TRUE(captured) << c.focus;

        EXPECT_EQ(insert(dictated, *captured), InsertionResult::inserted) << c.focus;
        const QString field = QString::fromLatin1(c.focus);
        EXPECT_TRUE(waitUntil([&] { return target->lastText(field) == c.expected; }))
            << c.focus << ": " << qPrintable(target->lastText(field));

        // The result comes back while the clipboard may still hold the dictated text, so reading
        // it has to wait until the restore is done.
        ASSERT_TRUE(waitUntil([&] { return !service.isRestorePending(); }, 4000));
        const ClipboardContent after = readClipboard();
        EXPECT_EQ(after.text, before.text) << c.focus;
        EXPECT_EQ(after.png, before.png) << c.focus;
    }
}

// The history page's copy while a paste still waits to put the user's clipboard back.
TEST_F(Desktop, a_copy_made_while_a_paste_waits_to_restore_stays_on_the_clipboard)
{
    auto app = startQt();
    app->command(QStringLiteral("copy previous words"));
    const auto target = captureFocused(app->pid, QStringLiteral("AXTextField"));
    ASSERT_TRUE(target);
    ASSERT_EQ(insert(dictated, *target), InsertionResult::inserted);
    // Makes sure there is a restore to cancel; without one the rest of the test would pass for the
    // wrong reason.
    ASSERT_TRUE(service.isRestorePending());

    // Cancelled before the new text is written. A restore left pending would put "previous words"
    // over the copied entry during the wait below.
    service.cancelPendingRestore();
    clipboard.writeText(QStringLiteral("copied entry"));
    EXPECT_FALSE(service.isRestorePending());
    // Past the latest moment the restore would have put the earlier words back.
    QTest::qWait(int(InsertionService::restoreBound.count()) + 500);
    EXPECT_EQ(readClipboard().text, "copied entry");
}

TEST_F(Desktop, with_paste_blocked_accessibility_replaces_the_selection)
{
    PasteBlocked blocked(windows);
    InsertionService fallback(blocked, accessibility, clipboard, {});
    for (const bool gtk : {false, true}) {
        auto app = gtk ? startGtk() : startQt();
        const QString field = gtk ? QStringLiteral("entry") : QStringLiteral("line");
        // Start 6 and length 5. The text is plain ASCII, so units and code points agree and both
        // toolkits take the same numbers. A space already precedes the selection, so the expected
        // text has no second one.
        app->command(QStringLiteral("select %1 6 5").arg(field)); // "world"
        const auto target = captureFocused(app->pid, QStringLiteral("AXTextField"));
        ASSERT_TRUE(target);
        const ClipboardSnapshot before = clipboard.snapshot();

        EXPECT_EQ(QCoro::waitFor(fallback.insert(dictated, *target)), InsertionResult::inserted);
        EXPECT_TRUE(waitUntil([&] { return app->lastText(field) == "Hello " + dictated; }))
            << (gtk ? "GTK: " : "Qt: ") << qPrintable(app->lastText(field));
        // Compared without waiting for a pending restore, unlike after a paste.
        EXPECT_EQ(clipboard.snapshot(), before) << "the clipboard was not put back at once";
    }
}

// Browser fields may take the accessibility calls and keep their text, or apply the text a
// moment later: only text read back in place is inserted, anything else is a failure the caller
// can act on.
TEST_F(Desktop, an_accessibility_insertion_is_read_back_from_the_field)
{
    PasteBlocked blocked(windows);
    InsertionService fallback(blocked, accessibility, clipboard, {});
    struct Case
    {
        const char* inserts;
        InsertionResult result;
        QString shown;
    };
    // The first two keep the field as it was and must be reported as failed, so that a caller does
    // not take the text for delivered. The third shows it after a delay and must still count as
    // inserted.
    const Case cases[] = {
        {"ignored", InsertionResult::failed, "Hello world"},
        {"undone", InsertionResult::failed, "Hello world"},
        {"late", InsertionResult::inserted, "Hello " + dictated + " world"},
    };
    for (const Case& c : cases) {
        auto app = startGtk();
        app->command(QStringLiteral("inserts entry %1").arg(c.inserts));
        app->command(QStringLiteral("caret entry 5"));
        const auto target = captureFocused(app->pid, QStringLiteral("AXTextField"));
        ASSERT_TRUE(target) << c.inserts;

        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(QCoro::waitFor(fallback.insert(dictated, *target)), c.result) << c.inserts;
        // Bounds the wait for the read-back, so a field that does not take the text cannot hold
        // the caller up for long.
        EXPECT_LT(clock.elapsed(), 1700) << c.inserts;
        EXPECT_TRUE(waitUntil([&] { return target->element->value() == c.shown; }))
            << c.inserts << ": " << qPrintable(target->element->value().value_or("?"));
    }
}

TEST_F(Desktop, the_paste_waits_until_the_user_lets_go_of_the_shortcut)
{
    auto app = startQt();
    const auto target = captureFocused(app->pid, QStringLiteral("AXTextField"));
    ASSERT_TRUE(target);
    XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.isOpen());
    // Still holding the dictation shortcut's Ctrl and Alt.
    keyboard.down(XK_Control_L);
    keyboard.down(XK_Alt_L);
    // Fires from the event loop that insert runs while it waits. The lambda holds the keyboard by
    // reference, so the keyboard has to live until the keys have been let go.
    QTimer::singleShot(250, [&] {
        keyboard.up(XK_Alt_L);
        keyboard.up(XK_Control_L);
    });
    EXPECT_EQ(insert(dictated, *target), InsertionResult::inserted);
    EXPECT_TRUE(waitUntil([&] { return app->lastText("line") == "Hello " + dictated + " world"; }))
        << qPrintable(app->lastText("line"));
}

// An application busy when the paste arrives fetches the text late, and waits for it with
// nothing else answered: a question to it meanwhile (checking the separating space, the next
// dictation's checks) would stall both until its wait gave up, and the paste would be lost.
TEST_F(Desktop, a_paste_the_application_fetches_late_still_lands)
{
    // Longer than a paste takes to show on a quiet computer, well within the restore's bound.
    const auto busy = InsertionService::pasteReadBackBound + 1000ms;
    // If the application stayed busy beyond the restore's bound, the earlier clipboard could be
    // back before it fetched the text, and the test would check something else.
    static_assert(InsertionService::pasteReadBackBound + 1000ms < InsertionService::restoreBound);
    struct Case
    {
        const char* name;
        QString before;
        QStringList dictations;
        QString after;
    };
    // "Hello" lacks a trailing space, so one has to be added. In the second case "one" follows the
    // existing space directly, while "two" needs a space after a word the busy application may not
    // have shown yet.
    const Case cases[] = {
        {"a space to check", "Hello", {dictated}, "Hello " + dictated},
        {"two dictations at once", "Hello ", {"one", "two"}, "Hello one two"},
    };
    for (const Case& c : cases) {
        auto app = startQt();
        ASSERT_TRUE(app->command("text line " + c.before));
        const auto target = captureFocused(app->pid, QStringLiteral("AXTextField"));
        ASSERT_TRUE(target) << c.name;
        ASSERT_TRUE(app->command(QStringLiteral("busy %1").arg(busy.count())));
        // The insertions report success while the text may still be unfetched, so the field is
        // polled afterwards.
        for (const QString& words : c.dictations)
            EXPECT_EQ(insert(words, *target), InsertionResult::inserted) << c.name;
        EXPECT_TRUE(waitUntil([&] { return app->lastText("line") == c.after; }))
            << c.name << ": " << qPrintable(app->lastText("line"));
    }
}

TEST_F(Desktop, an_insertion_takes_this_long_from_call_to_text_in_the_field)
{
    auto app = startQt();
    const auto target = captureFocused(app->pid, QStringLiteral("AXTextField"));
    ASSERT_TRUE(target);
    QList<qint64> times;
    for (int i = 0; i < 20; ++i) {
        // The leading space makes a separating one unnecessary, and the rising number makes each
        // word new to the field: " w10" is not found in a text that ends with " w9".
        const QString word = QStringLiteral(" w%1").arg(i);
        QElapsedTimer timer;
        timer.start();
        ASSERT_EQ(insert(word, *target), InsertionResult::inserted);
        ASSERT_TRUE(waitUntil([&] { return app->lastText("line").contains(word); }));
        times.append(timer.elapsed());
        // Lets the clipboard settle after the time is taken, so one round's restore neither counts
        // towards its own time nor runs into the next round.
        waitUntil([&] { return !service.isRestorePending(); }, 4000);
    }
    std::sort(times.begin(), times.end());
    // With 20 sorted times the median is the mean of the tenth and eleventh, at indexes 9 and 10.
    // Sorting also makes the first and last entries the minimum and maximum printed below.
    const double median = (times[9] + times[10]) / 2.0;
    std::printf("insertion from call to text in the field: median %.1f ms (min %lld, max %lld)\n",
                median, times.first(), times.last());
    RecordProperty("median_ms", int(median));
    EXPECT_LT(median, 1700);
}

// Through accessibility the result waits for the text to be read back in place.
TEST_F(Desktop, an_accessibility_insertion_takes_this_long_from_call_to_result)
{
    PasteBlocked blocked(windows);
    InsertionService fallback(blocked, accessibility, clipboard, {});
    auto app = startGtk();
    const auto target = captureFocused(app->pid, QStringLiteral("AXTextField"));
    ASSERT_TRUE(target);
    QList<qint64> times;
    for (int i = 0; i < 10; ++i) {
        const QString word = QStringLiteral(" w%1").arg(i);
        QElapsedTimer timer;
        timer.start();
        ASSERT_EQ(QCoro::waitFor(fallback.insert(word, *target)), InsertionResult::inserted);
        times.append(timer.elapsed());
        // Read once without polling: a result of inserted already promises that the text is in the
        // field, so having to wait here would be a failure.
        EXPECT_TRUE(target->element->value().value_or(QString()).contains(word));
    }
    std::sort(times.begin(), times.end());
    // Ten samples this time, so the two middle ones are at indexes 4 and 5.
    const double median = (times[4] + times[5]) / 2.0;
    std::printf(
        "accessibility insertion from call to result: median %.1f ms (min %lld, max %lld)\n",
        median, times.first(), times.last());
    RecordProperty("median_ms", int(median));
    EXPECT_LT(median, 1700);
}

} // namespace
