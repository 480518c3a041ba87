/*
 * Drives the account section of the settings and the account row of the sidebar the way a user and
 * a model would. A test builds a widget from plain values and a set of callbacks, finds buttons by
 * their text, clicks them and checks which callback ran. The widgets do not change the account
 * state themselves: the test answers with setValues or setState, and the display has to follow in
 * place. Saving a code and deleting the account are asynchronous, so there the test holds back the
 * answer and checks the waiting state first. Snapshots are written along the way.
 */
#include "pages/AccountRow.h"
#include "pages/AccountSettingsSection.h"
#include "pages/DeleteAccountSheet.h"
#include "service/AccountTestSupport.h"
#include "support/Wait.h"
#include "support/WidgetSnapshots.h"
#include "ui/AccountAvatar.h"
#include "ui/Meters.h"
#include "ui/Placeholders.h"
#include "ui/Theme.h"

#include <QAbstractButton>
#include <QFutureInterface>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <qcoro/qcorofuture.h>

#include <gtest/gtest.h>

namespace {

using Values = AccountSettingsSection::Values;

// Texts shown (labels and buttons) that are not hidden, in the order of the widget tree.
QStringList shownTexts(QWidget* root)
{
    // isVisibleTo(root) tells whether a widget would show if root were shown, so a section can be
    // checked before it is ever on screen.
    QStringList texts;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root))
            continue;
        if (auto* label = qobject_cast<QLabel*>(w))
            texts << label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            texts << button->text();
    }
    return texts;
}

// Gives null when no such button is offered, which is how the tests check that a button is
// missing.
QAbstractButton* shownButton(QWidget* root, const QString& text)
{
    for (auto* b : root->findChildren<QAbstractButton*>())
        if (b->text() == text && b->isVisibleTo(root))
            return b;
    return nullptr;
}

// The defaults describe a model at rest: no notice, keychain unlocked, nothing running, account
// saving off.
AccountSettingsSection::Values values(AccountState state,
                                      std::optional<AccountNotice> notice = std::nullopt,
                                      bool keychainLocked = false, bool isWorking = false,
                                      bool workspaceEnabled = false, QString status = {})
{
    AccountSettingsSection::Values v;
    v.state = std::move(state);
    v.notice = std::move(notice);
    v.keychainLocked = keychainLocked;
    v.isWorking = isWorking;
    v.workspaceEnabled = workspaceEnabled;
    v.workspaceStatus = std::move(status);
    return v;
}

// Finds a notice when it is drawn as an InlineIssue. Information is shown as plain text instead,
// so it gives null here.
InlineIssue* shownIssue(QWidget* root)
{
    for (auto* issue : root->findChildren<InlineIssue*>())
        if (issue->isVisibleTo(root))
            return issue;
    return nullptr;
}

AccountView invite(const QString& email = {})
{
    return AccountTest::view(QStringLiteral("acct-2"), email, QStringLiteral("invite"));
}

// An asynchronous action the test answers.
struct PendingAnswer
{
    // The texts received, one entry for each time the action was started.
    QList<QString> calls;
    // Belongs to the latest call. Each run puts a new one in place, because a finished answer
    // cannot be given again.
    QFutureInterface<bool> answer;

    // The function holds a pointer to this object, which must therefore outlive the section that
    // calls it. The tests declare it before the section, so it is destroyed after it.
    std::function<QCoro::Task<bool>(QString)> function()
    {
        return [this](QString text) { return run(text); };
    }
    // The text is a parameter by value, so the coroutine keeps its own copy while it waits. A
    // QCoro task starts at once and runs up to its first wait, so the call is already recorded
    // when the click returns.
    QCoro::Task<bool> run(QString text)
    {
        calls.append(text);
        answer = QFutureInterface<bool>();
        answer.reportStarted();
        QFuture<bool> future = answer.future();
        co_return co_await future;
    }
    void reply(bool value)
    {
        // The result has to be in place before the future finishes, since finishing wakes the
        // waiting coroutine. That happens through the event loop, so a test must let events run
        // before it looks at the outcome.
        answer.reportResult(value);
        answer.reportFinished();
    }
};

