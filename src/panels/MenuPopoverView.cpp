/*
 * Shows a popup menu of action rows built from a state snapshot. MenuPopoverView reads the state
 * through a callback and hands it to MenuPopoverContent, which replaces all its rows when the
 * state differs from the last one. Clicks go the other way, from a PopoverRow to the matching
 * function in the actions. popup() refreshes before it measures and places the window, because the
 * number and height of the rows depend on the state.
 */
#include "panels/MenuPopoverView.h"

#include "panels/PanelSupport.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

namespace {

constexpr int popoverWidth = 300;
// Leaves the rows 300 - 2 * 8 = 284 wide.
constexpr int padding = 8;
// Symbol inset, symbol and gap.
constexpr int textLeft = 8 + 16 + 10;

// The message under the rows: a symbol and text that wraps onto as many lines as it needs.
class MessageLine : public QWidget
{
public:
    MessageLine(const QString& symbol, const QColor& symbolColor, const QString& text,
                QWidget* parent)
        : QWidget(parent)
        , m_symbol(symbol)
        , m_symbolColor(symbolColor)
        , m_text(text)
    {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    // Must wrap with the same font and width as paintEvent(), or the last line would be cut. The
    // height of 100000 merely leaves the measurement unbounded. Text 28 high gives 7 + 28 + 7 =
    // 42, and text lower than 12 still gets 26, which leaves room for the symbol.
    int heightForWidth(int width) const override
    {
        const QRect text =
            QFontMetrics(Theme::font(11.5))
                .boundingRect(QRect(0, 0, textWidth(width), 100000), Qt::TextWordWrap, m_text);
        return 7 + std::max(text.height(), 12) + 7;
    }
    QSize sizeHint() const override
    {
        return {popoverWidth - 2 * padding, heightForWidth(popoverWidth - 2 * padding)};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Symbols::paint(p, m_symbol, QRectF(8, 7 + 1, 11, 11), m_symbolColor);
        p.setFont(Theme::font(11.5));
        p.setPen(Theme::muted());
        p.drawText(QRect(8 + 11 + 7, 7, textWidth(width()), height() - 14),
                   Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, m_text);
    }

private:
    static int textWidth(int width) { return width - 8 - 11 - 7 - 8; }

    QString m_symbol;
    QColor m_symbolColor;
    QString m_text;
};

class Rule : public QWidget
{
public:
    explicit Rule(QWidget* parent)
        : QWidget(parent)
    {
        setFixedHeight(6 + 1 + 6);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(QRect(4, 6, width() - 8, 1), Theme::line());
    }
};

} // namespace

PopoverRow::PopoverRow(const Content& content, QWidget* parent)
    : QAbstractButton(parent)
    , m_content(content)
{
    // The title is painted from m_content; the button's text gives assistive tools a name for the
    // row.
    setText(content.title);
    setEnabled(content.enabled);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(showsDetail() ? 40 : 32);
    if (content.showsProgress) {
        m_spinner = new Spinner(Theme::muted(), 14, this);
    }
}

// A missing detail and an empty one count the same, so neither makes the row taller.
bool PopoverRow::showsDetail() const
{
    return m_content.detail && !m_content.detail->isEmpty();
}

// Progress takes the place of the trailing text, as both would sit at the right edge.
bool PopoverRow::showsTrailing() const
{
    return !m_content.showsProgress && m_content.trailing && !m_content.trailing->isEmpty();
}

// Ink stands for an ordinary row, whose symbol is toned down to muted. Any other tint, such as the
// recording colour, is used for the symbol as it is; trailingColor() follows the same rule with
// quiet.
QColor PopoverRow::symbolColor() const
{
    return m_content.tint == Theme::ink() ? Theme::muted() : m_content.tint;
}

QColor PopoverRow::trailingColor() const
{
    return m_content.tint == Theme::ink() ? Theme::quiet() : m_content.tint;
}

QFont PopoverRow::trailingFont()
{
    // The system font: its digits are already of one width, so a running clock stays put.
    return Theme::font(12);
}

// Finds what remains between textLeft and the spinner or trailing text, with a gap of 8 before
// either. In a row 284 wide, trailing text of 40 leaves 284 - 8 - 48 - 34 = 194; with nothing on
// the right it is 242.
int PopoverRow::textWidth() const
{
    int right = width() - 8;
    if (m_spinner)
        right -= m_spinner->width() + 8;
    else if (showsTrailing())
        right -= QFontMetrics(trailingFont()).horizontalAdvance(*m_content.trailing) + 8;
    return right - textLeft;
}

QSize PopoverRow::sizeHint() const
{
    return {popoverWidth - 2 * padding, showsDetail() ? 40 : 32};
}

void PopoverRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Fades what this painter draws in a disabled row; the spinner is a child widget and paints
    // itself.
    p.setOpacity(isEnabled() ? 1.0 : 0.5);
    if (isDown()) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 7, 7);
        p.fillPath(shape, Theme::raised());
    }
    const qreal midY = height() / 2.0;
    // Centres a symbol of 12 in the column of 16 that textLeft reserves, hence the extra 2.
    Symbols::paint(p, m_content.symbol, QRectF(8 + 2, midY - 6, 12, 12), symbolColor());
    const int end = width() - 8;
    if (m_spinner) {
        // Placed here because the row's final width is known by now; moving it to where it already
        // is has no effect.
        m_spinner->move(end - m_spinner->width(), (height() - m_spinner->height()) / 2);
    } else if (showsTrailing()) {
        p.setFont(trailingFont());
        p.setPen(trailingColor());
        const int w = QFontMetrics(trailingFont()).horizontalAdvance(*m_content.trailing);
        p.drawText(QRect(end - w, 0, w, height()), Qt::AlignVCenter | Qt::AlignRight,
                   *m_content.trailing);
    }
    const int left = textLeft;
    const int right = left + textWidth();
    const QFont titleFont = Theme::font(13);
    const QFont detailFont = Theme::font(11);
    const int titleHeight = QFontMetrics(titleFont).height();
    // Includes a gap of 1 above the detail, so title and detail are centred as one block. In a row
    // of 40, a title of 16 and a detail of 13 + 1 start at (40 - 16 - 14) / 2 = 5, and the detail
    // text at 22.
    const int detailHeight = showsDetail() ? QFontMetrics(detailFont).height() + 1 : 0;
    const int top = (height() - titleHeight - detailHeight) / 2;
    p.setFont(titleFont);
    p.setPen(m_content.tint);
    p.drawText(QRect(left, top, right - left, titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(titleFont).elidedText(m_content.title, Qt::ElideRight, right - left));
    if (showsDetail()) {
        p.setFont(detailFont);
        p.setPen(Theme::quiet());
        p.drawText(
            QRect(left, top + titleHeight + 1, right - left, detailHeight - 1),
            Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetrics(detailFont).elidedText(*m_content.detail, Qt::ElideRight, right - left));
    }
}

