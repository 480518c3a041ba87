#pragma once

#include "notes/store/NoteTurn.h"

#include <QDialog>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

// The passage chosen for editing: its position in the note's turns and the turn as it was when
// editing began, so the store can tell whether it was replaced underneath.
struct TranscriptEditTarget
{
    qsizetype index = 0;
    NoteTurn turn;

    qsizetype id() const { return index; }
    friend bool operator==(const TranscriptEditTarget&, const TranscriptEditTarget&) = default;
};

// The window-modal sheet that edits one passage's text and speaker name. Return in the passage
// types a line break (blank lines separate paragraphs); Ctrl+Return, or Return in the name
// field, saves. A refused save keeps the sheet open with its message.
class TranscriptEditSheet : public QDialog
{
    Q_OBJECT

public:
    static constexpr qsizetype maximumCharacters = 12'000;
    static inline const QString refusal = QStringLiteral(
        "Could not save this change. The recording may still be processing. Try again.");

    TranscriptEditSheet(const QString& text, const QString& name, std::function<void()> onCancel,
                        std::function<QCoro::Task<bool>(const QString&, const QString&)> onSave,
                        QWidget* parent = nullptr);

    // Whether "Save changes" may run for these values.
    static bool canSave(const QString& text, const QString& name, const QString& originalText,
                        const QString& originalName);

    QLineEdit* nameField() const { return m_name; }
    QPlainTextEdit* textEditor() const { return m_text; }
    QAbstractButton* saveButton() const { return m_save; }
    QAbstractButton* cancelButton() const { return m_cancel; }
    const std::optional<QString>& problem() const { return m_problem; }

    // Hands the fields to the presenter; a refusal shows the message and keeps the sheet.
    void save();
    bool isSaving() const { return m_saving; }

protected:
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();

    QString m_originalText;
    QString m_originalName;
    std::optional<QString> m_problem;
    std::function<void()> m_onCancel;
    std::function<QCoro::Task<bool>(const QString&, const QString&)> m_onSave;
    bool m_saving = false;
    QLineEdit* m_name;
    QPlainTextEdit* m_text;
    QLabel* m_problemLabel;
    QAbstractButton* m_cancel;
    QAbstractButton* m_save;
};
