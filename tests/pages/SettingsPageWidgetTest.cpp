/*
 * Drives the settings page against an AppModel whose services are fakes held by the fixture, and
 * checks both what the rows show and what reached the model or the stored defaults. What the
 * launch reads has to be set before one of the make functions runs, and a page can be built only
 * after that, because it takes the model. Work that ends later is awaited with waitUntil; gates
 * and the counters `looks` and `switches` tell a test how far that work has come. Tests with a
 * login entry on disk keep it in a temporary directory and do its reads and writes on a pool of
 * one thread.
 */
#include "app/AppModelFixture.h"
#include "pages/AccountSettingsSection.h"
#include "pages/MacSettingsView.h"
#include "pages/ThemeSwitch.h"
#include "panels/ShortcutRecorder.h"
#include "platform/PathBytes.h"
#include "support/FileChecks.h"
#include "support/WidgetSnapshots.h"
#include "sync/ReviewArchive.h"
#include "ui/PageFrame.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QtConcurrent>
#include <qcoro/qcorofuture.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace AppModelTest;

// Index order is kept, so one comparison with an expected list checks wording, order and number of
// the entries.
QStringList choices(QComboBox* box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

// isVisibleTo(root) asks whether the button would show if `root` were shown. The search therefore
// works on a page that was never shown, yet passes over buttons in a collapsed group. With several
// matches the first one wins, and without a match the result is null.
QAbstractButton* buttonNamed(QWidget* root, const QString& text)
{
    for (auto* b : root->findChildren<QAbstractButton*>())
        if (b->text() == text && b->isVisibleTo(root))
            return b;
    return nullptr;
}

// The quit callback of every page made here captures the fixture, so a page must not outlive it.
// The tests hold their pages in local variables, which are destroyed at the end of the test body,
// before the fixture.
class SettingsPage : public Fixture
{
public:
    // qApp is dereferenced here, so the test program must have created its application before
    // gtest constructs the fixture. No test body has built a widget yet at this point.
    SettingsPage() { Theme::apply(*qApp); }

    // The page comes back unshown, since some tests check what showing it does. With empty
    // `components` there is no review archive, and reviewBlock() is then null.
    std::unique_ptr<MacSettingsView> page(MacSettingsView::Components components = {})
    {
        // A quit request only raises `quits`, so the test program goes on running after the button
        // was pressed.
        auto view = std::make_unique<MacSettingsView>(
            *model, keyMonitor, [this] { ++quits; }, std::move(components));
        view->resize(760, 1400);
        return view;
    }

    // A snapshot of the page as a whole, every row laid out.
    void snapshot(MacSettingsView& view, const QString& name)
    {
        // Shown before it is measured: Qt polishes widgets and activates their layouts on show,
        // and the height hint used below depends on both.
        view.show();
        auto* scroll = view.findChild<DetailPage*>();
        QWidget* content = scroll->widget();
        // The content grows to its full hint, past the viewport of the scroll area. As the picture
        // is taken of the content and not of the window, rows that would need scrolling are in it
        // too.
        content->resize(760, content->sizeHint().height());
        writeSnapshot(content, name);
    }

    // Makes the model with its login item answering as `works` says.
    AppModel& makeWithLoginItem(bool works)
    {
        return make(true, [works](AppModel::Environment& env) {
            // Reads answer with a default Status whatever was written before, so callers differ
            // only in the answer of setEnabled.
            env.loginItem.status = []() -> QCoro::Task<LoginItem::Status> { co_return {}; };
            // `works` is copied, because the lambda is called after this function has returned. It
            // answers turning on and turning off alike.
            env.loginItem.setEnabled = [works](bool) -> QCoro::Task<bool> { co_return works; };
        });
    }

    // Makes the model with `item` as its login item, read and written on one thread in order,
    // as the program's file work; `looks` and `switches` count the reads and writes done.
    AppModel& makeWithRealLoginItem(const LoginItem& item)
    {
        // With a single thread the pool is a queue: a read started after a write sees what that
        // write left on disk. With two threads the read could overtake it. The limit is set before
        // make(), as the launch may already start a read.
        fileWork.setMaxThreadCount(1);
        // `item` is captured by reference all the way into the pool's read task, so the caller's
        // object has to live as long as a read or write may still start or run.
        return make(true, [this, &item](AppModel::Environment& env) {
            env.loginItem.status = [this, &item]() -> QCoro::Task<LoginItem::Status> {
                // QCoro resumes the coroutine through the event loop of the thread that awaits,
                // not on the pool's thread. The counters are thus changed on the waiting side and
                // need no lock.
                QFuture<LoginItem::Status> read =
                    QtConcurrent::run(&fileWork, [&item] { return item.status(); });
                const LoginItem::Status status = co_await read;
                // Reaching a count means that the read has ended. What the model and the row make
                // of the answer comes after it, which is why several tests run processEvents()
                // between the wait and the check.
                ++looks;
                co_return status;
            };
            env.loginItem.setEnabled = [this, &item](bool enabled) -> QCoro::Task<bool> {
                // setEnabled() needs an object it may change, and `item` is const here. The
                // init-capture makes a copy without the const, and `mutable` lets the lambda call
                // it; a plain capture by copy would have stayed const.
                QFuture<bool> written =
                    QtConcurrent::run(&fileWork, [copy = item, enabled]() mutable {
                        return copy.setEnabled(enabled);
                    });
                const bool done = co_await written;
                // Counted whether or not the write succeeded, so tests of a refused write can wait
                // for it as well.
                ++switches;
                co_return done;
            };
        });
    }

    // Starts at 0 in each test, as gtest constructs a new fixture for every one.
    int quits = 0;
    // The destructor of QThreadPool waits for running tasks. As a member of the derived class the
    // pool goes before the members of Fixture, so no task is left running while those are
    // destroyed.
    QThreadPool fileWork;
    int looks = 0;
    int switches = 0;
};

// The launch row's ordinary text, expected wherever no refusal or error takes its place.
const QString launchDetail =
    QStringLiteral("Ondrel stays available in the tray when this window is closed.");

} // namespace

