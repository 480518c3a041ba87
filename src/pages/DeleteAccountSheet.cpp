/*
 * Builds the delete dialog and keeps its Delete button in step with two inputs: the typed word and
 * whether a deletion is running. Both the text field and setWorking lead to refresh, which alone
 * decides the button's label and enabled state. The dialog deletes nothing itself; it hands the
 * typed text or the cancelling to its callbacks and leaves closing after a deletion to its owner.
 */
#include "pages/DeleteAccountSheet.h"

#include "ui/Placeholders.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

// The field and buttons are created without a parent; adding them to the layout below makes the
// dialog their owner.
DeleteAccountSheet::DeleteAccountSheet(bool isWorking, std::function<void()> onCancel,
                                       std::function<void(const QString&)> onDelete,
                                       QWidget* parent)
    : QDialog(parent)
    , m_working(isWorking)
    , m_onCancel(std::move(onCancel))
    , m_onDelete(std::move(onDelete))
    , m_typed(new QLineEdit)
    , m_cancel(new ThemedButton(QStringLiteral("Cancel"), ThemedButtonKind::quiet))
    , m_delete(new ThemedButton(QStringLiteral("Delete account"), ThemedButtonKind::quiet))
{
    setWindowTitle(QStringLiteral("Delete account"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(500);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::canvas());
    setPalette(palette);
    setAutoFillBackground(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    column->addWidget(Theme::plainLabel(QStringLiteral("Delete your Ondrel account?"),
                                        Theme::sectionTitle(), Theme::ink()));
    column->addWidget(Theme::plainLabel(
        QStringLiteral("This removes your Ondrel account, signs out every device and deletes your "
                       "earlier usage history. This month's usage numbers are kept until the "
                       "month ends, so signing in again continues the same allowance."),
        Theme::font(13), Theme::muted()));
    m_typed->setPlaceholderText(QStringLiteral("Type DELETE to confirm"));
    applyThemeFieldBackground(m_typed);
    column->addWidget(m_typed);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_delete);
    column->addLayout(buttons);

    // Escape reaches reject(), which cancels like the button.
    connect(m_cancel, &QAbstractButton::clicked, this, &DeleteAccountSheet::reject);
    // The enabled state holds the whole rule, so it is tested once more before the callback runs.
    connect(m_delete, &QAbstractButton::clicked, this, [this] {
        if (m_delete->isEnabled() && m_onDelete)
            m_onDelete(m_typed->text());
    });
    connect(m_typed, &QLineEdit::textChanged, this, &DeleteAccountSheet::refresh);
    // Starts the button disabled, since the field is still empty.
    refresh();
}

void DeleteAccountSheet::setWorking(bool working)
{
    m_working = working;
    refresh();
}

void DeleteAccountSheet::reject()
{
    // The base class hides the dialog and emits finished before the callback runs. A listener must
    // therefore not delete the sheet directly, as m_onCancel is still read afterwards;
    // deleteLater() is fine.
    QDialog::reject();
    if (m_onCancel)
        m_onCancel();
}

void DeleteAccountSheet::refresh()
{
    m_delete->setText(m_working ? QStringLiteral("Deleting…") : QStringLiteral("Delete account"));
    // The match is exact: "delete" or "DELETE " with a blank leaves the button disabled.
    m_delete->setEnabled(!m_working && m_typed->text() == confirmationWord);
    m_delete->updateGeometry();
}