void show(AccountSettingsSection& section, const QString& name)
{
    // The theme comes first, so that the size hint read on the next line is taken with it in
    // place.
    Theme::apply(*qApp);
    section.resize(640, section.sizeHint().height());
    section.show();
    writeSnapshot(&section, name);
}

} // namespace

TEST(AccountSection, EveryStateWithAndWithoutTheUnlockLine)
{
    const struct
    {
        const char* name;
        AccountState state;
        QString mark;     // a text only this state's block shows
        bool accessEntry; // "Have an access code?" offered
    } states[] = {
        {"signed-out", AccountState::signedOut(), QStringLiteral("Sign in to Ondrel"), true},
        {"signing-in", AccountState::signingIn(QUrl(QStringLiteral("https://ondrel.test/s"))),
         QStringLiteral("Waiting for your browser…"), false},
        {"unavailable", AccountState::unavailable(), QStringLiteral("Sign-in isn’t available yet"),
         true},
        {"signed-in", AccountState::signedIn(AccountTest::view()),
         QStringLiteral("ana@example.com"), false},
    };
    // Four states, each with the keychain unlocked and locked, make eight sections. Each is built
    // anew, so its unlock count starts at 0.
    for (const auto& s : states) {
        for (bool locked : {false, true}) {
            SCOPED_TRACE(std::string(s.name) + (locked ? " locked" : ""));
            int unlocks = 0;
            AccountActions actions;
            actions.authorizeKeychain = [&] { ++unlocks; };
            AccountSettingsSection section(values(s.state, std::nullopt, locked), actions);
            const QStringList texts = shownTexts(&section);
            EXPECT_TRUE(texts.contains(s.mark)) << texts.join('|').toStdString();
            EXPECT_EQ(bool(shownButton(&section, QStringLiteral("Have an access code?"))),
                      s.accessEntry);
            InlineIssue* issue = shownIssue(&section);
            // The issue has to be there exactly when the keychain is locked. The fatal check also
            // protects the uses of the pointer below.
            ASSERT_EQ(bool(issue), locked);
            if (locked) {
                // Above the state's block.
                const qsizetype unlock = texts.indexOf(QStringLiteral(
                    "Unlock your saved sign-in. If the system asks, enter your keyring password."));
                EXPECT_GE(unlock, 0);
                EXPECT_LT(unlock, texts.indexOf(s.mark));
                ASSERT_TRUE(issue->actionButton());
                EXPECT_EQ(issue->actionButton()->text(), QStringLiteral("Unlock sign-in"));
                issue->actionButton()->click();
                EXPECT_EQ(unlocks, 1);
            }
            show(section, QStringLiteral("account-%1%2").arg(s.name, locked ? "-locked" : ""));
        }
    }
}

TEST(AccountSection, NoticesAndActionsOfTheStates)
{
    QStringList calls;
    AccountActions actions;
    actions.signIn = [&] { calls << "signIn"; };
    actions.cancelSignIn = [&] { calls << "cancel"; };
    actions.reopenSignInPage = [&] { calls << "reopen"; };
    actions.signOut = [&] { calls << "signOut"; };
    AccountSettingsSection section(values(AccountState::signedOut()), actions);
    // The callbacks just write down their names, so a click leaves the section in its state. The
    // test moves it on with setValues.
    shownButton(&section, QStringLiteral("Sign in"))->click();

    // The model publishes while the click is still running: the section follows in place.
    section.setValues(values(AccountState::signingIn()));
    shownButton(&section, QStringLiteral("Open the page again"))->click();
    shownButton(&section, QStringLiteral("Cancel"))->click();
    // An error is an issue without a button of its own. "Try again" belongs to the state and runs
    // signIn, which is why signIn stands twice in the list of calls.
    section.setValues(values(AccountState::unavailable(),
                             AccountNotice::error(QStringLiteral("Sign-in failed."))));
    shownButton(&section, QStringLiteral("Try again"))->click();
    ASSERT_TRUE(shownIssue(&section));
    EXPECT_FALSE(shownIssue(&section)->actionButton());
    section.setValues(values(AccountState::signedIn(AccountTest::view()),
                             AccountNotice::information(QStringLiteral("Signed in."))));
    EXPECT_FALSE(shownIssue(&section));
    EXPECT_TRUE(shownTexts(&section).contains(QStringLiteral("Signed in.")));
    shownButton(&section, QStringLiteral("Sign out"))->click();
    EXPECT_EQ(calls, (QStringList{"signIn", "reopen", "cancel", "signIn", "signOut"}));

    // Without account saving given there is no switch and no "Sync now"; the web app link stays.
    EXPECT_TRUE(shownButton(&section, QStringLiteral("Open web app")));
    EXPECT_FALSE(shownButton(&section, QStringLiteral("Sync now")));
    EXPECT_FALSE(shownTexts(&section).contains(AccountSettingsSection::savingDescription));
}