// There are two levels of choice: the default style with five entries, and a picker for each
// writing surface with "Use default" in front of the same five. That makes six entries for a
// surface, and seven for the AI surface, which alone has "AI Prompt".
TEST_F(SettingsPage, StylePickersOfferTheirStylesAndUseDefaultRemovesTheEntry)
{
    make();
    auto view = page();
    const QStringList five{"Exact", "Clean", "Polished", "Excited", "Casual"};
    EXPECT_EQ(choices(view->stylePicker()), five);
    for (WritingSurface surface : allCases<WritingSurface>()) {
        auto* picker = view->surfaceRow(surface)->findChild<SurfaceStylePicker*>();
        ASSERT_TRUE(picker);
        QStringList expected = QStringList{"Use default"} + five;
        if (surface == WritingSurface::ai)
            expected << "AI Prompt";
        EXPECT_EQ(choices(picker), expected) << rawValue(surface).toStdString();
        EXPECT_EQ(picker->currentText(), QStringLiteral("Use default"));
        // A surface without a style of its own has no example line; the line appears once a style
        // is chosen below.
        EXPECT_TRUE(view->surfaceRow(surface)->detailLabel()->isHidden());
    }
    const QStringList titles{"Email", "Messages", "Work chats", "AI Prompts"};
    // The enum's value is the index, so `titles` must stand in the order of WritingSurface. A new
    // surface needs its title in the list, or the index would run past the end.
    for (WritingSurface surface : allCases<WritingSurface>())
        EXPECT_EQ(SurfaceStylePicker::title(surface), titles[int(surface)]);

    // Choosing stores the surface's style and publishes it.
    auto* ai = view->surfaceRow(WritingSurface::ai)->findChild<SurfaceStylePicker*>();
    // Raises the signal that a user's choice would raise; setCurrentIndex() alone does not emit
    // activated(). The index is 6 here: "Use default" is 0, the five styles are 1 to 5, and "AI
    // Prompt" comes last.
    ai->activated(ai->findText(QStringLiteral("AI Prompt")));
    EXPECT_EQ(model->surfaceStyles().at(WritingSurface::ai), DictationStyle::prompt);
    // Only the chosen surface has a key in the stored map. The others are absent and not stored
    // with some value for the default.
    EXPECT_EQ(defaults->stringMap(AppDataStore::surfaceStylesKey),
              (Defaults::StringMap{{"ai", "prompt"}}));
    QLabel* detail = view->surfaceRow(WritingSurface::ai)->detailLabel();
    EXPECT_FALSE(detail->isHidden());
    EXPECT_EQ(detail->text(), example(DictationStyle::prompt));
    snapshot(*view, QStringLiteral("settings-page"));

    // Index 0 is "Use default". It takes the key out of the map instead of storing a value, so
    // both the model and the defaults are back to having no entry.
    ai->activated(0);
    EXPECT_FALSE(model->surfaceStyles().contains(WritingSurface::ai));
    EXPECT_EQ(defaults->stringMap(AppDataStore::surfaceStylesKey), Defaults::StringMap());
    EXPECT_TRUE(detail->isHidden());

    // A default of "AI Prompt" has no choice here, yet its example shows.
    model->setStyle(DictationStyle::prompt);
    // A QComboBox reports -1 when nothing is selected. Choosing "Polished" next, at index 2, shows
    // that the picker can be left in that state and still be used.
    EXPECT_EQ(view->stylePicker()->currentIndex(), -1);
    EXPECT_EQ(view->styleRow()->detailLabel()->text(), example(DictationStyle::prompt));
    view->stylePicker()->activated(view->stylePicker()->findText(QStringLiteral("Polished")));
    EXPECT_EQ(model->style(), DictationStyle::polished);
    EXPECT_EQ(view->styleRow()->detailLabel()->text(), example(DictationStyle::polished));

    // Twenty languages, "Automatic" first.
    EXPECT_EQ(view->languagePicker()->count(), 20);
    EXPECT_EQ(view->languagePicker()->itemText(0), QStringLiteral("Automatic"));
}