MenuPopoverContent::MenuPopoverContent(const MenuPopoverState& state,
                                       const MenuPopoverActions& actions, QWidget* parent)
    : QWidget(parent)
    , m_state(state)
    , m_actions(actions)
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(padding, padding, padding, padding);
    m_layout->setSpacing(0);
    // Ties the widget's size to the layout's hint, so it grows and shrinks with the rows that
    // rebuild() adds.
    m_layout->setSizeConstraint(QLayout::SetFixedSize);
    setFixedWidth(popoverWidth);
    rebuild();
}

void MenuPopoverContent::setState(const MenuPopoverState& state)
{
    // An equal state keeps the present rows, so a refresh does not break off a press or restart a
    // spinner.
    if (state == m_state)
        return;
    m_state = state;
    rebuild();
}

QString MenuPopoverContent::messageSymbol() const
{
    return m_state.messageIsError ? QStringLiteral("exclamationmark.triangle.fill")
                                  : QStringLiteral("doc.on.clipboard");
}

void MenuPopoverContent::rebuild()
{
    // takeAt() hands over the layout item but not its widget, so the two are disposed of
    // separately. Hiding the widget at once keeps old rows from showing among the new ones until
    // they are deleted.
    while (QLayoutItem* item = m_layout->takeAt(0)) {
        // Later, not now: the call may come from a click on one of these rows.
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // Reset here because a new message line is made only when the state has a message; otherwise
    // the pointer would keep naming a deleted widget.
    m_message = nullptr;
    // Wraps an action in a slot that does nothing when the action is unset. The function is
    // copied, so the slot does not depend on the argument's lifetime.
    auto call = [](const std::function<void()>& f) {
        return [f] {
            if (f)
                f();
        };
    };
    const MenuPopoverState& s = m_state;
    // While transcribing, the shortcut is left out and the spinner shown in its place.
    m_dictation =
        new PopoverRow({s.isDictating ? QStringLiteral("stop.fill") : QStringLiteral("mic"),
                        s.dictateTitle, s.dictateDetail,
                        s.isTranscribing ? std::nullopt : std::optional<QString>(s.dictateShortcut),
                        s.isTranscribing, Theme::ink(), s.dictateEnabled},
                       this);
    m_dictation->setAccessibleDescription(
        QStringLiteral("Starts dictation now; if needed, choose a text field after transcription"));
    connect(m_dictation, &QAbstractButton::clicked, this, call(m_actions.dictate));
    // Without meeting notes in the program there is no recording to start.
    m_notes = nullptr;
    if (m_actions.toggleRecording) {
        // The presence of an elapsed time decides between the stop row and the start row; both
        // trigger the same toggle.
        if (s.recordingElapsed)
            m_notes =
                new PopoverRow({QStringLiteral("stop.fill"), QStringLiteral("Stop recording"),
                                std::nullopt, s.recordingElapsed, false, Theme::recording(), true},
                               this);
        else
            m_notes = new PopoverRow({QStringLiteral("waveform"), QStringLiteral("New recording"),
                                      std::nullopt, s.notesShortcut, false, Theme::ink(), true},
                                     this);
        connect(m_notes, &QAbstractButton::clicked, this, call(m_actions.toggleRecording));
    }
    m_open = new PopoverRow({QStringLiteral("macwindow"), QStringLiteral("Open Ondrel"),
                             std::nullopt, std::nullopt, false, Theme::ink(), true},
                            this);
    connect(m_open, &QAbstractButton::clicked, this, call(m_actions.openApp));

    m_layout->addWidget(m_dictation);
    if (m_notes)
        m_layout->addWidget(m_notes);
    if (s.message) {
        m_message =
            new MessageLine(messageSymbol(), s.messageIsError ? Theme::warning() : Theme::muted(),
                            *s.message, this);
        m_layout->addWidget(m_message);
    }
    m_layout->addWidget(new Rule(this));
    m_layout->addWidget(m_open);
    // Recomputes the layout now and not at the next event, so that sizes read straight after a
    // rebuild already count the new rows.
    m_layout->activate();
    adjustSize();
}

void MenuPopoverContent::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Theme::surface());
}

