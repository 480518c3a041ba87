/*
 * Implements the push buttons and link buttons that paint themselves, and the helpers that keep
 * their labels and checked state right. A filled button derives its size hint, text position,
 * spinner position and painting from the same metrics and leading width, so these must change
 * together. Whatever alters the room before the text moves the spinner, tells the layout and
 * repaints.
 */
#include "ui/ThemedButton.h"

#include "ui/Spinner.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <algorithm>

namespace {

// The size-dependent measures of a filled button; inset is the space kept free on the left and
// right of the label.
struct Metrics
{
    qreal fontSize;
    int inset;
    int height;
    qreal radius;
};

Metrics metrics(bool large)
{
    return large ? Metrics{14, 18, 38, 10} : Metrics{13, 12, 30, 8};
}

constexpr int progressSize = 14;
constexpr int progressGap = 8;
constexpr int symbolSize = 13;
constexpr int symbolGap = 6;

} // namespace

// "A & B" becomes "A && B". The copy is needed because replace() works in place.
QString plainButtonLabel(const QString& text)
{
    return QString(text).replace(u'&', QStringLiteral("&&"));
}

// The callbacks live as long as the connection, so what they capture must outlive the button.
void choosesOnToggle(QAbstractButton* button, std::function<bool()> chosen,
                     std::function<void()> choose)
{
    QObject::connect(button, &QAbstractButton::toggled, button,
                     [button, chosen = std::move(chosen), choose = std::move(choose)](bool on) {
                         // Also ends the recursion: the setChecked() below emits toggled again,
                         // now with the model's value, and that nested call returns here. If the
                         // model says off and a click turns the button on, it is set back to off
                         // first and then choose() runs once.
                         if (on == chosen())
                             return;
                         // Done before choose(), so this restores the old state. The button shows
                         // the new choice only once it is set from the changed model.
                         button->setChecked(chosen());
                         choose();
                     });
}

// Hides the base method, which is not virtual: a call through a QAbstractButton pointer skips the
// doubling.
void PlainLabelButton::setText(const QString& text)
{
    QAbstractButton::setText(plainButtonLabel(text));
}

// Undoes setText() pair by pair: a label written as "&&" is held as "&&&&" and comes back as "&&".
QString PlainLabelButton::text() const
{
    return QAbstractButton::text().replace(QStringLiteral("&&"), QStringLiteral("&"));
}

