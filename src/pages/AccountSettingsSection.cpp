/*
 * Draws the account card from a plain snapshot of values and sends clicks to the functions in
 * AccountActions, so the account state on show changes when new values come in, not on the click
 * itself. setValues compares the old snapshot with the new one and rebuilds just the state block
 * or the notice that differs. The access-code entry and the delete sheet keep their own state
 * across such rebuilds. Saving a code and deleting the account run as coroutines, which come back
 * through codeSaved and setConfirmingDelete.
 */
#include "pages/AccountSettingsSection.h"

#include "pages/DeleteAccountSheet.h"
#include "pages/ThemeSwitch.h"
#include "service/CredentialForm.h"
#include "service/SiteAddress.h"
#include "ui/AccountAvatar.h"
#include "ui/Meters.h"
#include "ui/PageFrame.h"
#include "ui/Placeholders.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

// Stacks widgets without margins in a new widget that has no parent yet. Adding an item to the
// layout reparents it, so the column owns its items from then on and the caller has to place the
// column itself.
QWidget* column(int spacing, const QList<QWidget*>& items)
{
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* item : items)
        layout->addWidget(item);
    return widget;
}

// Takes a block off the section. It goes later: the click that changed the state may still be
// running in one of its buttons.
void retire(QWidget* block)
{
    // Null is normal here: the first rebuild has no earlier block, and a notice may be absent.
    if (!block)
        return;
    block->hide();
    // Losing its parent also takes the block out of the section's layout, so a successor can go in
    // while this one still waits for the event loop to delete it.
    block->setParent(nullptr);
    block->deleteLater();
}

} // namespace

// The asynchronous ends of the view's actions: they hold the section weakly, since the page may
// be replaced while the model works.
struct AccountSectionTasks
{
    // The arguments come by value because the coroutine can outlive the call that started it; a
    // reference to the caller's text would dangle after the first suspension.
    static QCoro::Task<void> save(QPointer<AccountSettingsSection> section,
                                  std::function<QCoro::Task<bool>(QString)> saveAccessCode,
                                  QString code)
    {
        // Stays false when no action is set or when it throws a std::exception, so codeSaved is
        // reached in these cases too and the button leaves its "Checking…" label.
        bool saved = false;
        if (saveAccessCode) {
            try {
                saved = co_await saveAccessCode(std::move(code));
            } catch (const std::exception& e) {
                qWarning("access code: %s", e.what());
            }
        }
        // The section may be gone after the wait; the QPointer is null then and the result is
        // dropped.
        if (section)
            section->codeSaved(saved);
    }

    // Closes the sheet after a successful deletion. A failed one leaves it open with the typed
    // word still in the field, so the user can try again.
    static QCoro::Task<void> remove(QPointer<AccountSettingsSection> section,
                                    std::function<QCoro::Task<bool>(QString)> deleteAccount,
                                    QString typed)
    {
        bool deleted = false;
        if (deleteAccount) {
            try {
                deleted = co_await deleteAccount(std::move(typed));
            } catch (const std::exception& e) {
                qWarning("account deletion: %s", e.what());
            }
        }
        if (deleted && section)
            section->setConfirmingDelete(false);
    }
};

AccountSettingsSection::AccountSettingsSection(const Values& values, AccountActions actions,
                                               QWidget* parent)
    : QWidget(parent)
    , m_values(values)
    , m_actions(std::move(actions))
{
    auto* body = new QWidget;
    m_content = new QVBoxLayout(body);
    m_content->setContentsMargins(0, 0, 0, 0);
    m_content->setSpacing(12);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ThemeSection(QStringLiteral("Account"), {body}));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    // The unlock row goes in first and keeps its place in the layout even while hidden, because
    // rebuildState inserts the state block at index 1.
    m_unlock = new InlineIssue(unlockMessage, QStringLiteral("Unlock sign-in"), [this] {
        if (m_actions.authorizeKeychain)
            m_actions.authorizeKeychain();
    });
    m_content->addWidget(m_unlock);
    m_unlock->setVisible(m_values.keychainLocked);
    // rebuildState moves the entry about, so the entry has to exist before the first call.
    m_entry = accessCodeEntry();
    rebuildState();
    rebuildNotice();
}

