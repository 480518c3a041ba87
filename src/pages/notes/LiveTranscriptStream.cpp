/*
 * Draws a growing transcript as a single painted widget, TurnStack, and hosts it in
 * LiveTranscriptStream, which swaps between a placeholder page and the passages. TurnStack keeps
 * one height per passage; a new width or changed content marks heights as -1, and ensureLayout
 * measures just those before any height is read. The stream hands each snapshot to the stack and
 * then sizes it, either inside a scroll area or pinned to the bottom edge when static. A changed
 * passage count makes the scroll view follow its end until the next snapshot or a scroll by the
 * user.
 */
#include "pages/notes/LiveTranscriptStream.h"

#include "ui/Theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <numeric>

namespace {

// Canvas over the top rows, clear 12 lower: the passages fade in at the top edge.
class TopFade : public QWidget
{
public:
    explicit TopFade(QWidget* parent)
        : QWidget(parent)
    {
        // The fade lies over the passages, so clicks and wheel turns must pass through it to what
        // is underneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, Theme::canvas());
        // The canvas colour again with zero alpha, so that only the opacity changes down the
        // gradient and not the hue.
        QColor clear = Theme::canvas();
        clear.setAlpha(0);
        gradient.setColorAt(1, clear);
        p.fillRect(rect(), gradient);
    }
};

} // namespace

TurnStack::TurnStack(QWidget* parent)
    : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(QStringLiteral("Live transcript"));
}

void TurnStack::setTurns(std::vector<TurnView::Content> turns)
{
    // Added passages start at -1 and dropped ones lose their entry. Passages are matched by index:
    // going from 3 to 4 with the first three unchanged measures one, while an insertion at the
    // front shifts the rest and measures those again.
    m_heights.resize(turns.size(), -1);
    for (size_t i = 0; i < turns.size(); ++i) {
        if (i >= m_turns.size())
            continue;
        const TurnView::Content& old = m_turns[i];
        // Only the text, speaker, time or header move a passage; emphasis is colour alone.
        if (old.turn != turns[i].turn || old.speakerName != turns[i].speakerName ||
            old.showsHeader != turns[i].showsHeader)
            m_heights[i] = -1;
    }
    // Moved only after the loop, which compares against the previous passages.
    m_turns = std::move(turns);
    // The passages are painted, with no accessible elements of their own: a screen reader
    // reads the newest.
    const QString newest = m_turns.empty() ? QString() : TurnView::accessibleText(m_turns.back());
    if (accessibleDescription() != newest)
        setAccessibleDescription(newest);
    updateGeometry();
    update();
}

// Const with a mutable cache, because heightForWidth must be able to fill it. Heights are kept for
// one width only, so asking for another width measures every passage again.
void TurnStack::ensureLayout(int width) const
{
    if (width != m_layoutWidth) {
        m_layoutWidth = width;
        std::fill(m_heights.begin(), m_heights.end(), -1);
    }
    // A passage's rectangle reaches horizontalInset beyond its text on both sides. With an inset
    // of 10, a stack 600 wide gives 600 - 2 * 30 = 540.
    const int turnWidth = width - 2 * (sideInset - TurnView::horizontalInset);
    for (size_t i = 0; i < m_turns.size(); ++i)
        if (m_heights[i] < 0) {
            m_heights[i] = TurnView::heightFor(m_turns[i], turnWidth);
            ++m_layoutCount;
        }
}

int TurnStack::heightForWidth(int width) const
{
    ensureLayout(width);
    // The sum starts from the top and bottom insets, so a stack without passages is 28 high.
    return std::accumulate(m_heights.begin(), m_heights.end(), 2 * verticalInset);
}

QSize TurnStack::sizeHint() const
{
    return {400, heightForWidth(std::max(width(), 400))};
}

// The index must be that of a present passage; it is not checked. The top is the inset plus the
// heights of all passages before it.
QRect TurnStack::turnRect(qsizetype index) const
{
    ensureLayout(width());
    int top = verticalInset;
    for (qsizetype i = 0; i < index; ++i)
        top += m_heights[size_t(i)];
    const int left = sideInset - TurnView::horizontalInset;
    return QRect(left, top, width() - 2 * left, m_heights[size_t(index)]);
}

void TurnStack::resizeEvent(QResizeEvent*)
{
    ensureLayout(width());
}

void TurnStack::paintEvent(QPaintEvent* event)
{
    ensureLayout(width());
    QPainter painter(this);
    const QRect dirty = event->rect();
    const int left = sideInset - TurnView::horizontalInset;
    int top = verticalInset;
    for (size_t i = 0; i < m_turns.size(); ++i) {
        const int height = m_heights[i];
        // Tops only grow, so nothing after the first passage below the dirty area can need
        // painting. Passages above it are skipped, but their heights still count towards top.
        if (top > dirty.bottom())
            break;
        if (top + height >= dirty.top()) {
            TurnView::paint(painter, QRectF(left, top, width() - 2 * left, height), m_turns[i]);
            ++m_paintCount;
        }
        top += height;
    }
}

