/*
 * Shows a small clock button that opens a pop-up with the quoted source text, plus a play button
 * when the citation is playable. Each opening builds a new pop-up from the stored quote and time,
 * and m_popover tracks the current one so that a second one is not opened over it.
 */
#include "pages/notes/SummaryCitation.h"

#include "notes/store/NoteFormat.h"
#include "pages/notes/NotePopover.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

SummaryCitation::SummaryCitation(const QString& quote, qint64 ms, bool playable,
                                 std::function<void()> onPlay, QWidget* parent)
    : QWidget(parent)
    , m_quote(quote)
    , m_ms(ms)
    , m_playable(playable)
    , m_onPlay(std::move(onPlay))
{
    const QString clock = NoteFormat::clock(ms);
    m_button = new ThemedButton(clock, ThemedButtonKind::quiet, false, this);
    m_button->setSymbol(QStringLiteral("text.quote"));
    m_button->setFont(Theme::monospacedDigits(11.5));
    m_button->setAccessibleName(QStringLiteral("View source at ") + clock);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_button);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_button, &QAbstractButton::clicked, this, &SummaryCitation::open);
}

bool SummaryCitation::isShowing() const
{
    // The guarded pointer turns null once the pop-up is destroyed. One that still exists but is
    // hidden also counts as closed, so open() can build a new one.
    return m_popover && m_popover->isVisible();
}

void SummaryCitation::open()
{
    if (isShowing())
        return;
    auto* popover = new NotePopover(360, this);
    popover->column()->addWidget(Theme::plainLabel(
        QStringLiteral("Source · ") + NoteFormat::clock(m_ms), Theme::label(), Theme::ink()));
    QLabel* quote = Theme::plainLabel(m_quote, Theme::body(), Theme::ink());
    quote->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    popover->column()->addWidget(quote);
    if (m_playable) {
        auto* play = new ThemedButton(QStringLiteral("Play from here"), ThemedButtonKind::quiet);
        popover->column()->addWidget(play, 0, Qt::AlignLeft);
        // The handler reads m_popover when clicked, by which time the assignment further down has
        // set it.
        connect(play, &QAbstractButton::clicked, this, [this] {
            // Closed first, so a play that does nothing still closes it.
            if (NotePopover* popover = m_popover) {
                // Cleared by hand, so popover() returns null at once even if the object outlives
                // close().
                m_popover = nullptr;
                popover->close();
            }
            if (m_onPlay)
                m_onPlay();
        });
    }
    m_popover = popover;
    popover->showBelow(m_button);
}