AccountSettingsSection::~AccountSettingsSection()
{
    // The sheet is a window of its own; it goes with its section.
    delete m_sheet;
}

// An empty e-mail with the kind "invite" gives "Access code"; an empty e-mail with another kind
// gives the general title.
QString AccountSettingsSection::accountTitle(const AccountView& view)
{
    if (!view.account.email.isEmpty())
        return view.account.email;
    if (view.account.kind == QLatin1String("invite"))
        return QStringLiteral("Access code");
    return QStringLiteral("Ondrel account");
}

double AccountSettingsSection::usageFraction(qint64 used, qint64 limit)
{
    // Tested before the division, so a missing limit draws an empty meter.
    if (limit <= 0)
        return 0;
    // 30 used of 120 gives 0.25; 90 used of 60 would be 1.5 and is cut to 1.0. The conversion to
    // double comes first, since whole-number division would give 0 for the first case.
    return std::min(double(used) / double(limit), 1.0);
}

void AccountSettingsSection::setValues(const Values& values)
{
    // The new values go in before anything is redrawn, since the rebuild functions read m_values
    // and not the argument. The old ones are kept for comparing.
    const Values old = std::exchange(m_values, values);
    m_unlock->setVisible(values.keychainLocked);
    // An equal state keeps its widgets. The workspace values are not part of the state, so they
    // are refreshed on their own here; after a changed state rebuildState does that itself.
    if (!(old.state == values.state))
        rebuildState();
    else
        refreshSaving();
    if (old.notice != values.notice)
        rebuildNotice();
    // An open sheet is told about the work rather than rebuilt, which keeps the word typed in it.
    if (m_sheet)
        m_sheet->setWorking(values.isWorking);
}

void AccountSettingsSection::rebuildState()
{
    // The entry outlives the block it sits in.
    m_entry->setParent(this);
    // As a direct child of the section the entry is in no layout, so it would lie over the card if
    // it stayed visible.
    m_entry->hide();
    retire(m_stateBlock);
    // These pointed into the retired block. Null tells refreshSaving and the accessors that the
    // control doesn't exist, until signedInBlock sets it again.
    m_savingSwitch = nullptr;
    m_savingStatus = nullptr;
    m_syncNow = nullptr;
    m_dictationMeter = nullptr;
    m_notesMeter = nullptr;

    const AccountState& state = m_values.state;
    switch (state.kind) {
    case AccountState::Kind::signedOut: {
        auto* signIn = new ThemedButton(QStringLiteral("Sign in"), ThemedButtonKind::primary);
        connect(signIn, &QAbstractButton::clicked, this, [this] {
            if (m_actions.signIn)
                m_actions.signIn();
        });
        m_stateBlock = column(12, {new ThemeRow(QStringLiteral("Sign in to Ondrel"),
                                                QStringLiteral("One account for your phone and "
                                                               "computer."),
                                                signIn),
                                   column(8, {m_entry})});
        break;
    }
    case AccountState::Kind::signingIn: {
        auto* again = new LinkButton(QStringLiteral("Open the page again"), Theme::accent());
        auto* cancel = new ThemedButton(QStringLiteral("Cancel"), ThemedButtonKind::quiet);
        connect(again, &QAbstractButton::clicked, this, [this] {
            if (m_actions.reopenSignInPage)
                m_actions.reopenSignInPage();
        });
        connect(cancel, &QAbstractButton::clicked, this, [this] {
            if (m_actions.cancelSignIn)
                m_actions.cancelSignIn();
        });
        auto* trailing = new QWidget;
        auto* row = new QHBoxLayout(trailing);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        row->addWidget(again, 0, Qt::AlignVCenter);
        row->addWidget(cancel, 0, Qt::AlignVCenter);
        m_stateBlock = new ThemeRow(QStringLiteral("Waiting for your browser…"),
                                    SiteAddress::signInInstruction(), trailing);
        break;
    }
    // Trying again uses the same signIn action as the signed-out block, and the access-code entry
    // is offered here as well.
    case AccountState::Kind::unavailable: {
        auto* retry = new ThemedButton(QStringLiteral("Try again"), ThemedButtonKind::quiet);
        connect(retry, &QAbstractButton::clicked, this, [this] {
            if (m_actions.signIn)
                m_actions.signIn();
        });
        m_stateBlock =
            column(12, {new ThemeRow(QStringLiteral("Sign-in isn’t available yet"),
                                     QStringLiteral("Try signing in again in a moment."), retry),
                        column(8, {m_entry})});
        break;
    }
    case AccountState::Kind::signedIn:
        // A signedIn state has to carry its view, which is dereferenced here without a test.
        m_stateBlock = signedInBlock(*state.view);
        break;
    }
    // The signedOut and unavailable blocks take the entry into a column, which changes its parent.
    // It was hidden explicitly above, so it has to be shown again explicitly; in the other states
    // it stays with the section, out of sight.
    if (m_entry->parent() != this)
        m_entry->show();
    // The order is unlock row, state block, notice. Inserting at 1 keeps a notice that is already
    // there at the end.
    m_content->insertWidget(1, m_stateBlock);
    // Controls made by signedInBlock have no values yet; this fills them in.
    refreshSaving();
}

