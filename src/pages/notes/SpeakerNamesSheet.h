#pragma once

#include <QDialog>

#include <functional>

class QAbstractButton;
class QLineEdit;

// The window-modal sheet that names the two sides of a call. Save hands both fields back as
// they stand; Escape or Cancel drops what was typed.
class SpeakerNamesSheet : public QDialog
{
    Q_OBJECT

public:
    SpeakerNamesSheet(const QString& you, const QString& them, std::function<void()> onCancel,
                      std::function<void(const QString&, const QString&)> onSave,
                      QWidget* parent = nullptr);

    QLineEdit* youField() const { return m_you; }
    QLineEdit* themField() const { return m_them; }
    QAbstractButton* saveButton() const { return m_save; }
    QAbstractButton* cancelButton() const { return m_cancel; }

protected:
    void reject() override;

private:
    std::function<void()> m_onCancel;
    std::function<void(const QString&, const QString&)> m_onSave;
    QLineEdit* m_you;
    QLineEdit* m_them;
    QAbstractButton* m_cancel;
    QAbstractButton* m_save;
};
