/*
 * Measures, paints and hit-tests one transcript passage: an optional header line above wrapped
 * text. Measuring, painting and finding a position under a point all rest on headerHeight() and
 * layOut(), so line breaks and offsets agree as long as they are given the same width. The static
 * functions work on a plain Content and need no widget; the widget's own methods pass them its
 * m_content, size and selection. After construction, content changes go through setContent(),
 * which also drops whatever the change makes stale: the selection, the cached height and the
 * accessible name.
 */
#include "pages/notes/TurnView.h"

#include "notes/store/NoteFormat.h"
#include "ui/Theme.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr qreal headerFontSize = 11.5;
constexpr qreal headerSpacing = 8;

QFont nameFont()
{
    return Theme::font(headerFontSize, QFont::Bold);
}

QFont timeFont()
{
    return Theme::monospacedDigits(headerFontSize, QFont::Medium);
}

qreal headerHeight(const TurnView::Content& content)
{
    if (!content.showsHeader)
        return 0;
    qreal height = QFontMetricsF(timeFont()).height();
    if (!content.speakerName.isEmpty())
        height = std::max(height, QFontMetricsF(nameFont()).height());
    return std::ceil(height) + TurnView::headerGap;
}

// Lays the text out at a width; every line is kept (never cut, never elided).
struct TextLines
{
    QTextLayout layout;
    qreal height = 0;
};

// Fills a layout whose first line starts at (0, 0); callers shift it into place. The spacing after
// the last line is taken off again: with a step of 20, three lines give 3 * 20 - 3 = 57.
void layOut(TextLines& lines, const QString& text, qreal width)
{
    const QFont font = Theme::body();
    lines.layout.setText(text);
    lines.layout.setFont(font);
    QTextOption option(Qt::AlignLeading);
    // Breaks inside a word that is longer than the line, so long links or unspaced text stay
    // within the width.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    lines.layout.setTextOption(option);
    // One step for all lines, taken from the body font, keeps them evenly spaced even where a
    // fallback font makes a single line taller.
    const qreal step = QFontMetricsF(font).lineSpacing() + TurnView::extraLineSpacing;
    qreal y = 0;
    int count = 0;
    lines.layout.beginLayout();
    for (QTextLine line = lines.layout.createLine(); line.isValid();
         line = lines.layout.createLine()) {
        // A view narrower than its two insets gives a negative width, such as 15 - 20 = -5; the
        // floor of 1 keeps the layout valid.
        line.setLineWidth(std::max<qreal>(width, 1));
        line.setPosition(QPointF(0, y));
        y += step;
        ++count;
    }
    lines.layout.endLayout();
    // An empty text still takes one line, as a label would.
    lines.height = std::max(count, 1) * step - TurnView::extraLineSpacing;
}

} // namespace

TurnView::TurnView(NoteTurn turn, QString speakerName, Emphasis emphasis, bool showsHeader,
                   QWidget* parent)
    : QWidget(parent)
    , m_content{std::move(turn), std::move(speakerName), emphasis, showsHeader}
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The height-for-width flag cannot be passed to the two-argument setter above, so the policy
    // is read back, changed and set again.
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setCursor(Qt::IBeamCursor);
    updateAccessibleName();
}

void TurnView::setContent(Content content)
{
    if (content == m_content)
        return;
    // Emphasis is the one field left out, since it changes colours but not size.
    const bool sameGeometry = content.turn == m_content.turn &&
                              content.speakerName == m_content.speakerName &&
                              content.showsHeader == m_content.showsHeader;
    // Selection positions index the old text and mean nothing in a new one. The comparison has to
    // come before m_content is overwritten below.
    if (content.turn.text != m_content.turn.text)
        m_selection = {};
    m_content = std::move(content);
    updateAccessibleName();
    if (!sameGeometry) {
        // No real width is -1, so the next heightForWidth() measures afresh when the parent layout
        // asks again.
        m_cachedWidth = -1;
        updateGeometry();
    }
    update();
}

void TurnView::setEmphasis(Emphasis emphasis)
{
    Content changed = m_content;
    changed.emphasis = emphasis;
    setContent(std::move(changed));
}

QColor TurnView::textColor(Emphasis emphasis)
{
    return emphasis == Emphasis::dimmed ? Theme::muted() : Theme::ink();
}

QColor TurnView::speakerColor(const QString& speakerKey)
{
    // Any key other than "them" gets the colour of the user's own side.
    return speakerKey == QLatin1String("them") ? Theme::them() : Theme::you();
}

QColor TurnView::backgroundColor(Emphasis emphasis)
{
    return emphasis == Emphasis::playing ? Theme::surface() : QColor(Qt::transparent);
}

QString TurnView::headerText(const Content& content)
{
    if (!content.showsHeader)
        return {};
    const QString clock = NoteFormat::clock(content.turn.startMs);
    return content.speakerName.isEmpty() ? clock : content.speakerName + ' ' + clock;
}

