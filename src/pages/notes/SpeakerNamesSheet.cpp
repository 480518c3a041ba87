/*
 * Shows two prefilled name fields with Cancel and Save, and reports the outcome through the two
 * callbacks given at construction. Save passes on the current text of both fields and leaves
 * closing to the callback, while Cancel goes through reject(), which closes the dialog and then
 * reports. Either callback may be empty, in which case nothing is reported.
 */
#include "pages/notes/SpeakerNamesSheet.h"

#include "pages/notes/NotePageParts.h"
#include "ui/Placeholders.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

SpeakerNamesSheet::SpeakerNamesSheet(const QString& you, const QString& them,
                                     std::function<void()> onCancel,
                                     std::function<void(const QString&, const QString&)> onSave,
                                     QWidget* parent)
    : QDialog(parent)
    , m_onCancel(std::move(onCancel))
    , m_onSave(std::move(onSave))
    , m_you(new QLineEdit(you))
    , m_them(new QLineEdit(them))
    , m_cancel(new ThemedButton(QStringLiteral("Cancel"), ThemedButtonKind::quiet))
    , m_save(new ThemedButton(QStringLiteral("Save"), ThemedButtonKind::primary))
{
    setWindowTitle(QStringLiteral("Rename speakers"));
    prepareNoteSheet(this, 400);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    column->addWidget(
        Theme::plainLabel(QStringLiteral("Rename speakers"), Theme::sectionTitle(), Theme::ink()));
    column->addWidget(Theme::plainLabel(
        QStringLiteral("These names replace You and Them in this note’s transcript and in what "
                       "you copy or share."),
        Theme::font(13), Theme::muted()));
    m_you->setPlaceholderText(QStringLiteral("You"));
    m_them->setPlaceholderText(QStringLiteral("Computer audio"));
    for (QLineEdit* field : {m_you, m_them}) {
        applyThemeFieldBackground(field);
        column->addWidget(field);
        // Return in either field clicks Save, so the keyboard and the mouse share the one handler
        // below.
        connect(field, &QLineEdit::returnPressed, m_save, &QAbstractButton::click);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    column->addLayout(buttons);

    connect(m_cancel, &QAbstractButton::clicked, this, &SpeakerNamesSheet::reject);
    connect(m_save, &QAbstractButton::clicked, this, [this] {
        // An empty field is handed over as an empty string: the placeholder is only drawn and is
        // never part of text(). Nothing is trimmed or checked here, so the receiver has to deal
        // with blank names.
        if (m_onSave)
            m_onSave(m_you->text(), m_them->text());
    });
}

void SpeakerNamesSheet::reject()
{
    // The base call comes first, so the dialog is already hidden when the callback runs. Escape
    // arrives here too, through QDialog, and so reports just as the button does.
    QDialog::reject();
    if (m_onCancel)
        m_onCancel();
}