// Builds the block for one view and stores pointers to the parts that change later. An invite
// account gets an extra line under its title and no delete row.
QWidget* AccountSettingsSection::signedInBlock(const AccountView& view)
{
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(12);
    auto* avatar = new AccountAvatar(36, 14);
    avatar->setInitial(view.avatarInitial());
    headerRow->addWidget(avatar, 0, Qt::AlignVCenter);
    auto* title = Theme::plainLabel(accountTitle(view), Theme::font(14, QFont::DemiBold),
                                    Theme::ink(), false);
    title->setObjectName(QStringLiteral("accountTitle"));
    // Ignored leaves the text's own width out of the layout, so a long e-mail can't widen the
    // card. The minimum keeps the title from shrinking to nothing beside the button.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    title->setMinimumWidth(80);
    QList<QWidget*> texts{title};
    const bool invite = view.account.kind == QLatin1String("invite");
    if (invite)
        texts.append(Theme::plainLabel(QStringLiteral("Signed in with an access code."),
                                       Theme::secondary(), Theme::muted()));
    headerRow->addWidget(column(3, texts), 1, Qt::AlignVCenter);
    headerRow->addSpacing(12);
    auto* signOut = new ThemedButton(QStringLiteral("Sign out"), ThemedButtonKind::quiet);
    connect(signOut, &QAbstractButton::clicked, this, [this] {
        if (m_actions.signOut)
            m_actions.signOut();
    });
    headerRow->addWidget(signOut, 0, Qt::AlignVCenter);

    QList<QWidget*> items{header, new Hairline};

    // Account saving joins once its switch exists.
    if (m_actions.setWorkspaceEnabled) {
        auto* saving = new QWidget;
        auto* row = new QHBoxLayout(saving);
        row->setContentsMargins(0, 0, 0, 0);
        const QString label = QStringLiteral("Save text and settings to my account");
        row->addWidget(Theme::plainLabel(label, Theme::body(), Theme::ink(), false), 1);
        m_savingSwitch = new ThemeSwitch(label);
        connect(m_savingSwitch, &QAbstractButton::toggled, this, [this](bool on) {
            // The switch follows the model, not the click.
            m_savingSwitch->setOn(m_values.workspaceEnabled);
            // No test is needed here: the switch is built only when this action is set.
            m_actions.setWorkspaceEnabled(on);
        });
        row->addWidget(m_savingSwitch, 0, Qt::AlignVCenter);
        // Starts empty; refreshSaving puts in the model's status or the standing description.
        m_savingStatus = Theme::plainLabel(QString(), Theme::secondary(), Theme::muted());
        items << saving << m_savingStatus;
    }

    auto* links = new QWidget;
    auto* linkRow = new QHBoxLayout(links);
    linkRow->setContentsMargins(0, 0, 0, 0);
    auto* webApp = new LinkButton(QStringLiteral("Open web app"), Theme::accent());
    connect(webApp, &QAbstractButton::clicked, this, [this] {
        if (m_actions.openSitePage)
            m_actions.openSitePage(QStringLiteral("/app/"));
    });
    linkRow->addWidget(webApp);
    // Built when the action exists, but refreshSaving shows it only while saving to the account is
    // on.
    if (m_actions.syncWorkspace) {
        m_syncNow = new ThemedButton(QStringLiteral("Sync now"), ThemedButtonKind::quiet);
        connect(m_syncNow, &QAbstractButton::clicked, this, [this] { m_actions.syncWorkspace(); });
        linkRow->addWidget(m_syncNow);
    }
    linkRow->addStretch(1);
    items << links << new Hairline;

    m_dictationMeter =
        new UsageMeter(QStringLiteral("Dictation"), view.dictationCaption(),
                       usageFraction(view.usage.dictationSeconds, view.limits.dictationSeconds));
    items << m_dictationMeter;
    // Without notes in the plan m_notesMeter stays null, as rebuildState left it.
    if (view.limits.notesEnabled) {
        m_notesMeter =
            new UsageMeter(QStringLiteral("AI Notes"), view.notesCaption(),
                           usageFraction(view.usage.notesSeconds, view.limits.notesSeconds));
        items << m_notesMeter;
    }
    if (!invite) {
        auto* deleteRow = new QWidget;
        auto* row = new QHBoxLayout(deleteRow);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(
            Theme::plainLabel(QStringLiteral("Deleting your account also signs out your phone."),
                              Theme::secondary(), Theme::quiet()),
            1);
        row->addSpacing(12);
        auto* remove = new LinkButton(QStringLiteral("Delete account…"), Theme::muted());
        connect(remove, &QAbstractButton::clicked, this, &AccountSettingsSection::presentDelete);
        row->addWidget(remove);
        items << new Hairline << deleteRow;
    }
    return column(12, items);
}

