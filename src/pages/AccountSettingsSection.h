#pragma once

#include "pages/AccountActions.h"
#include "pages/DeleteAccountSheet.h"
#include "service/AccountModel.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class ThemeSwitch;
class UsageMeter;

// The "Account" card of the settings page: the account's state with its actions, the access-code
// entry, account saving, the month's usage and the delete sheet. Drawn from plain values; acts
// only through its actions.
class AccountSettingsSection : public QWidget
{
    Q_OBJECT

public:
    struct Values
    {
        AccountState state;
        std::optional<AccountNotice> notice;
        bool keychainLocked = false;
        bool isWorking = false;
        bool workspaceEnabled = false;
        QString workspaceStatus;
    };

    static inline const QString unlockMessage = QStringLiteral(
        "Unlock your saved sign-in. If the system asks, enter your keyring password.");
    static inline const QString savingDescription =
        QStringLiteral("Includes existing meetings, summaries, history, words and shortcuts. Audio "
                       "stays on this computer.");

    AccountSettingsSection(const Values& values, AccountActions actions, QWidget* parent = nullptr);
    ~AccountSettingsSection() override;

    // Follows the account model: only what changed is redrawn, and the view's own state (an
    // open code field with its text, an open delete sheet) stays.
    void setValues(const Values& values);
    const Values& values() const { return m_values; }

    // The account's title in the header: its e-mail, else by its kind.
    static QString accountTitle(const AccountView& view);
    // How full a usage meter is: 0 without a limit, never above 1.
    static double usageFraction(qint64 used, qint64 limit);

    // The view's own state.
    bool showingAccessCode() const { return m_showingAccessCode; }
    bool savingCode() const { return m_savingCode; }
    bool confirmingDelete() const { return m_confirmingDelete; }
    QLineEdit* accessCodeField() const { return m_codeField; }
    QAbstractButton* useCodeButton() const { return m_useCode; }
    DeleteAccountSheet* deleteSheet() const { return m_sheet; }
    UsageMeter* dictationMeter() const { return m_dictationMeter; }
    UsageMeter* notesMeter() const { return m_notesMeter; }

    void saveCode();

private:
    friend struct AccountSectionTasks;

    void rebuildState();
    void rebuildNotice();
    void refreshSaving();
    void refreshEntry();
    QWidget* signedInBlock(const AccountView& view);
    QWidget* accessCodeEntry();
    void codeSaved(bool saved);
    void presentDelete();
    void setConfirmingDelete(bool confirming);

    Values m_values;
    AccountActions m_actions;

    QVBoxLayout* m_content = nullptr;
    QWidget* m_unlock = nullptr;
    QWidget* m_stateBlock = nullptr;
    QWidget* m_notice = nullptr;

    // The access-code entry lives as long as the section, so a typed code survives redraws.
    QWidget* m_entry = nullptr;
    QAbstractButton* m_openEntry = nullptr;
    QWidget* m_entryRow = nullptr;
    QLineEdit* m_codeField = nullptr;
    QAbstractButton* m_useCode = nullptr;

    ThemeSwitch* m_savingSwitch = nullptr;
    QLabel* m_savingStatus = nullptr;
    QAbstractButton* m_syncNow = nullptr;
    UsageMeter* m_dictationMeter = nullptr;
    UsageMeter* m_notesMeter = nullptr;

    bool m_showingAccessCode = false;
    bool m_savingCode = false;
    bool m_confirmingDelete = false;
    QPointer<DeleteAccountSheet> m_sheet;
};