LiveTranscriptStream::LiveTranscriptStream(bool staticRendering, QWidget* parent)
    : QWidget(parent)
    , m_static(staticRendering)
{
    m_pages = new QStackedLayout(this);
    m_pages->setContentsMargins(0, 0, 0, 0);

    auto* placeholderPage = new QWidget;
    auto* placeholderLayout = new QVBoxLayout(placeholderPage);
    placeholderLayout->addStretch(1);
    m_placeholder = Theme::plainLabel(placeholderText, Theme::secondary(), Theme::quiet());
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setMaximumWidth(380);
    // Centred, as wide as it may be: the lines wrap at 380 or at the stream's width.
    auto* placeholderRow = new QHBoxLayout;
    placeholderRow->addStretch(1);
    // The large stretch gives the label nearly all the width up to its maximum of 380; the side
    // stretches then share what is left.
    placeholderRow->addWidget(m_placeholder, 1000);
    placeholderRow->addStretch(1);
    placeholderLayout->addLayout(placeholderRow);
    placeholderLayout->addStretch(1);
    // Must be added first: setTurns selects page 0 for the placeholder and page 1 for the
    // passages, whichever way they are drawn.
    m_pages->addWidget(placeholderPage);

    m_stack = new TurnStack;
    if (m_static) {
        // No scrolling: the stack sits on the bottom edge and is clipped at the top.
        m_staticArea = new QWidget;
        m_stack->setParent(m_staticArea);
        m_staticArea->installEventFilter(this);
        m_pages->addWidget(m_staticArea);
    } else {
        m_scroll = new QScrollArea;
        m_scroll->setFrameShape(QFrame::NoFrame);
        // The stack is sized here, to the viewport's width at its own height: a resizable
        // widget would be sized for the width before the scroll bar took its share.
        m_scroll->setWidgetResizable(false);
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        m_scroll->setWidget(m_stack);
        m_scroll->viewport()->installEventFilter(this);
        // The range can change again after setTurns has scrolled, as the layout settles, so the
        // end is sought anew while m_stickToEnd holds.
        connect(m_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int) {
            if (m_count > 0 && m_stickToEnd)
                scrollToEnd();
        });
        // Raised when the user moves the bar but not by setValue, so scrollToEnd does not cancel
        // the following it serves.
        connect(m_scroll->verticalScrollBar(), &QScrollBar::actionTriggered, this,
                [this] { m_stickToEnd = false; });
        m_pages->addWidget(m_scroll);
    }
    // Kept out of the page layout so that it can overlap the pages; resizeEvent gives it its
    // place.
    m_fade = new TopFade(this);
    m_fade->raise();
    m_fade->hide();
}

void LiveTranscriptStream::setTurns(std::vector<TurnView::Content> turns)
{
    // Counted before trimming, so m_count is the note's full number. With 10 turns in static mode
    // the first 3 are erased and 7 remain.
    const qsizetype count = qsizetype(turns.size());
    if (m_static && count > staticTurnCount)
        turns.erase(turns.begin(), turns.end() - staticTurnCount);
    const bool countChanged = count != m_count;
    m_count = count;
    m_stack->setTurns(std::move(turns));
    m_pages->setCurrentIndex(count == 0 ? 0 : 1);
    m_fade->setVisible(count > 0);
    // Switching the page raises it above its siblings, which would cover the fade.
    m_fade->raise();
    if (m_static) {
        placeStaticStack();
        return;
    }
    // Must come before scrollToEnd, so that the bar's maximum already includes the new height.
    fitStack();
    if (countChanged && count > 0) {
        // A changed count always shows the newest passage; an edit in place leaves the view.
        m_stickToEnd = true;
        scrollToEnd();
    } else {
        m_stickToEnd = false;
    }
}

void LiveTranscriptStream::fitStack()
{
    if (!m_scroll)
        return;
    const int width = m_scroll->viewport()->width();
    const QSize size(width, m_stack->heightForWidth(width));
    // A resize can bring in the scroll bar, which narrows the viewport and leads back here through
    // eventFilter; the comparison ends that round once the size fits.
    if (m_stack->size() != size)
        m_stack->resize(size);
}

void LiveTranscriptStream::scrollToEnd()
{
    if (!m_scroll)
        return;
    QScrollBar* bar = m_scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void LiveTranscriptStream::placeStaticStack()
{
    if (!m_staticArea)
        return;
    const int width = m_staticArea->width();
    const int height = m_stack->heightForWidth(width);
    // The top goes negative when the stack is taller than the area: 420 in 300 gives -120, which
    // cuts off the oldest passages.
    m_stack->setGeometry(0, m_staticArea->height() - height, width, height);
}

bool LiveTranscriptStream::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_staticArea && event->type() == QEvent::Resize)
        placeStaticStack();
    if (m_scroll && watched == m_scroll->viewport() && event->type() == QEvent::Resize)
        fitStack();
    return QWidget::eventFilter(watched, event);
}

void LiveTranscriptStream::resizeEvent(QResizeEvent*)
{
    m_fade->setGeometry(0, 0, width(), fadeHeight);
}
