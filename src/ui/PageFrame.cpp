/*
 * Builds pages out of nested layouts: a scroll area holds a full-width page, the page a limited
 * column, and the column the headers, sections and rows. The constructors do nearly all the work,
 * and the accessors hand out labels and containers for later changes. Widgets are created without
 * a parent and get one when a layout or scroll area takes them in, so whatever a caller passes as
 * content is deleted along with the page. Colours are set through palettes or read from Theme
 * while painting.
 */
#include "ui/PageFrame.h"

#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {

// Changes one role in a copy of the widget's palette, so its other colours stay as they were.
void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// The label has no parent yet, so the caller must put it into a layout. Plain text format shows
// markup characters in a title as they are instead of rendering them.
QLabel* label(const QString& text, const QFont& font, const QColor& color, bool wrap)
{
    auto* result = new QLabel(text);
    result->setFont(font);
    setTextColor(result, color);
    result->setWordWrap(wrap);
    result->setTextFormat(Qt::PlainText);
    return result;
}

// Paints just the rounded shape, so the parent's ground shows at the corners.
class Card : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 10, 10);
        p.fillPath(shape, Theme::surface());
    }
};

} // namespace

void paintOnCanvas(QWidget* page)
{
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, Theme::canvas());
    page->setPalette(palette);
    // A child widget leaves its background to its parent unless this is set, so the palette colour
    // alone would not show.
    page->setAutoFillBackground(true);
}

PageScroll::PageScroll(QWidget* content, QWidget* parent)
    : QScrollArea(parent)
{
    // The content is resized to the viewport. With the horizontal bar off it has to fit the
    // window's width, as no bar leads to what sticks out.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A scroll bar only where there is something to scroll.
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The scroll area takes ownership of the content here.
    setWidget(content);
}

// The base gets an empty page widget, which the body fetches again through widget() to lay the
// column into it.
DetailPage::DetailPage(const QList<QWidget*>& content, QWidget* parent)
    : PageScroll(new QWidget, parent)
{
    m_column = new QWidget;
    // The margins count towards this limit, so the items get at most 860 - 40 - 40 = 780.
    m_column->setMaximumWidth(860);
    m_column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(m_column);
    column->setContentsMargins(40, 34, 40, 32);
    column->setSpacing(24);
    for (QWidget* item : content)
        // As wide as the column: a card that wraps its rows needs the width to know its height.
        column->addWidget(item, 0, Qt::AlignTop);
    // Takes the spare height of a short page, so the items stay together at the top.
    column->addStretch(1);
    auto* row = new QHBoxLayout(widget());
    row->setContentsMargins(0, 0, 0, 0);
    // With all the stretch the column grows first; past its maximum, the remaining width goes to
    // the empty item after it.
    row->addWidget(m_column, 1);
    // On wide windows the column stays at the left; the rest of the page is empty.
    row->addStretch(0);
}

PageHeader::PageHeader(const QString& title, const std::optional<QString>& subtitle,
                       QWidget* parent)
    : QWidget(parent)
    , m_title(label(title, Theme::screenTitle(), Theme::ink(), false))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    layout->addWidget(m_title);
    // Without a value m_subtitle stays null, so users of subtitleLabel() must check it.
    if (subtitle) {
        m_subtitle = label(*subtitle, Theme::font(13.5), Theme::muted(), true);
        layout->addWidget(m_subtitle);
    }
}

// The label stores the upper-case text, so text() does not return the string that was passed in.
Overline::Overline(const QString& text, QWidget* parent)
    : QLabel(text.toUpper(), parent)
{
    QFont font = Theme::overline();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    setFont(font);
    setTextFormat(Qt::PlainText);
    setTextColor(this, Theme::muted());
}

Hairline::Hairline(QWidget* parent)
    : QWidget(parent)
{
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Hairline::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Theme::line());
}

ThemeSection::ThemeSection(const QString& title, const QList<QWidget*>& content, QWidget* parent)
    : QWidget(parent)
    , m_card(new Card)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new Overline(title));
    // The card was created without a parent and gets this section as its parent here.
    layout->addWidget(m_card);
    auto* inner = new QVBoxLayout(m_card);
    inner->setContentsMargins(16, 16, 16, 16);
    inner->setSpacing(12);
    // The items become children of the card, not of the section itself.
    for (QWidget* item : content)
        inner->addWidget(item);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

ThemeRow::ThemeRow(const QString& title, const std::optional<QString>& detail, QWidget* trailing,
                   QWidget* parent)
    : QWidget(parent)
{
    setMinimumHeight(32);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(label(title, Theme::rowTitle(), Theme::ink(), false));
    // An empty detail counts as none, so it does not leave a blank line and a gap under the title.
    if (detail && !detail->isEmpty()) {
        m_detail = label(*detail, Theme::secondary(), Theme::muted(), true);
        texts->addWidget(m_detail);
    }
    row->addLayout(texts, 1);
    // The flexible space between them is at least 12, with the row gap on either side.
    row->addSpacing(12);
    // A null trailing widget is allowed and leaves the title and detail with the space after them.
    if (trailing)
        row->addWidget(trailing, 0, Qt::AlignVCenter);
}
