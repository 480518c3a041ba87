/*
 * A window-modal dialog that reports the user's choice through two callbacks and learns through
 * setWorking whether a deletion is running.
 */
#pragma once

#include <QDialog>

#include <functional>

class QAbstractButton;
class QLineEdit;

// The sheet that deletes the account once the user has typed "DELETE" exactly.
class DeleteAccountSheet : public QDialog
{
    Q_OBJECT

public:
    // Compared as it stands, so case and blanks count.
    static inline const QString confirmationWord = QStringLiteral("DELETE");

    DeleteAccountSheet(bool isWorking, std::function<void()> onCancel,
                       std::function<void(const QString&)> onDelete, QWidget* parent = nullptr);

    void setWorking(bool working);

    QLineEdit* typedField() const { return m_typed; }
    QAbstractButton* cancelButton() const { return m_cancel; }
    QAbstractButton* deleteButton() const { return m_delete; }

protected:
    // Runs for Escape and the Cancel button alike.
    void reject() override;

private:
    void refresh();

    // While true, Delete stays disabled whatever has been typed.
    bool m_working;
    std::function<void()> m_onCancel;
    std::function<void(const QString&)> m_onDelete;
    QLineEdit* m_typed;
    QAbstractButton* m_cancel;
    QAbstractButton* m_delete;
};
