/*
 * Builds a dialog for one spelling and its heard forms, and hands the result to a callback. Edits
 * to the field or the ticks run refresh(), which alone decides whether Save is enabled; the button
 * and the Return key both lead to saveSpelling(), which checks that state again. The callback's
 * answer either closes the dialog or shows the error line.
 */
#include "pages/WordSuggestionReview.h"

#include "platform/Text.h"
#include "ui/PageFrame.h"
#include "ui/Placeholders.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int columnWidth = 440;
constexpr int margin = 24;

} // namespace

WordSuggestionReview::WordSuggestionReview(const WordSuggestion& suggestion, Save save,
                                           bool allowsEmptySelection, QWidget* parent)
    : QDialog(parent)
    , m_suggestion(suggestion)
    , m_saveAction(std::move(save))
    , m_allowsEmptySelection(allowsEmptySelection)
    , m_spelling(new QLineEdit(suggestion.preferred))
    , m_error(Theme::plainLabel(QString(), Theme::secondary(), Theme::warning()))
    , m_cancel(new ThemedButton(QStringLiteral("Cancel"), ThemedButtonKind::quiet))
    , m_save(new ThemedButton(QStringLiteral("Save spelling"), ThemedButtonKind::primary))
{
    setWindowTitle(QStringLiteral("Preferred spelling"));
    setWindowModality(Qt::WindowModal);
    // The margins come on top of the column: 440 + 2 × 24 makes 488.
    setFixedWidth(columnWidth + 2 * margin);
    paintOnCanvas(this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(16);
    // Ties the dialog's size to its content, so it grows when the example or the error line
    // appears and shrinks when the example is folded away.
    column->setSizeConstraint(QLayout::SetFixedSize);
    column->addWidget(Theme::plainLabel(QStringLiteral("Preferred spelling"), Theme::sectionTitle(),
                                        Theme::ink()));
    m_spelling->setPlaceholderText(QStringLiteral("Enter the correct spelling"));
    m_spelling->setAccessibleName(QStringLiteral("Preferred spelling"));
    m_spelling->setFixedWidth(columnWidth);
    applyThemeFieldBackground(m_spelling);
    column->addWidget(m_spelling);
    column->addWidget(Theme::plainLabel(QStringLiteral("Use it for these heard versions:"),
                                        Theme::secondary(), Theme::muted()));

    auto* toggles = new QVBoxLayout;
    toggles->setSpacing(10);
    for (const QString& form : suggestion.forms) {
        // A heard form is the user's own text: "AT&T" is no mnemonic.
        auto* toggle = new QCheckBox(plainButtonLabel(form));
        // Ticked before the signal is connected, so filling the list does not run refresh() once
        // per form.
        toggle->setChecked(true);
        toggle->setFont(Theme::body());
        QPalette palette = toggle->palette();
        palette.setColor(QPalette::WindowText, Theme::ink());
        toggle->setPalette(palette);
        connect(toggle, &QCheckBox::toggled, this, &WordSuggestionReview::refresh);
        toggles->addWidget(toggle);
        // Appended once per form and in the same order: saveSpelling() pairs toggle i with form i
        // by index.
        m_toggles.append(toggle);
    }
    column->addLayout(toggles);

    // Without an example neither widget is made, and both pointers stay null.
    if (!suggestion.example.isEmpty()) {
        m_disclosure = new QToolButton;
        m_disclosure->setText(QStringLiteral("From your dictation"));
        m_disclosure->setCheckable(true);
        m_disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        m_disclosure->setArrowType(Qt::RightArrow);
        m_disclosure->setAutoRaise(true);
        m_disclosure->setFont(Theme::secondary());
        m_disclosure->setStyleSheet(
            QStringLiteral("QToolButton { border: none; background: transparent; color: %1; }")
                .arg(Theme::muted().name()));
        m_example = Theme::plainLabel(suggestion.example, Theme::secondary(), Theme::muted());
        m_example->setFixedWidth(columnWidth);
        m_example->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                           Qt::TextSelectableByKeyboard);
        // Starts folded, to match the unchecked button and its right arrow.
        m_example->hide();
        connect(m_disclosure, &QToolButton::toggled, this, [this](bool open) {
            m_disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            m_example->setVisible(open);
        });
        column->addWidget(m_disclosure, 0, Qt::AlignLeft);
        column->addWidget(m_example);
    }

    m_error->setFixedWidth(columnWidth);
    m_error->hide();
    column->addWidget(m_error);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    buttons->addWidget(m_save);
    column->addLayout(buttons);

    // Escape reaches reject() through QDialog.
    connect(m_cancel, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(m_save, &QAbstractButton::clicked, this, &WordSuggestionReview::saveSpelling);
    connect(m_spelling, &QLineEdit::textChanged, this, &WordSuggestionReview::refresh);
    // Sets the first state of Save, since neither the prefilled spelling nor the ticks have sent a
    // signal to this dialog.
    refresh();
}

void WordSuggestionReview::keyPressEvent(QKeyEvent* event)
{
    // Both keys are consumed here even when nothing can be saved, so QDialog's own handling of
    // Return never sees them.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Return is the default action only while it may save.
        if (m_save->isEnabled())
            saveSpelling();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void WordSuggestionReview::refresh()
{
    // With no forms at all this is false, so Save then depends on m_allowsEmptySelection.
    const bool anySelected = std::any_of(m_toggles.begin(), m_toggles.end(),
                                         [](QCheckBox* t) { return t->isChecked(); });
    // A spelling of blanks alone counts as empty. The trimming serves this test only; the callback
    // gets the text as typed.
    m_save->setEnabled(!Text::trimmed(m_spelling->text()).isEmpty() &&
                       (m_allowsEmptySelection || anySelected));
}

void WordSuggestionReview::saveSpelling()
{
    if (!m_save->isEnabled())
        return;
    QStringList forms;
    // Takes the form from the suggestion and not from the checkbox, whose text went through
    // plainButtonLabel(). With forms A, B, C and B unticked, the result is A, C.
    for (qsizetype i = 0; i < m_toggles.size(); ++i) {
        if (m_toggles[i]->isChecked())
            forms.append(m_suggestion.forms[i]);
    }
    // An absent callback counts as a refusal. The dialog closes only after the callback has
    // reported success, so a failed save loses none of the input.
    if (m_saveAction && m_saveAction(m_spelling->text(), forms)) {
        accept();
        return;
    }
    m_error->setText(saveFailedMessage);
    m_error->show();
}