// onSet is what the recorder calls with a finished shortcut, and its result tells whether the
// shortcut was taken. Passing the Notes shortcut to it makes the clash without any key events.
TEST_F(SettingsPage, AShortcutClashShowsTheModelsMessageUntilTheNextRecording)
{
    make();
    auto view = page();
    ShortcutRecorder* recorder = view->shortcutRecorder();
    EXPECT_FALSE(recorder->onSet(model->notesShortcut()));
    EXPECT_EQ(
        recorder->errorLabel()->text(),
        QStringLiteral("That shortcut already starts a Notes recording. Choose another one."));
    EXPECT_FALSE(recorder->errorLabel()->isHidden());
    view->show();
    writeSnapshot(recorder, QStringLiteral("settings-shortcut-clash"));
    // A new recording clears the message in the model.
    recorder->button()->click();
    EXPECT_EQ(model->hotKeyError(), std::nullopt);
    // A hidden label and an empty one both count as cleared, so the test does not depend on which
    // of the two the recorder uses.
    EXPECT_TRUE(recorder->errorLabel()->isHidden() || recorder->errorLabel()->text().isEmpty());
}

// Goes from the row at rest through checking and failed to ready. Each state is compared as one
// tuple, so a row with the right text but a leftover spinner fails as well.
TEST_F(SettingsPage, ConnectionRowFollowsEachPhaseOfTheCheck)
{
    // The launch's own account load is still in flight when the user presses Check: the check
    // takes that load's answer, it does not fail at once.
    AccountTest::Gate gate;
    // Set before make(), so that the load started by the launch already finds the gate and stops
    // there.
    accountService.holdMe = &gate;
    make();
    auto view = page();
    // In order: detail text, button text, button enabled, spinner shown, dot shown. isHidden()
    // tells only whether a widget itself was hidden, so the values hold before the page has been
    // shown.
    auto row = [&] {
        return std::tuple(view->connectionRow()->detailLabel()->text(), view->checkButton()->text(),
                          view->checkButton()->isEnabled(), !view->connectionSpinner()->isHidden(),
                          !view->connectionDot()->isHidden());
    };
    // From here until gate.open() the load cannot end, so the next two rows can be compared
    // without a race.
    ASSERT_TRUE(waitUntil([&] { return gate.waiting(); }));
    EXPECT_EQ(row(), std::tuple(QStringLiteral("Sign in to Ondrel"), QStringLiteral("Check"), true,
                                false, false));

    // The row changes within the click itself: it is compared right after, with no turn of the
    // event loop between.
    view->checkButton()->click();
    EXPECT_EQ(row(), std::tuple(QStringLiteral("Checking connection…"), QStringLiteral("Checking…"),
                                false, true, false));
    view->show();
    writeSnapshot(view->connectionRow(), QStringLiteral("settings-connection-checking"));

    // The stored sign-in does not reach the service.
    gate.open();
    // Nothing has been appended to `accounts` yet, so the held load ends in a failure, and the
    // check that joined it ends the same way.
    ASSERT_TRUE(waitUntil([&] {
        return model->transcriptionCheckPhase().kind() == TranscriptionCheckPhase::Kind::failed;
    }));
    EXPECT_EQ(row(), std::tuple(model->transcriptionCheckPhase().message(), QStringLiteral("Retry"),
                                true, false, true));
    EXPECT_EQ(MacSettingsView::transcriptionCheckTone(model->transcriptionCheckPhase()),
              Theme::warning());
    writeSnapshot(view->connectionRow(), QStringLiteral("settings-connection-failed"));

    // The gate is taken out before the retry, and an account is put in place for it. This load can
    // therefore run to its end and succeed.
    accountService.holdMe = nullptr;
    accountService.accounts.append(AccountTest::view());
    view->checkButton()->click();
    ASSERT_TRUE(waitUntil([&] {
        return model->transcriptionCheckPhase().kind() == TranscriptionCheckPhase::Kind::ready;
    }));
    EXPECT_EQ(row(), std::tuple(QStringLiteral("Ondrel is connected"),
                                QStringLiteral("Check again"), true, false, true));
    EXPECT_EQ(MacSettingsView::transcriptionCheckTone(model->transcriptionCheckPhase()),
              Theme::success());
    // The tone is optional, and idle has none. This goes with the first tuple above, where no dot
    // was shown that would need a colour.
    EXPECT_EQ(MacSettingsView::transcriptionCheckTone(TranscriptionCheckPhase::idle()),
              std::nullopt);
    writeSnapshot(view->connectionRow(), QStringLiteral("settings-connection-ready"));
}

