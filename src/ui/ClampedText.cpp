/*
 * Wraps plain text into a limited number of lines and paints them. One free function does the
 * wrapping; the widget keeps its result for a single width, and its height, its line count, its
 * cut flag and its painting all read that result, so they agree with each other. New text drops
 * the kept lines before the layout is asked to measure again.
 */
#include "ui/ClampedText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

QStringList clampedLines(const QString& text, const QFont& font, qreal width, int maxLines,
                         bool* cut)
{
    QStringList texts;
    bool wasCut = false;
    const qreal available = std::max<qreal>(1, width);
    // Each newline starts a paragraph with a layout of its own. Empty text still gives one empty
    // paragraph, and so one empty line.
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        QTextLayout layout(paragraphs[p], font);
        // A word longer than a line breaks inside rather than running past the edge.
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        bool any = false;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width must be set before the line's start and length are read, since it decides
            // where the line breaks.
            line.setLineWidth(available);
            any = true;
            // A further line turning up when the limit is reached is what proves text was left
            // out. With a limit of 2, "a", "b" and "c" on separate lines stop at "c" and show "a"
            // and "b…"; without "c" nothing is cut.
            if (texts.size() == maxLines) {
                wasCut = true;
                break;
            }
            texts.append(paragraphs[p].mid(line.textStart(), line.textLength()));
        }
        layout.endLayout();
        if (!any) { // an empty paragraph is an empty line
            if (texts.size() == maxLines)
                wasCut = true;
            else
                texts.append(QString());
        }
        if (wasCut)
            break;
    }
    if (wasCut && !texts.isEmpty()) {
        const QFontMetricsF metrics(font);
        QString last = texts.last().trimmed();
        const QString ellipsis(QChar(0x2026));
        // Characters go from the end until the ellipsis fits too. If none fits, the ellipsis
        // stands alone, even where it is wider than the line.
        while (!last.isEmpty() && metrics.horizontalAdvance(last + ellipsis) > available)
            last.chop(1);
        texts.last() = last + ellipsis;
    }
    if (cut)
        *cut = wasCut;
    return texts;
}

ClampedText::ClampedText(const QString& text, const QFont& font, const QColor& color, int maxLines,
                         QWidget* parent)
    : QWidget(parent)
    , m_text(text)
    , m_color(color)
    , m_maxLines(std::max(1, maxLines))
{
    setFont(font);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Layouts ask for heightForWidth() only when the size policy carries this flag.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ClampedText::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    // No width asked for is -1, so the next request wraps the new text. This must come before
    // updateGeometry(), which leads layouts to ask for sizes again.
    m_cachedWidth = -1;
    updateGeometry();
    update();
}

const ClampedText::Lines& ClampedText::layoutLines(int width) const
{
    // Only one width is kept, so a returned reference shows other lines once a different width is
    // asked for.
    if (width != m_cachedWidth) {
        m_cached = computeLines(width);
        m_cachedWidth = width;
    }
    return m_cached;
}

ClampedText::Lines ClampedText::computeLines(int width) const
{
    Lines result;
    result.texts = clampedLines(m_text, font(), std::max(1, width), m_maxLines, &result.cut);
    return result;
}

int ClampedText::shownLines() const
{
    return int(layoutLines(width()).texts.size());
}

bool ClampedText::isCut() const
{
    return layoutLines(width()).cut;
}

int ClampedText::heightForWidth(int width) const
{
    const qreal lineHeight = QFontMetricsF(font()).lineSpacing();
    // Rounded up so the last line is not clipped: three lines at a spacing of 16.5 give 49.5, so
    // 50.
    return int(std::ceil(layoutLines(width).texts.size() * lineHeight));
}

QSize ClampedText::sizeHint() const
{
    const QFontMetricsF metrics(font());
    // Measured as if on one line and capped at 600, beyond which the text wraps and the hint grows
    // in height instead.
    const int width = int(std::ceil(std::min<qreal>(metrics.horizontalAdvance(m_text), 600)));
    return {width, heightForWidth(width)};
}

QSize ClampedText::minimumSizeHint() const
{
    // One line high and 40 wide, so a layout may squeeze the widget below its preferred size.
    return {40, int(std::ceil(QFontMetricsF(font()).lineSpacing()))};
}

void ClampedText::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setPen(m_color);
    p.setFont(font());
    const QFontMetricsF metrics(font());
    // drawText() takes the baseline, so the first line starts one ascent below the top edge.
    qreal y = metrics.ascent();
    for (const QString& line : layoutLines(width()).texts) {
        p.drawText(QPointF(0, y), line);
        y += metrics.lineSpacing();
    }
}