// Adds up both insets, header and text: 16 + 16 + 57 gives 89. Rounding up keeps a fractional last
// line from being cut.
int TurnView::heightFor(const Content& content, int width)
{
    TextLines lines;
    layOut(lines, content.turn.text, width - 2 * horizontalInset);
    return int(std::ceil(2 * verticalInset + headerHeight(content) + lines.height));
}

// Must place the text exactly where paint() does, because positionAt() relies on it to map points
// to characters.
QRectF TurnView::textRect(const Content& content, const QSizeF& size)
{
    const qreal top = verticalInset + headerHeight(content);
    return QRectF(horizontalInset, top, size.width() - 2 * horizontalInset,
                  size.height() - top - verticalInset);
}

void TurnView::paint(QPainter& painter, const QRectF& rect, const Content& content,
                     std::pair<int, int> selection)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (content.emphasis == Emphasis::playing) {
        QPainterPath background;
        background.addRoundedRect(rect, cornerRadius, cornerRadius);
        painter.fillPath(background, backgroundColor(content.emphasis));
    }
    const qreal left = rect.left() + horizontalInset;
    qreal top = rect.top() + verticalInset;
    if (content.showsHeader) {
        // The gap is taken off to centre name and clock within the line itself, and is added back
        // when top moves on to the text.
        const qreal height = headerHeight(content) - headerGap;
        qreal x = left;
        if (!content.speakerName.isEmpty()) {
            painter.setFont(nameFont());
            painter.setPen(speakerColor(content.turn.speaker));
            const qreal width = QFontMetricsF(nameFont()).horizontalAdvance(content.speakerName);
            painter.drawText(QRectF(x, top, width + 1, height), Qt::AlignLeft | Qt::AlignVCenter,
                             content.speakerName);
            x += width + headerSpacing;
        }
        painter.setFont(timeFont());
        painter.setPen(Theme::quiet());
        const QString clock = NoteFormat::clock(content.turn.startMs);
        painter.drawText(
            QRectF(x, top, QFontMetricsF(timeFont()).horizontalAdvance(clock) + 1, height),
            Qt::AlignLeft | Qt::AlignVCenter, clock);
        top += height + headerGap;
    }
    TextLines lines;
    layOut(lines, content.turn.text, rect.width() - 2 * horizontalInset);
    painter.setPen(textColor(content.emphasis));
    QList<QTextLayout::FormatRange> selected;
    // An empty or reversed range draws no highlight.
    if (selection.second > selection.first) {
        QTextLayout::FormatRange range;
        range.start = selection.first;
        range.length = selection.second - selection.first;
        const QPalette palette = QGuiApplication::palette();
        range.format.setBackground(palette.color(QPalette::Highlight));
        range.format.setForeground(palette.color(QPalette::HighlightedText));
        selected.append(range);
    }
    lines.layout.draw(&painter, QPointF(left, top), selected);
    painter.restore();
}

// Remembers the last width asked for, so repeated layout queries do not wrap the text again;
// another width replaces the entry.
int TurnView::heightForWidth(int width) const
{
    if (width != m_cachedWidth) {
        m_cachedWidth = width;
        m_cachedHeight = heightFor(m_content, width);
    }
    return m_cachedHeight;
}

QSize TurnView::sizeHint() const
{
    const int width = 400;
    return {width, heightForWidth(width)};
}

QSize TurnView::minimumSizeHint() const
{
    return {2 * horizontalInset + 40, 0};
}

void TurnView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(painter, rect(), m_content, m_selection);
}

QString TurnView::selectedText() const
{
    return m_content.turn.text.mid(m_selection.first, m_selection.second - m_selection.first);
}

// Clamps both ends to the text and turns any empty result into (0, 0), so all empty selections
// compare equal. With 5 characters, (3, 9) becomes (3, 5), while (7, 9) becomes (5, 5) and then
// (0, 0).
void TurnView::setSelection(std::pair<int, int> range)
{
    const int length = int(m_content.turn.text.size());
    range = {std::clamp(range.first, 0, length), std::clamp(range.second, 0, length)};
    if (range.second <= range.first)
        range = {};
    if (range == m_selection)
        return;
    m_selection = range;
    update();
}

// Wraps the text again at the painted width and takes the first line whose lower edge lies below
// the point; xToCursor() then finds the position within that line.
int TurnView::positionAt(const QPointF& point) const
{
    const QRectF area = textRect(m_content, size());
    TextLines lines;
    layOut(lines, m_content.turn.text, area.width());
    const QPointF at = point - area.topLeft();
    if (lines.layout.lineCount() == 0 || at.y() < 0)
        return 0;
    for (int i = 0; i < lines.layout.lineCount(); ++i) {
        const QTextLine line = lines.layout.lineAt(i);
        // The gap below a line belongs to it.
        if (at.y() < line.y() + line.height() + extraLineSpacing)
            return line.xToCursor(at.x());
    }
    return int(m_content.turn.text.size());
}

QString TurnView::accessibleText(const Content& content)
{
    const QString header = headerText(content);
    return header.isEmpty() ? content.turn.text : header + ": " + content.turn.text;
}

void TurnView::updateAccessibleName()
{
    setAccessibleName(accessibleText(m_content));
}