// Each row tells two things apart: whether the permission shows as allowed, and whether Enable is
// offered. Both permissions are missing at first, but only the cursor row has an action behind its
// button.
TEST_F(SettingsPage, PermissionRowsOfferEnableOnlyWhereSomethingCanBeDone)
{
    accessibility.trusted = false;
    microphoneAvailable = false;
    make();
    auto view = page();
    // No settings tool on this desktop: the microphone row only tells.
    EXPECT_FALSE(view->microphoneShownAllowed());
    EXPECT_TRUE(view->microphoneEnable()->isHidden());
    EXPECT_FALSE(view->cursorShownAllowed());
    EXPECT_FALSE(view->cursorEnable()->isHidden());
    view->cursorEnable()->click();
    // One click asks once. The prompt does not grant anything here, so the row would stay as it is
    // until the test sets the permission below.
    EXPECT_EQ(trustPrompts, 1);

    // Showing the page reads both permissions afresh.
    accessibility.trusted = true;
    microphoneAvailable = true;
    view->show();
    EXPECT_TRUE(view->microphoneShownAllowed());
    EXPECT_TRUE(view->cursorShownAllowed());
    EXPECT_TRUE(view->microphoneEnable()->isHidden());
    EXPECT_TRUE(view->cursorEnable()->isHidden());
}

// Whether the group is open belongs to the single page and not to the settings: the first page is
// destroyed while its group is open, and the next one still starts closed.
TEST_F(SettingsPage, PrivacyStartsCollapsedOnEveryNewPageAndHasNoReviewBlockWithoutTheArchive)
{
    make();
    auto view = page();
    EXPECT_FALSE(view->showingPrivacy());
    EXPECT_TRUE(view->privacyContent()->isHidden());
    view->privacyToggle()->click();
    EXPECT_TRUE(view->showingPrivacy());
    EXPECT_FALSE(view->privacyContent()->isHidden());
    // Without an archive the block does not exist at all, whereas with an archive but no entitled
    // account it exists and is hidden.
    EXPECT_FALSE(view->reviewBlock());
    // The two switches are told apart only by their order among the children, context assist
    // before reply assist. Another switch in the group would change what the indexes mean, which
    // the size check catches first.
    auto switches = view->privacyContent()->findChildren<ThemeSwitch*>();
    ASSERT_EQ(switches.size(), 2);
    switches[0]->click();
    EXPECT_TRUE(model->contextAssist());
    switches[1]->click();
    EXPECT_TRUE(model->replyAssist());
    view.reset();
    auto again = page();
    EXPECT_FALSE(again->showingPrivacy());
    EXPECT_TRUE(again->privacyContent()->isHidden());
}