TEST(AccountSection, AccountSavingWhenGiven)
{
    QList<bool> switched;
    AccountActions actions;
    // Giving this callback is what brings up the switch and its description; the test above leaves
    // it out and finds neither.
    actions.setWorkspaceEnabled = [&](bool on) { switched << on; };
    actions.syncWorkspace = [] {};
    AccountSettingsSection section(values(AccountState::signedIn(AccountTest::view())), actions);
    EXPECT_TRUE(shownTexts(&section).contains(AccountSettingsSection::savingDescription));
    // The sync callback is given, but the button waits until saving is on.
    EXPECT_FALSE(shownButton(&section, QStringLiteral("Sync now")));
    QAbstractButton* toggle = nullptr;
    // shownButton compares button texts, while the switch is known by its accessible name, so it
    // is looked up here by hand.
    for (auto* b : section.findChildren<QAbstractButton*>())
        if (b->accessibleName() == QStringLiteral("Save text and settings to my account"))
            toggle = b;
    ASSERT_TRUE(toggle);
    toggle->click();
    // The switch waits for the model.
    EXPECT_EQ(switched, QList<bool>{true});
    EXPECT_FALSE(toggle->isChecked());
    // The fifth argument turns saving on. The pointer found earlier is read again afterwards, so
    // the section has to update the switch it has and not build another one.
    section.setValues(values(AccountState::signedIn(AccountTest::view()), std::nullopt, false,
                             false, true, QStringLiteral("Saved 2 minutes ago")));
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(shownButton(&section, QStringLiteral("Sync now")));
    EXPECT_TRUE(shownTexts(&section).contains(QStringLiteral("Saved 2 minutes ago")));
    show(section, QStringLiteral("account-saving-on"));
}