// m_content's initialiser calls m_readState, so m_readState has to be declared before it in the
// class. Without a callback the content starts from a default state.
MenuPopoverView::MenuPopoverView(std::function<MenuPopoverState()> readState,
                                 MenuPopoverActions actions, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint)
    , m_readState(std::move(readState))
    , m_content(new MenuPopoverContent(m_readState ? m_readState() : MenuPopoverState(),
                                       std::move(actions), this))
{
    setWindowTitle(QStringLiteral("Ondrel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(m_content);
}

void MenuPopoverView::refresh()
{
    if (m_readState)
        m_content->setState(m_readState());
    adjustSize();
}

// Centres the popover under the anchor with a gap of 4 and flips it above when it would pass the
// lower edge. QRect::bottom() is the last row inside, hence the + 1. With an area of 1080, an
// anchor at 1050 that is 30 high and a popover of 200, y = 1084 does not fit and becomes 1050 - 4
// - 200 = 846.
QPoint MenuPopoverView::placement(const QSize& size, const QRect& anchor, const QRect& available)
{
    int x = anchor.center().x() - size.width() / 2;
    int y = anchor.bottom() + 1 + 4;
    if (y + size.height() > available.bottom() + 1)
        y = anchor.top() - 4 - size.height();
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires; a popover larger than the area is pinned to its left or top edge.
    x = std::clamp(x, available.left(),
                   std::max(available.left(), available.right() + 1 - size.width()));
    y = std::clamp(y, available.top(),
                   std::max(available.top(), available.bottom() + 1 - size.height()));
    return {x, y};
}

void MenuPopoverView::popup(const QRect& anchor)
{
    refresh();
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    // The anchor's centre may lie on no screen; the primary one is used then, and a large made-up
    // area if there is none at all.
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 10000, 10000);
    move(placement(sizeHint(), anchor, available));
    show();
}

void MenuPopoverView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (onShown)
        onShown();
}

// Runs however the popup goes away, including when Qt closes it after a click outside, so closed()
// also covers dismissals that no row caused.
void MenuPopoverView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    emit closed();
}