// The review block shows only when an archive is passed in, the user is signed in and the account
// carries the review flag. The test meets these conditions one after another, then dismisses the
// question, accepts it, and turns the switch off again.
TEST_F(SettingsPage, ReviewSwitchAsksFirstAndDismissingLeavesItOff)
{
    make();
    // The archive over the program's settings, without a client: nothing is uploaded here.
    ReviewArchive::Options options;
    options.root = folder.filePath(QStringLiteral("archive"));
    options.notesRoot = folder.filePath(QStringLiteral("notes"));
    // The same store that the model uses, so what the archive writes can be read back through the
    // fixture. Both folders above lie in the fixture's own folder.
    options.defaults = defaults.get();
    // Declared before the page, which gets a pointer to it: locals are destroyed in reverse order,
    // so the page goes first.
    ReviewArchive archive(std::move(options));
    MacSettingsView::Components components;
    components.review = &archive;
    auto view = page(components);
    view->show();
    // Signed out, then signed in without the account's review flag: the Privacy group holds its
    // two rows only.
    EXPECT_TRUE(view->reviewBlock()->isHidden());
    // Checks again whenever none is running (a check pressed while one runs, or while the
    // launch's own load runs, ends with that one) until `reached` holds.
    const auto checkUntil = [&](const std::function<bool()>& reached) {
        return waitUntil([&] {
            if (reached())
                return true;
            if (model->transcriptionCheckPhase().kind() != TranscriptionCheckPhase::Kind::checking)
                model->checkTranscriptionStatus();
            // Also returned right after a check was started. Its answer arrives later, and the
            // next poll of waitUntil judges it.
            return false;
        });
    };
    accountService.accounts.append(AccountTest::view());
    ASSERT_TRUE(checkUntil([&] { return model->account().state().isSignedIn(); }));
    EXPECT_TRUE(view->reviewBlock()->isHidden());

    AccountView allowed = AccountTest::view();
    allowed.reviewArchive = true;
    // The page learns of the flag only through another check, which is why checkUntil follows
    // instead of a direct look at the block.
    accountService.accounts.append(allowed);
    ASSERT_TRUE(checkUntil([&] { return !view->reviewBlock()->isHidden(); }));
    archive.refresh();
    view->privacyToggle()->click();
    EXPECT_FALSE(view->reviewSwitch()->isChecked());
    // Compares whole texts and ignores visibility, so it tells what the status line says and not
    // whether it can be seen.
    const auto detailShown = [&](const QString& text) {
        for (auto* label : view->reviewBlock()->findChildren<QLabel*>())
            if (label->text() == text)
                return true;
        return false;
    };
    EXPECT_TRUE(detailShown(QStringLiteral("No uploads yet")));

    // Looked up anew at each use. A dismissed box may be deleted as soon as events run, and a
    // stored pointer would then dangle.
    auto dialog = [&] { return view->window()->findChild<QMessageBox*>("reviewConfirmation"); };
    // The click only opens the question. The switch has to stay off while it is open, since
    // nothing has been agreed to yet.
    view->reviewSwitch()->click();
    ASSERT_TRUE(dialog());
    EXPECT_TRUE(view->confirmingReview());
    EXPECT_FALSE(view->reviewSwitch()->isChecked());
    EXPECT_EQ(dialog()->text(), QStringLiteral("Upload to your private test archive?"));
    EXPECT_EQ(dialog()->informativeText(),
              QStringLiteral("Uploads saved recordings, transcripts, speaker labels, summaries, "
                             "dictation text, formatting context, dictionary settings and "
                             "destination app. Existing notes are included. Turning this off "
                             "pauses uploads; existing copies remain."));
    writeSnapshot(dialog(), QStringLiteral("settings-review-confirmation"));
    dialog()->reject();
    ASSERT_TRUE(waitUntil([&] { return !dialog() || !dialog()->isVisible(); }));
    EXPECT_FALSE(view->confirmingReview());
    EXPECT_FALSE(view->reviewSwitch()->isChecked());
    // Without a value, not false: a dismissed question leaves the stored settings as they were.
    EXPECT_EQ(defaults->boolean(QStringLiteral("reviewArchiveEnabled")), std::nullopt);

    // A box closed with deleteLater() stays a child of the window until deferred deletions run.
    // Without this line the search by name could find the old box instead of the new one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    view->reviewSwitch()->click();
    ASSERT_TRUE(dialog());
    QAbstractButton* start = nullptr;
    for (auto* b : dialog()->buttons())
        if (b->text() == QStringLiteral("Start uploading"))
            start = b;
    ASSERT_TRUE(start);
    start->click();
    EXPECT_EQ(defaults->storedBool(QStringLiteral("reviewArchiveEnabled")), true);
    EXPECT_TRUE(view->reviewSwitch()->isChecked());

    // The line follows what the archive writes.
    ReviewRecord record;
    record.feature = QStringLiteral("dictation");
    record.group = QStringLiteral("0b7c6c0e-6a57-4a1f-9d44-3f0a4f4ea010");
    record.state = QStringLiteral("inserted");
    record.data = "{}";
    // The archive has no client to hand the record to, so the line comes to rest at "Waiting to
    // upload".
    archive.capture(record);
    ASSERT_TRUE(waitUntil([&] { return detailShown(QStringLiteral("Waiting to upload")); }));
    snapshot(*view, QStringLiteral("settings-page-review-on"));

    // Off writes the archive's two values at once.
    view->reviewSwitch()->click();
    EXPECT_EQ(defaults->storedBool(QStringLiteral("reviewArchiveEnabled")), false);
    EXPECT_EQ(defaults->string(QStringLiteral("reviewArchiveStatus")),
              QStringLiteral("Uploads paused; saved copies remain"));
    EXPECT_FALSE(view->reviewSwitch()->isChecked());
    EXPECT_TRUE(detailShown(QStringLiteral("Uploads paused; saved copies remain")));
    snapshot(*view, QStringLiteral("settings-page-review"));
}

