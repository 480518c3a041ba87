#include "ui/ClampedText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

ClampedText::ClampedText(const QString& text, const QFont& font, const QColor& color, int maxLines,
                         QWidget* parent)
    : QWidget(parent)
    , m_text(text)
    , m_color(color)
    , m_maxLines(std::max(1, maxLines))
{
    setFont(font);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ClampedText::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    m_cachedWidth = -1;
    updateGeometry();
    update();
}

const ClampedText::Lines& ClampedText::layoutLines(int width) const
{
    if (width != m_cachedWidth) {
        m_cached = computeLines(width);
        m_cachedWidth = width;
    }
    return m_cached;
}

ClampedText::Lines ClampedText::computeLines(int width) const
{
    Lines result;
    const qreal available = std::max(1, width);
    const QStringList paragraphs = m_text.split(QLatin1Char('\n'));
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        QTextLayout layout(paragraphs[p], font());
        layout.beginLayout();
        bool any = false;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(available);
            any = true;
            if (result.texts.size() == m_maxLines) {
                result.cut = true;
                break;
            }
            result.texts.append(paragraphs[p].mid(line.textStart(), line.textLength()));
        }
        layout.endLayout();
        if (!any) { // an empty paragraph is an empty line
            if (result.texts.size() == m_maxLines)
                result.cut = true;
            else
                result.texts.append(QString());
        }
        if (result.cut)
            break;
    }
    if (result.cut && !result.texts.isEmpty()) {
        const QFontMetricsF metrics(font());
        QString last = result.texts.last().trimmed();
        const QString ellipsis(QChar(0x2026));
        while (!last.isEmpty() && metrics.horizontalAdvance(last + ellipsis) > available)
            last.chop(1);
        result.texts.last() = last + ellipsis;
    }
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
    return int(std::ceil(layoutLines(width).texts.size() * lineHeight));
}

QSize ClampedText::sizeHint() const
{
    const QFontMetricsF metrics(font());
    const int width = int(std::ceil(std::min<qreal>(metrics.horizontalAdvance(m_text), 600)));
    return {width, heightForWidth(width)};
}

QSize ClampedText::minimumSizeHint() const
{
    return {40, int(std::ceil(QFontMetricsF(font()).lineSpacing()))};
}

void ClampedText::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setPen(m_color);
    p.setFont(font());
    const QFontMetricsF metrics(font());
    qreal y = metrics.ascent();
    for (const QString& line : layoutLines(width()).texts) {
        p.drawText(QPointF(0, y), line);
        y += metrics.lineSpacing();
    }
}