ThemedButton::ThemedButton(const QString& text, ThemedButtonKind kind, bool large, QWidget* parent)
    : PlainLabelButton(parent)
    , m_kind(kind)
    , m_large(large)
{
    setText(text);
    setFont(Theme::font(metrics(large).fontSize, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

QColor ThemedButton::labelColor() const
{
    switch (m_kind) {
    case ThemedButtonKind::primary:
        return Theme::onAccent();
    case ThemedButtonKind::quiet:
        return Theme::ink();
    case ThemedButtonKind::stop:
        return Theme::onRecording();
    }
    return Theme::ink();
}

QColor ThemedButton::backgroundColor() const
{
    const bool pressed = isDown();
    switch (m_kind) {
    case ThemedButtonKind::primary:
        return pressed ? Theme::accentPressed() : Theme::accent();
    case ThemedButtonKind::quiet:
        return pressed ? Theme::line() : Theme::raised();
    case ThemedButtonKind::stop: {
        QColor color = Theme::recording();
        if (pressed)
            color.setAlphaF(0.8f);
        return color;
    }
    }
    return Theme::raised();
}

// The spinner's existence is the state itself, so a repeated call with the same value does
// nothing.
void ThemedButton::setShowsProgress(bool shows)
{
    if (shows == bool(m_progress))
        return;
    delete m_progress;
    m_progress = nullptr;
    if (shows) {
        // The label's colour at the button's present opacity: a child is not dimmed with it.
        QColor color = labelColor();
        color.setAlphaF(isEnabled() ? 1.0f : 0.5f);
        m_progress = new Spinner(color, progressSize, this);
        // A child added to a parent that is already visible stays hidden until it is shown.
        m_progress->show();
    }
    // Needed even though resizeEvent() places the spinner too: when the layout leaves the size as
    // it is, no resize event comes.
    placeProgress();
    updateGeometry();
    update();
}

void ThemedButton::setKind(ThemedButtonKind kind)
{
    if (kind == m_kind)
        return;
    m_kind = kind;
    // A repaint is enough, since the kind affects colours but no measure.
    update();
}

void ThemedButton::setSymbol(const QString& symbol)
{
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    placeProgress();
    updateGeometry();
    update();
}

// With both showing this is 14 + 8 + 13 + 6 = 41; the order is spinner, symbol, text.
int ThemedButton::leadingWidth() const
{
    return (m_progress ? progressSize + progressGap : 0) +
           (m_symbol.isEmpty() ? 0 : symbolSize + symbolGap);
}

// A small button 96 wide with a spinner and text 50 wide has a label area of 72 from x = 12.
// Nothing is left over to centre, so the spinner starts at 12 and the text at 12 + 22 = 34, with
// exactly 50 to draw in. When the button is too narrow, the clamp to 0 keeps the start at the
// inset and the text is elided.
QRect ThemedButton::textRect() const
{
    const Metrics m = metrics(m_large);
    const int textWidth = qCeil(QFontMetricsF(font()).horizontalAdvance(text()));
    const QRect labelArea = rect().adjusted(m.inset, 0, -m.inset, 0);
    // Spinner, symbol and text are centred together.
    const int left =
        labelArea.left() + std::max(0, (labelArea.width() - textWidth - leadingWidth()) / 2);
    return QRect(left + leadingWidth(), 0, labelArea.right() + 1 - left - leadingWidth(), height());
}

void ThemedButton::placeProgress()
{
    if (m_progress)
        m_progress->move(textRect().left() - leadingWidth(), (height() - progressSize) / 2);
}

void ThemedButton::resizeEvent(QResizeEvent* event)
{
    QAbstractButton::resizeEvent(event);
    placeProgress();
}

QSize ThemedButton::sizeHint() const
{
    const Metrics m = metrics(m_large);
    // Fractional font sizes: the rounded advance can fall short of the drawn text by a pixel,
    // which the painter's elision then cuts.
    const int labelWidth = qCeil(QFontMetricsF(font()).horizontalAdvance(text()));
    return {labelWidth + leadingWidth() + 2 * m.inset, m.height};
}

QPainterPath ThemedButton::shape() const
{
    QPainterPath path;
    const qreal r = metrics(m_large).radius;
    path.addRoundedRect(QRectF(rect()), r, r);
    return path;
}

// Tests the same rounded shape that is painted, so a click in a cut-off corner does not press the
// button.
bool ThemedButton::hitButton(const QPoint& position) const
{
    return shape().contains(QPointF(position));
}

void ThemedButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(isEnabled() ? 1.0 : 0.5);
    p.fillPath(shape(), backgroundColor());
    p.setPen(labelColor());
    p.setFont(font());
    const QRect labelArea = textRect();
    if (!m_symbol.isEmpty())
        Symbols::paint(p, m_symbol,
                       QRectF(labelArea.left() - symbolGap - symbolSize,
                              (height() - symbolSize) / 2.0, symbolSize, symbolSize),
                       labelColor());
    // text() has single ampersands again, and without Qt::TextShowMnemonic they are drawn as they
    // are.
    p.drawText(labelArea, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               fontMetrics().elidedText(text(), Qt::ElideRight, labelArea.width()));
}

LinkButton::LinkButton(const QString& text, const QColor& color, QWidget* parent)
    : PlainLabelButton(parent)
    , m_color(color)
{
    setText(text);
    setFont(Theme::font(12.5, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

QSize LinkButton::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(text()), fontMetrics().height()};
}

void LinkButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QColor color = m_color;
    // Multiplies rather than sets the opacity, so a translucent colour dims in proportion: 0.5
    // becomes 0.35.
    if (isDown())
        color.setAlphaF(color.alphaF() * 0.7f);
    p.setPen(color);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}