// A refused write shows in two places: the error takes over the row's detail, and the switch falls
// back to off. The press on Quit at the end has to reach the page's callback exactly once.
TEST_F(SettingsPage, ALoginItemFailureReplacesTheDetailAndQuitGoesThroughTheGuard)
{
    // Configured before: the launch leaves the login item alone.
    defaults->setBool(AppModel::configuredLaunchAtLoginKey, true);
    makeWithLoginItem(false);
    auto view = page();
    EXPECT_EQ(view->launchRow()->detailLabel()->text(),
              QStringLiteral("Ondrel stays available in the tray when this window is closed."));
    view->launchSwitch()->click();
    // As the launch did not touch the login item, the error awaited here can only come from the
    // click.
    ASSERT_TRUE(waitUntil([&] { return model->launchAtLoginError().has_value(); }));
    EXPECT_EQ(view->launchRow()->detailLabel()->text(),
              QStringLiteral("The system could not update the login item."));
    EXPECT_FALSE(view->launchSwitch()->isChecked());
    buttonNamed(view.get(), QStringLiteral("Quit Ondrel"))->click();
    EXPECT_EQ(quits, 1);
}

// The real entry with a named pipe in its place: the row says so with the command to copy, the
// switch changes nothing, and once the pipe is renamed the next visit shows the row as usual.
TEST_F(SettingsPage, APipeInTheLoginEntrysPlaceIsNamedInItsRowUntilItIsGone)
{
    QTemporaryDir home;
    // 0755 lets others read the directory but not write to it, so a refusal over write access
    // cannot come in place of the one about the pipe.
    ASSERT_EQ(::chmod(QFile::encodeName(home.path()).constData(), 0755), 0);
    const LoginItem item(home.filePath("config"), QStringLiteral("/opt/o/ondrel"));
    // mkfifo() makes no parent folders, so the folder of the entry has to exist first.
    ASSERT_TRUE(QDir().mkpath(home.filePath("config/autostart")));
    const QByteArray entry = QFile::encodeName(item.filePath());
    // Opening a pipe for reading normally blocks until a writer comes. A look that simply opened
    // the entry would hang the pool's only thread, and the waits below would run out.
    ASSERT_EQ(::mkfifo(entry.constData(), 0600), 0);
    defaults->setBool(AppModel::configuredLaunchAtLoginKey, true);
    makeWithRealLoginItem(item);
    // A single arg() fills all three uses of %1, so the path in the sentence and both paths in the
    // command are the same.
    const QString refusal =
        QStringLiteral("Could not use “%1”: it is a named pipe, not Ondrel's entry, which Ondrel "
                       "leaves as it is. Rename it out of the way (mv -T %1 %1.away). Then turn "
                       "on “Start Ondrel at login” in Settings: without an entry, Ondrel does not "
                       "start at login.")
            .arg(item.filePath());
    // The launch's look, then the page's.
    auto view = page();
    QLabel* detail = view->launchRow()->detailLabel();
    ASSERT_TRUE(waitUntil([&] { return looks == 2; }));
    EXPECT_EQ(detail->text(), refusal);
    EXPECT_TRUE(detail->textInteractionFlags() & Qt::TextSelectableByMouse);
    view->launchSwitch()->click();
    // The write is tried once and refused, and a third look follows it, which takes `looks` from 2
    // to 3.
    ASSERT_TRUE(waitUntil([&] { return switches == 1 && looks == 3; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(detail->text(), refusal);
    EXPECT_FALSE(view->launchSwitch()->isChecked());
    struct stat status = {};
    // lstat() describes the entry itself and does not follow a link, so a symbolic link left in
    // the pipe's place would not pass as the pipe.
    ASSERT_EQ(::lstat(entry.constData(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));

    // The same move as the command in the row makes. Afterwards there is no entry at all under the
    // old name.
    ASSERT_EQ(::rename(entry.constData(), (entry + ".away").constData()), 0);
    // The assignment builds the new page and then destroys the old one together with its label, so
    // `detail` must be fetched again before it is used.
    view = page();
    detail = view->launchRow()->detailLabel();
    // Only the new page adds a look, 3 + 1 = 4, because the model is still the one from before and
    // does not launch again.
    ASSERT_TRUE(waitUntil([&] { return looks == 4; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(detail->text(), launchDetail);
}

// A program whose path is no UTF-8 has no name in a desktop entry: the first launch makes none,
// the row says why, and the switch writes nothing, never a look-alike twin.
TEST_F(SettingsPage, AProgramWhosePathIsNoUtf8SaysWhyItHasNoLoginEntry)
{
    QTemporaryDir home;
    // The byte E9 would begin a sequence of three bytes in UTF-8, but a slash follows it, so the
    // path is not valid UTF-8. The slash also ends the hex escape in the literal.
    const LoginItem item(home.filePath("config"), PathBytes::decode("/opt/caf\xE9/bin/ondrel"));
    // The flag for a configured login item is left unset here, unlike in the pipe's test, so this
    // launch counts as the first one.
    makeWithRealLoginItem(item);
    // The doubled backslash stands for one in the text: the row spells the byte as the four
    // characters \xE9.
    const QString refusal = QStringLiteral(
        "Could not name “/opt/caf\\xE9/bin/ondrel” in a desktop entry, for the menu or to start "
        "at login: a desktop entry is UTF-8, and this path is not. Install Ondrel in a folder "
        "whose path is UTF-8.");
    auto view = page();
    QLabel* detail = view->launchRow()->detailLabel();
    ASSERT_TRUE(waitUntil([&] { return looks == 2; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(detail->text(), refusal);
    view->launchSwitch()->click();
    // One write in total after the click means that the launch tried none of its own.
    ASSERT_TRUE(waitUntil([&] { return switches == 1 && looks == 3; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(detail->text(), refusal);
    EXPECT_FALSE(view->launchSwitch()->isChecked());
    // Not even the config folder was made, which is stricter than finding no entry in it.
    EXPECT_FALSE(QFile::exists(home.filePath("config"))) << "nothing written";
}

// A config home others may change: the row names it with its command. Once the command has run
// as the row shows it, the connection's Retry looks again and the row says what is true now,
// without Settings being opened again.
TEST_F(SettingsPage, TheLoginEntrysRefusalGoesAtTheLookAfterItsCommandRan)
{
    QTemporaryDir home;
    ASSERT_EQ(::chmod(QFile::encodeName(home.path()).constData(), 0755), 0);
    const QString config = home.filePath("config");
    LoginItem item(config, QStringLiteral("/opt/o/ondrel"));
    // The entry is written while the folder still has ordinary rights, and the folder is opened to
    // everyone afterwards. The later look then finds a good entry in a folder it refuses.
    ASSERT_TRUE(item.setEnabled(true));
    // chmod() sets the mode as given, while the mode of a newly made folder is reduced by the
    // umask.
    ASSERT_EQ(::chmod(QFile::encodeName(config).constData(), 0777), 0);
    localService = LocalService::Reached{LocalServiceEndpoint(), {}, {}};
    defaults->setBool(AppModel::configuredLaunchAtLoginKey, true);
    makeWithRealLoginItem(item);
    auto view = page();
    QLabel* detail = view->launchRow()->detailLabel();
    const QString refusal =
        QStringLiteral("Could not use “%1/autostart/ondrel.desktop”: another user could change "
                       "“%1”: everyone may write to it (mode 0777). Take their write access away "
                       "(chmod go-w %1).")
            .arg(config);
    // Waits for the text and not for a number of looks, since pressing the check button adds looks
    // of its own.
    ASSERT_TRUE(waitUntil([&] { return detail->text() == refusal; }))
        << detail->text().toStdString();
    // This press only brings the row to "Retry". The folder can still be written by everyone, so
    // the refusal has to stay.
    view->checkButton()->click();
    ASSERT_TRUE(waitUntil([&] { return view->checkButton()->text() == QStringLiteral("Retry"); }));
    EXPECT_EQ(detail->text(), refusal);

    // Runs the command as cut out of the shown text, so a wrong path or bad quoting in the message
    // fails here. Taking write access from group and others turns 0777 into 0755.
    ASSERT_EQ(FileChecks::runByBash(FileChecks::commandIn(detail->text(), "chmod ")), 0);
    view->checkButton()->click();
    ASSERT_TRUE(waitUntil([&] { return detail->text() == launchDetail; }))
        << detail->text().toStdString();
    // The entry made at the start was there all along, so the switch shows on as soon as a look
    // accepts its folder.
    EXPECT_TRUE(view->launchSwitch()->isChecked());
}

// The save is started by a page that is destroyed while the save waits at the gate. The model has
// to finish it without that page, and the next page must show only the outcome.
TEST_F(SettingsPage, APageReplacedDuringACodeSaveIsLeftAlone)
{
    // Has to come before make(): without a stored session the launch ends signed out, and the page
    // then offers the access code.
    keyring->remove(HostedTokenStore::sessionItem);
    make();
    auto view = page();
    view->show();
    AccountSettingsSection* section = view->accountSection();
    buttonNamed(section, QStringLiteral("Have an access code?"))->click();
    section->accessCodeField()->setText(FakeHostedService::accessCode('a'));
    AccountTest::Gate gate;
    // Put in place only now, so that it holds the code's save and not the work of the launch.
    accountService.holdMe = &gate;
    accountService.accounts.append(AccountTest::view());
    section->useCodeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return gate.waiting(); }));
    // A QPointer becomes null when its object is deleted, so it can be asked after the reset, when
    // `section` itself dangles.
    QPointer<AccountSettingsSection> watched(section);
    view.reset();
    EXPECT_FALSE(watched);
    // A new page while the model still works; the old save ends without it.
    auto next = page();
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return model->account().state().isSignedIn(); }));
    // Being signed in does not yet mean that the model is done, so the end of its work is awaited
    // as well before the new page is judged.
    ASSERT_TRUE(waitUntil([&] { return !model->account().isWorking(); }));
    EXPECT_FALSE(next->accountSection()->savingCode());
    EXPECT_TRUE(buttonNamed(next->accountSection(), QStringLiteral("Sign out")));
}

TEST_F(SettingsPage, WebPagesOpenOnTheServicesSite)
{
    // The environment belongs to the whole process. The value is set before the model is made and
    // removed after the last click, so every reading in between gives the same service and later
    // tests do not inherit it.
    qputenv("ONDREL_SERVICE_BASE_URL", "https://ondrel.test/api/");
    AccountView allowed = AccountTest::view();
    allowed.reviewArchive = true;
    accountService.accounts.append(allowed);
    make();
    ReviewArchive::Options options;
    options.root = folder.filePath(QStringLiteral("archive"));
    options.defaults = defaults.get();
    ReviewArchive archive(std::move(options));
    MacSettingsView::Components components;
    components.review = &archive;
    auto view = page(components);
    model->checkTranscriptionStatus();
    ASSERT_TRUE(waitUntil([&] { return model->account().state().isSignedIn(); }));
    buttonNamed(view.get(), QStringLiteral("Open web app"))->click();
    // buttonNamed() passes over buttons in a collapsed group, so the group is opened before the
    // next button is looked for.
    view->privacyToggle()->click();
    buttonNamed(view.get(), QStringLiteral("Open review archive"))->click();
    QAbstractButton* engine = buttonNamed(view.get(), QStringLiteral("Speech engine settings"));
    ASSERT_TRUE(engine);
    engine->click();
    qunsetenv("ONDREL_SERVICE_BASE_URL");
    // The configured base ends in /api/, but the pages open at /app/, /review and /settings:
    // scheme and host are kept, the path is not. The list also fixes the order, one page for each
    // click.
    EXPECT_EQ(openedPages, (QList<QUrl>{QUrl(QStringLiteral("https://ondrel.test/app/")),
                                        QUrl(QStringLiteral("https://ondrel.test/review")),
                                        QUrl(QStringLiteral("https://ondrel.test/settings"))}));
}
