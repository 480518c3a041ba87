/*
 * Edits a passage and its speaker name, and saves through an asynchronous callback that answers
 * whether the change was stored. Each edit runs refresh(), which enables Save according to
 * canSave(). The button, Return in the name field and Ctrl+Return in the passage all meet in
 * save(), which lets one save run at a time. A refusal shows a message, while closing after a
 * stored save is left to the owner.
 */
#include "pages/notes/TranscriptEditSheet.h"

#include "pages/notes/NotePageParts.h"
#include "platform/Text.h"
#include "ui/Placeholders.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

TranscriptEditSheet::TranscriptEditSheet(
    const QString& text, const QString& name, std::function<void()> onCancel,
    std::function<QCoro::Task<bool>(const QString&, const QString&)> onSave, QWidget* parent)
    : QDialog(parent)
    , m_originalText(text)
    , m_originalName(name)
    , m_onCancel(std::move(onCancel))
    , m_onSave(std::move(onSave))
    , m_name(new QLineEdit(name))
    , m_text(new QPlainTextEdit)
    , m_problemLabel(Theme::plainLabel(QString(), Theme::secondary(), Theme::warning()))
    , m_cancel(new ThemedButton(QStringLiteral("Cancel"), ThemedButtonKind::quiet))
    , m_save(new ThemedButton(QStringLiteral("Save changes"), ThemedButtonKind::primary))
{
    setWindowTitle(QStringLiteral("Edit passage"));
    prepareNoteSheet(this, 560);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->addWidget(
        Theme::plainLabel(QStringLiteral("Edit passage"), Theme::sectionTitle(), Theme::ink()));

    auto* speaker = new QVBoxLayout;
    speaker->setSpacing(6);
    speaker->addWidget(
        Theme::plainLabel(QStringLiteral("Speaker"), Theme::secondary(), Theme::muted()));
    m_name->setPlaceholderText(QStringLiteral("Speaker name (optional)"));
    m_name->setAccessibleName(QStringLiteral("Speaker name"));
    applyThemeFieldBackground(m_name);
    speaker->addWidget(m_name);
    column->addLayout(speaker);

    m_text->setPlainText(text);
    m_text->setFont(Theme::body());
    m_text->setAccessibleName(QStringLiteral("Passage text"));
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->document()->setDocumentMargin(8);
    m_text->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; "
                                         "border-radius: 8px; }")
                              .arg(Theme::surface().name(), Theme::ink().name()));
    m_text->setMinimumHeight(200);
    m_text->setMaximumHeight(360);
    // The editor uses Return itself to insert a line break, so the sheet has to see the key first
    // to catch Ctrl+Return.
    m_text->installEventFilter(this);
    column->addWidget(m_text);

    column->addWidget(Theme::plainLabel(
        QStringLiteral("Use a blank line to separate paragraphs. You can name each one afterward. "
                       "The original transcript stays available."),
        Theme::secondary(), Theme::muted()));
    m_problemLabel->hide();
    column->addWidget(m_problemLabel);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    column->addLayout(buttons);

    // Escape reaches reject(), which cancels like the button.
    connect(m_cancel, &QAbstractButton::clicked, this, &TranscriptEditSheet::reject);
    connect(m_save, &QAbstractButton::clicked, this, &TranscriptEditSheet::save);
    connect(m_name, &QLineEdit::returnPressed, this, &TranscriptEditSheet::save);
    connect(m_name, &QLineEdit::textChanged, this, &TranscriptEditSheet::refresh);
    connect(m_text, &QPlainTextEdit::textChanged, this, &TranscriptEditSheet::refresh);
    // The change signals are connected after the passage was filled in, so the first state is set
    // by hand. Save starts disabled while the fields still match the originals.
    refresh();
}

bool TranscriptEditSheet::canSave(const QString& text, const QString& name,
                                  const QString& originalText, const QString& originalName)
{
    // Trimming serves this test only: a passage of nothing but white space cannot be saved, yet
    // save() hands over the text with its outer spaces.
    if (Text::trimmed(text).isEmpty())
        return false;
    // The limit itself is allowed: a count of 12,000 passes and 12,001 does not.
    if (Text::graphemeCount(text) > maximumCharacters)
        return false;
    // The comparison is exact, so one added space counts as a change. Clearing the name does too,
    // since a name is optional.
    return text != originalText || name != originalName;
}

void TranscriptEditSheet::refresh()
{
    // Looks at the fields alone and not at m_saving, which save() checks for itself.
    m_save->setEnabled(
        canSave(m_text->toPlainText(), m_name->text(), m_originalText, m_originalName));
}

void TranscriptEditSheet::save()
{
    // The key shortcuts call this directly, so the button's state has to be tested here as well.
    // m_saving stops a second save while the first is still waiting for its answer.
    if (!m_save->isEnabled() || !m_onSave || m_saving)
        return;
    // Set before the callback is called, because a QCoro::Task starts running at once and not when
    // it is awaited.
    m_saving = true;
    // Passing this as the context means the handler is not run if the sheet is destroyed before
    // the answer comes.
    QCoro::connect(m_onSave(m_text->toPlainText(), m_name->text()), this, [this](bool stored) {
        // Cleared on either answer, so a refused save can be tried again with the same text.
        m_saving = false;
        if (stored)
            return;
        // Stays until the sheet closes, whatever is typed next.
        m_problem = refusal;
        m_problemLabel->setText(refusal);
        m_problemLabel->show();
    });
}

void TranscriptEditSheet::reject()
{
    // Closes the dialog before reporting, so the callback finds it already hidden.
    QDialog::reject();
    if (m_onCancel)
        m_onCancel();
}

bool TranscriptEditSheet::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_text && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (enter && (key->modifiers() & Qt::ControlModifier)) {
            save();
            // Swallows the key even when save() declined to run, so Ctrl+Return never adds a line
            // break. The modifier test looks for Ctrl among those held, so Ctrl+Shift+Return saves
            // as well.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