TEST(AccountSection, TitlesInviteLineAndDeleteRow)
{
    // The email is the title when there is one; without it, an invite and an ordinary account each
    // fall back to a fixed title. The invite line and the delete row exclude each other: an invite
    // has the line, other accounts have the row with its remark about the phone.
    const struct
    {
        AccountView view;
        QString title;
        bool invite;
    } cases[] = {
        {AccountTest::view(), QStringLiteral("ana@example.com"), false},
        {invite(), QStringLiteral("Access code"), true},
        {invite(QStringLiteral("bo@example.com")), QStringLiteral("bo@example.com"), true},
        {AccountTest::view(QStringLiteral("acct-3"), QString()), QStringLiteral("Ondrel account"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        // No callbacks are given, yet ordinary accounts show the delete row: the kind of account
        // decides, not the presence of the action.
        AccountSettingsSection section(values(AccountState::signedIn(c.view)), {});
        auto* title = section.findChild<QLabel*>(QStringLiteral("accountTitle"));
        ASSERT_TRUE(title);
        EXPECT_EQ(title->text(), c.title);
        const QStringList texts = shownTexts(&section);
        EXPECT_EQ(texts.contains(QStringLiteral("Signed in with an access code.")), c.invite);
        EXPECT_EQ(texts.contains(QStringLiteral("Delete account…")), !c.invite);
        EXPECT_EQ(
            texts.contains(QStringLiteral("Deleting your account also signs out your phone.")),
            !c.invite);
    }
    AccountSettingsSection section(values(AccountState::signedIn(invite())), {});
    show(section, QStringLiteral("account-invite"));
}

TEST(AccountSection, MetersAreEmptyWithoutALimitAndNeverOverfull)
{
    const struct
    {
        qint64 used, limit;
        // A limit of 0 or below gives 0 whatever was used, so nothing is divided by zero. Above
        // the limit the value stops at 1: 7200 of 600 would be 12 and is a full bar.
        double fraction;
    } cases[] = {{0, 0, 0},       {500, 0, 0},   {10, -5, 0},
                 {300, 600, 0.5}, {600, 600, 1}, {7200, 600, 1}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(AccountSettingsSection::usageFraction(c.used, c.limit), c.fraction)
            << c.used << "/" << c.limit;

    AccountView view = AccountTest::view();
    // Dictation has use but no limit, notes have twelve times their limit, so the two meters must
    // stand at the opposite ends.
    view.limits.dictationSeconds = 0;
    view.usage.dictationSeconds = 120;
    view.limits.notesEnabled = true;
    view.limits.notesSeconds = 600;
    view.usage.notesSeconds = 7200;
    AccountSettingsSection section(values(AccountState::signedIn(view)), {});
    ASSERT_TRUE(section.dictationMeter() && section.notesMeter());
    EXPECT_EQ(section.dictationMeter()->fraction(), 0);
    EXPECT_EQ(section.notesMeter()->fraction(), 1);
    show(section, QStringLiteral("account-meters-limit-0-and-over"));

    // The notes numbers stay in the view; the flag alone has to remove the meter and its label,
    // while the dictation meter remains.
    view.limits.notesEnabled = false;
    section.setValues(values(AccountState::signedIn(view)));
    EXPECT_TRUE(section.dictationMeter());
    EXPECT_FALSE(section.notesMeter());
    EXPECT_FALSE(shownTexts(&section).contains(QStringLiteral("AI Notes")));
}

TEST(AccountSection, AFailedSaveKeepsTheCodeAndASuccessClosesTheField)
{
    PendingAnswer save;
    AccountActions actions;
    actions.saveAccessCode = save.function();
    AccountSettingsSection section(values(AccountState::signedOut()), actions);
    section.show();
    shownButton(&section, QStringLiteral("Have an access code?"))->click();
    ASSERT_TRUE(section.showingAccessCode());
    // This pointer is used to the end of the test, across a change of state and two saves, so the
    // section must keep the same field object throughout.
    QLineEdit* field = section.accessCodeField();
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Access code, starting with kva_"));

    // Empty does nothing, neither by Return nor by the button; blanks are sent as they are.
    EXPECT_FALSE(section.useCodeButton()->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(save.calls.isEmpty());
    // Two blanks are not empty. The button goes by the length of the text, and the action receives
    // the blanks untrimmed.
    field->setText(QStringLiteral("  "));
    EXPECT_TRUE(section.useCodeButton()->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(save.calls, QStringList{QStringLiteral("  ")});
    EXPECT_TRUE(section.savingCode());
    EXPECT_EQ(section.useCodeButton()->text(), QStringLiteral("Checking…"));
    // While a save is running the button is off although the field has text.
    EXPECT_FALSE(section.useCodeButton()->isEnabled());
    // A second save cannot start meanwhile.
    section.saveCode();
    EXPECT_EQ(save.calls.size(), 1);
    // The state changing under the field keeps what was typed.
    section.setValues(values(AccountState::unavailable(), AccountNotice::error(QStringLiteral(
                                                              "That doesn’t look like a code."))));
    // The refusal comes after the state went from signed out to unavailable with a new notice. The
    // field must still be open and hold its two blanks, so that the user can correct the code.
    save.reply(false);
    ASSERT_TRUE(waitUntil([&] { return !section.savingCode(); }));
    EXPECT_TRUE(section.showingAccessCode());
    EXPECT_EQ(field->text(), QStringLiteral("  "));
    EXPECT_TRUE(field->isVisibleTo(&section));
    EXPECT_EQ(section.useCodeButton()->text(), QStringLiteral("Use code"));
    EXPECT_TRUE(section.useCodeButton()->isEnabled());
    show(section, QStringLiteral("account-code-failed"));

    field->setText(QStringLiteral("kva_code"));
    // Starts a second run with a new answer, so the reply below goes to this save and not to the
    // refused one.
    section.useCodeButton()->click();
    save.reply(true);
    ASSERT_TRUE(waitUntil([&] { return !section.savingCode(); }));
    // After a success the entry closes, the code is wiped from the field and the button that opens
    // the entry is back.
    EXPECT_FALSE(section.showingAccessCode());
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(shownButton(&section, QStringLiteral("Have an access code?")));
}

TEST(AccountSection, OnlyDeleteInCapitalsEnablesDeletion)
{
    PendingAnswer remove;
    AccountActions actions;
    actions.deleteAccount = remove.function();
    AccountSettingsSection section(values(AccountState::signedIn(AccountTest::view())), actions);
    section.show();
    shownButton(&section, QStringLiteral("Delete account…"))->click();
    ASSERT_TRUE(section.confirmingDelete());
    DeleteAccountSheet* sheet = section.deleteSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->typedField()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(sheet->typedField()->placeholderText(), QStringLiteral("Type DELETE to confirm"));
    // The word must match exactly: lower case, a blank at either end or one letter too many keeps
    // the button off.
    for (const char* typed : {"", "delete", " DELETE", "DELETE ", "Delete", "DELETED"}) {
        sheet->typedField()->setText(QString::fromUtf8(typed));
        EXPECT_FALSE(sheet->deleteButton()->isEnabled()) << '"' << typed << '"';
    }
    sheet->typedField()->setText(QStringLiteral("DELETE"));
    EXPECT_TRUE(sheet->deleteButton()->isEnabled());
    writeSnapshot(sheet, QStringLiteral("account-delete-sheet"));

    // While the model works the button waits, whatever is typed.
    Values working = values(AccountState::signedIn(AccountTest::view()));
    // DELETE is still in the field, so it is this flag that turns the button off. Cancel stays
    // usable meanwhile.
    working.isWorking = true;
    section.setValues(working);
    EXPECT_EQ(sheet->deleteButton()->text(), QStringLiteral("Deleting…"));
    EXPECT_FALSE(sheet->deleteButton()->isEnabled());
    EXPECT_TRUE(sheet->cancelButton()->isEnabled());
    // Back at rest with the word still typed, the button can be clicked below without typing
    // again.
    section.setValues(values(AccountState::signedIn(AccountTest::view())));

    // A refusal keeps the sheet open with its text.
    sheet->deleteButton()->click();
    ASSERT_EQ(remove.calls, QStringList{QStringLiteral("DELETE")});
    remove.reply(false);
    // A refusal should leave the sheet as it is, so there is no change to wait for. Running the
    // pending events lets the answer arrive before the checks.
    QCoreApplication::processEvents();
    EXPECT_TRUE(section.confirmingDelete());
    // It must be the same sheet, not a new one with the text copied over.
    EXPECT_EQ(section.deleteSheet(), sheet);
    EXPECT_EQ(sheet->typedField()->text(), QStringLiteral("DELETE"));
    sheet->deleteButton()->click();
    remove.reply(true);
    ASSERT_TRUE(waitUntil([&] { return !section.confirmingDelete(); }));
    // Once deletion has succeeded the section has no sheet any more. The pointer `sheet` is not
    // used after this; the next sheet is fetched from the section again.
    EXPECT_FALSE(section.deleteSheet());

    // Escape cancels; the next sheet starts empty.
    shownButton(&section, QStringLiteral("Delete account…"))->click();
    ASSERT_TRUE(section.deleteSheet());
    EXPECT_TRUE(section.deleteSheet()->typedField()->text().isEmpty());
    // Cancelling takes effect within the key press, so the check follows without waiting for
    // events.
    QTest::keyClick(section.deleteSheet(), Qt::Key_Escape);
    EXPECT_FALSE(section.confirmingDelete());
}

TEST(AccountRow, TitleDetailAndAccessibleLabelPerState)
{
    const struct
    {
        AccountState state;
        QString title, detail;
        // Empty unless signed in, when the avatar shows the account's initial.
        QString initial;
    } cases[] = {
        {AccountState::signedOut(), QStringLiteral("Sign in"),
         QStringLiteral("One account, phone and computer"), QString()},
        {AccountState::signingIn(), QStringLiteral("Signing in…"),
         QStringLiteral("Finish in your browser"), QString()},
        {AccountState::unavailable(), QStringLiteral("Sign in"),
         QStringLiteral("Not available yet"), QString()},
        {AccountState::signedIn(AccountTest::view()), QStringLiteral("ana@example.com"),
         AccountTest::view().sidebarSummary(), AccountTest::view().avatarInitial()},
    };
    int clicks = 0;
    AccountRow row(AccountState::signedOut(), [&] { ++clicks; });
    // At this width the fixed details fit in full, which the comparisons below rely on; the
    // narrower width later on shortens one of them.
    row.resize(220, row.sizeHint().height());
    // One row passes through the states in turn, so text left over from the state before would be
    // noticed.
    for (const auto& c : cases) {
        row.setState(c.state);
        EXPECT_EQ(row.titleLabel()->text(), c.title);
        EXPECT_EQ(row.detailLabel()->text(), c.detail);
        EXPECT_EQ(row.avatar()->initial(), c.initial);
        EXPECT_EQ(row.accessibleName(),
                  QStringLiteral("Account: ") + c.title + QStringLiteral(", ") + c.detail);
        // The first eight characters of the detail name the picture: "Not available yet" gives
        // "account-row-Not avai".
        writeSnapshot(&row, QStringLiteral("account-row-") + c.detail.left(8));
    }
    EXPECT_EQ(row.accessibleDescription(), QStringLiteral("Opens account settings"));

    // As wide as in the sidebar: the detail ends in an ellipsis, drawn in the tertiary colour
    // (not the button's text colour), and the accessible name keeps the whole text.
    row.setState(AccountState::signedOut());
    row.resize(172, row.sizeHint().height());
    // Lays the row out at its new width right now instead of at a later event, so the label has
    // its shortened text when it is read below.
    row.layout()->activate();
    QLabel* detail = row.detailLabel();
    EXPECT_TRUE(detail->text().endsWith(QStringLiteral("…"))) << detail->text().toStdString();
    EXPECT_TRUE(row.accessibleName().endsWith(QStringLiteral("One account, phone and computer")));
    EXPECT_EQ(detail->palette().color(detail->foregroundRole()), Theme::quiet());
    const QImage drawn = row.grab(detail->geometry()).toImage();
    // The palette alone does not prove what is painted, so the lightest pixel of the drawn label
    // is measured. Text in a lighter colour would go over the limit; 4 grey levels are left as
    // tolerance.
    int brightest = 0;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x)
            brightest = std::max(brightest, qGray(drawn.pixel(x, y)));
    EXPECT_LE(brightest, qGray(Theme::quiet().rgb()) + 4);
    writeSnapshot(&row, QStringLiteral("account-row-sidebar-width"));

    // The whole row takes the click, labels included.
    QTest::mouseClick(row.detailLabel(), Qt::LeftButton);
    // The first click goes to the label widget itself, this one to a spot 5 pixels from the row's
    // right and top edges. Both have to reach the same callback, once each.
    QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(row.width() - 5, 5));
    EXPECT_EQ(clicks, 2);
}