// Brings the saving controls in line with m_values without rebuilding them. Each pointer is
// tested, because the signed-out states have none of these controls and a missing action leaves
// some out.
void AccountSettingsSection::refreshSaving()
{
    if (m_savingSwitch)
        m_savingSwitch->setOn(m_values.workspaceEnabled);
    if (m_savingStatus)
        m_savingStatus->setText(m_values.workspaceStatus.isEmpty() ? savingDescription
                                                                   : m_values.workspaceStatus);
    if (m_syncNow)
        m_syncNow->setVisible(m_values.workspaceEnabled);
}

void AccountSettingsSection::rebuildNotice()
{
    // The old notice goes even when no new one follows, and the pointer is cleared so that it
    // can't be retired twice.
    retire(m_notice);
    m_notice = nullptr;
    if (!m_values.notice)
        return;
    // An error is drawn as an issue without a button; other notices are a plain muted line.
    if (m_values.notice->isError)
        m_notice = new InlineIssue(m_values.notice->text, std::nullopt, {});
    else
        m_notice = Theme::plainLabel(m_values.notice->text, Theme::secondary(), Theme::muted());
    m_content->addWidget(m_notice);
}

// Builds the entry once, for the life of the section: a link that opens it and a row with the
// field and its button. refreshEntry decides which of the two shows.
QWidget* AccountSettingsSection::accessCodeEntry()
{
    auto* entry = new QWidget(this);
    auto* layout = new QVBoxLayout(entry);
    layout->setContentsMargins(0, 0, 0, 0);
    m_openEntry = new LinkButton(QStringLiteral("Have an access code?"), Theme::muted());
    // The row is made visible first, so the field is on screen when it takes the focus.
    connect(m_openEntry, &QAbstractButton::clicked, this, [this] {
        m_showingAccessCode = true;
        refreshEntry();
        m_codeField->setFocus();
    });
    layout->addWidget(m_openEntry, 0, Qt::AlignLeft);

    m_entryRow = new QWidget;
    auto* row = new QHBoxLayout(m_entryRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    m_codeField = new QLineEdit;
    m_codeField->setEchoMode(QLineEdit::Password);
    m_codeField->setPlaceholderText(QStringLiteral("Access code, starting with ") +
                                    QLatin1String(CredentialForm::accessCodePrefix));
    applyThemeFieldBackground(m_codeField);
    m_codeField->setMinimumWidth(300);
    // Return and the button both lead to saveCode, which does its own checks.
    connect(m_codeField, &QLineEdit::returnPressed, this, &AccountSettingsSection::saveCode);
    connect(m_codeField, &QLineEdit::textChanged, this, &AccountSettingsSection::refreshEntry);
    row->addWidget(m_codeField, 1);
    m_useCode = new ThemedButton(QStringLiteral("Use code"), ThemedButtonKind::quiet);
    connect(m_useCode, &QAbstractButton::clicked, this, &AccountSettingsSection::saveCode);
    row->addWidget(m_useCode, 0, Qt::AlignVCenter);
    layout->addWidget(m_entryRow);
    // Comes last because it touches the link, the row, the field and the button, which must all
    // exist by now.
    refreshEntry();
    return entry;
}

// Derives the whole look of the entry from m_showingAccessCode, m_savingCode and the field's text.
// Call it after changing either flag; a change of text gets here by signal.
void AccountSettingsSection::refreshEntry()
{
    m_openEntry->setVisible(!m_showingAccessCode);
    m_entryRow->setVisible(m_showingAccessCode);
    m_useCode->setText(m_savingCode ? QStringLiteral("Checking…") : QStringLiteral("Use code"));
    // "Checking…" and "Use code" differ in width, so the layout has to measure the button again.
    m_useCode->updateGeometry();
    // Only a field with nothing in it is empty: blanks are the model's to judge.
    m_useCode->setEnabled(!m_savingCode && !m_codeField->text().isEmpty());
}

void AccountSettingsSection::saveCode()
{
    // Return in the field gets here even while the button is disabled, so its conditions are
    // tested again. This keeps a second save from starting during the first.
    if (m_savingCode || m_codeField->text().isEmpty())
        return;
    // Set before the task starts: a QCoro task runs at once up to its first suspension. With no
    // save action it reaches codeSaved(false) inside this very call, and setting the flag
    // afterwards would leave it on for good.
    m_savingCode = true;
    refreshEntry();
    AccountSectionTasks::save(QPointer<AccountSettingsSection>(this), m_actions.saveAccessCode,
                              m_codeField->text());
}

void AccountSettingsSection::codeSaved(bool saved)
{
    // Cleared before the field is, since clear() fires textChanged and so runs refreshEntry with
    // the flags as they stand.
    m_savingCode = false;
    if (saved) {
        // The reason of a failure is the model's notice; the code stays for correcting.
        m_codeField->clear();
        m_showingAccessCode = false;
    }
    // Needed even after clear(), because m_showingAccessCode changed later and a failed save
    // doesn't touch the text.
    refreshEntry();
}

// Opens one sheet at a time. The sheet reports back through callbacks and stays open during a
// deletion, until the task succeeds or the user cancels.
void AccountSettingsSection::presentDelete()
{
    if (m_sheet)
        return;
    m_confirmingDelete = true;
    m_sheet = new DeleteAccountSheet(
        m_values.isWorking, [this] { setConfirmingDelete(false); },
        [this](const QString& typed) {
            AccountSectionTasks::remove(QPointer<AccountSettingsSection>(this),
                                        m_actions.deleteAccount, typed);
        },
        window());
    // Cancelling reports twice: QDialog::reject() emits finished, then the sheet calls its cancel
    // callback. The first call clears m_sheet, so the second finds nothing left to close.
    connect(m_sheet, &QDialog::finished, this, [this] { setConfirmingDelete(false); });
    m_sheet->open();
}

void AccountSettingsSection::setConfirmingDelete(bool confirming)
{
    m_confirmingDelete = confirming;
    if (confirming || !m_sheet)
        return;
    // The member is cleared before the sheet is hidden, so a call that comes back in from here
    // returns early. Deletion waits for the event loop, because the sheet's own reject() may still
    // be running.
    DeleteAccountSheet* sheet = m_sheet;
    m_sheet = nullptr;
    sheet->hide();
    sheet->deleteLater();
}
