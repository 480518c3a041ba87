/*
 * Shows the account as one clickable row with an avatar, a title and a line of detail. setState()
 * derives the texts from the account state and keeps them whole, and elideTexts() cuts them to the
 * width of the labels, again after each resize.
 */
#include "pages/AccountRow.h"

#include "ui/AccountAvatar.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

QLabel* rowLabel(const QFont& font, const QColor& color)
{
    QLabel* label = Theme::plainLabel(QString(), font, color, false);
    // Lets clicks on the text through to the button beneath.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // With the width ignored, a long text cannot widen the row; it is elided instead.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

} // namespace

AccountRow::AccountRow(const AccountState& state, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent)
    , m_action(std::move(action))
    , m_avatar(new AccountAvatar(28, 12))
    , m_title(rowLabel(Theme::font(12.5, QFont::DemiBold), Theme::ink()))
    , m_detail(rowLabel(Theme::meta(), Theme::quiet()))
{
    setCursor(Qt::PointingHandCursor);
    setAccessibleDescription(QStringLiteral("Opens account settings"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(m_avatar, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(m_title);
    texts->addWidget(m_detail);
    row->addLayout(texts, 1);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
    setState(state);
}

QString AccountRow::detail(const AccountState& state)
{
    switch (state.kind) {
    case AccountState::Kind::signingIn:
        return QStringLiteral("Finish in your browser");
    case AccountState::Kind::signedIn:
        // Reads the view unchecked, so a signed-in state must carry one.
        return state.view->sidebarSummary();
    case AccountState::Kind::signedOut:
        return QStringLiteral("One account, phone and computer");
    case AccountState::Kind::unavailable:
        return QStringLiteral("Not available yet");
    }
    return {};
}

void AccountRow::setState(const AccountState& state)
{
    const QString title = state.sidebarTitle();
    const QString detailText = detail(state);
    m_avatar->setInitial(state.isSignedIn() ? state.view->avatarInitial() : QString());
    // The whole texts are kept because the labels hold only the cut ones, from which a wider row
    // could not get the missing part back.
    m_titleText = title;
    m_detailText = detailText;
    elideTexts();
    // Screen readers get the full texts, not the elided ones.
    setAccessibleName(QStringLiteral("Account: ") + title + QStringLiteral(", ") + detailText);
}

QSize AccountRow::sizeHint() const
{
    // The height never falls below 28, the size given to the avatar.
    return {200, qMax(28, layout()->sizeHint().height())};
}

void AccountRow::resizeEvent(QResizeEvent* event)
{
    QAbstractButton::resizeEvent(event);
    elideTexts();
}

void AccountRow::elideTexts()
{
    // One line each; a long e-mail is cut in the middle, where it is least telling.
    const auto elided = [](QLabel* label, const QString& text, Qt::TextElideMode mode) {
        // A label that has no width yet is elided as if it were 160 wide; the resize that follows
        // corrects it.
        const int width = label->width() > 0 ? label->width() : 160;
        label->setText(QFontMetrics(label->font()).elidedText(text, mode, width));
    };
    elided(m_title, m_titleText, Qt::ElideMiddle);
    elided(m_detail, m_detailText, Qt::ElideRight);
}

// QAbstractButton leaves this pure virtual, so it must be defined even though the child widgets do
// the drawing.
void AccountRow::paintEvent(QPaintEvent*)
{
    // The plain style: the content alone.
}
