/*
 * Small display widgets for labels, symbols, empty pages and inline problems, plus the look of
 * text fields. Symbol drawing goes through SymbolView, which the composed widgets place beside
 * their texts and which passes the name on to Symbols at each repaint. Chip and InlineIssue paint
 * their own rounded grounds in Theme colours. The composed widgets build their children once in
 * the constructor and own them through their layouts.
 */
#include "ui/Placeholders.h"

#include "ui/Symbols.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QtMath>

#include <algorithm>

namespace {

// Returns a label without a parent, which the caller must add to a layout. Wrapping is left off,
// and callers with longer texts turn it on themselves.
QLabel* label(const QString& text, const QFont& font, const QColor& color)
{
    auto* result = new QLabel(text);
    result->setFont(font);
    QPalette palette = result->palette();
    palette.setColor(QPalette::WindowText, color);
    result->setPalette(palette);
    result->setTextFormat(Qt::PlainText);
    return result;
}

} // namespace

Chip::Chip(const QString& text, Tone tone, QWidget* parent)
    : QWidget(parent)
    , m_text(text)
    , m_tone(tone)
{
    // Set on the widget because sizeHint measures with this font and the painter starts with it,
    // so the text fits the capsule.
    setFont(Theme::font(11, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QColor Chip::textColor(Tone tone)
{
    switch (tone) {
    case Tone::neutral:
        return Theme::muted();
    case Tone::accent:
        return Theme::accent();
    case Tone::warning:
        return Theme::warning();
    case Tone::recording:
        return Theme::recording();
    case Tone::success:
        return Theme::success();
    }
    // Reached just for a value outside the listed tones, which then looks neutral.
    return Theme::muted();
}

QColor Chip::fillColor(Tone tone)
{
    switch (tone) {
    case Tone::neutral:
        return Theme::raised();
    case Tone::accent:
        return Theme::accentSoft();
    case Tone::warning:
        return Theme::warningSoft();
    case Tone::recording:
        return Theme::recordingSoft();
    case Tone::success:
        return Theme::successSoft();
    }
    return Theme::raised();
}

QSize Chip::sizeHint() const
{
    // The 16 is the inset of 8 on each side that paintEvent takes off again before it centres the
    // text.
    return {fontMetrics().horizontalAdvance(m_text) + 16, 20};
}

void Chip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath capsule;
    // A radius of half the height turns the short sides into half circles.
    capsule.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    p.fillPath(capsule, fillColor(m_tone));
    p.setPen(textColor(m_tone));
    p.drawText(rect().adjusted(8, 0, -8, 0), Qt::AlignCenter | Qt::TextSingleLine, m_text);
}

SymbolView::SymbolView(const QString& symbol, int size, const QColor& color, QWidget* parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_size(size)
    , m_color(color)
{
    setFixedSize(size, size);
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // A name that Symbols does not know leaves the widget blank, without an error.
    Symbols::paint(p, m_symbol, QRectF(rect()), m_color);
}

EmptyState::EmptyState(const QString& symbol, const QString& title, const QString& detail,
                       QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 30, 30, 30);
    layout->setSpacing(10);
    // A tight column in the middle of whatever space it is given: the stretches take the rest.
    layout->addStretch(1);
    layout->addWidget(new SymbolView(symbol, 28, Theme::quiet()), 0, Qt::AlignHCenter);
    layout->addWidget(label(title, Theme::sectionTitle(), Theme::ink()), 0, Qt::AlignHCenter);
    QLabel* text = label(detail, Theme::font(13), Theme::muted());
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignHCenter);
    // A wrapping label asks for a narrow column of its own, and an aligned layout item gets one
    // line's height: the detail takes its full line up to 360, and the height of its lines.
    const int lineWidth = qCeil(QFontMetricsF(text->font()).horizontalAdvance(detail)) + 1;
    const int width = std::min(lineWidth, maximumDetailWidth);
    text->setFixedWidth(width);
    // Needs the wrapping turned on above and the final width, so that the height covers all the
    // wrapped lines.
    text->setMinimumHeight(text->heightForWidth(width));
    layout->addWidget(text, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    m_detail = text;
}

InlineEmptyState::InlineEmptyState(const QString& symbol, const QString& text, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 12, 0, 12);
    layout->setSpacing(9);
    layout->addWidget(new SymbolView(symbol, 13, Theme::quiet()), 0, Qt::AlignVCenter);
    // The stretch gives the text the remaining width, which keeps the symbol at the left edge.
    layout->addWidget(label(text, Theme::secondary(), Theme::muted()), 1, Qt::AlignVCenter);
}

InlineIssue::InlineIssue(const QString& message, const std::optional<QString>& actionTitle,
                         std::function<void()> action, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(10);
    // The warning symbol has no stretch, so the width left over goes to the message.
    layout->addWidget(
        new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 13, Theme::warning()), 0,
        Qt::AlignVCenter);
    QLabel* text = label(message, Theme::font(13), Theme::ink());
    text->setWordWrap(true);
    // A message may hold an address to copy.
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(text, 1, Qt::AlignVCenter);
    // Calling an empty std::function would throw, so a title alone makes no button. m_button then
    // stays null, and users of actionButton() must check it.
    if (actionTitle && action) {
        auto* button = new ThemedButton(*actionTitle, ThemedButtonKind::quiet, false);
        // The lambda holds its own copy of the action, and with this widget as context the
        // connection ends when the widget is destroyed.
        connect(button, &QAbstractButton::clicked, this, [action] { action(); });
        layout->addWidget(button, 0, Qt::AlignVCenter);
        m_button = button;
    }
}

void InlineIssue::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 10, 10);
    p.fillPath(shape, Theme::warningSoft());
}

void applyThemeFieldBackground(QLineEdit* field)
{
    field->setFont(Theme::font(13.5));
    field->setMinimumHeight(36);
    field->setTextMargins(0, 0, 0, 0);
    // The colours are written into the style sheet as they are now; if Theme returns others later,
    // this must be called again. name() gives #rrggbb, so an alpha value would be dropped.
    field->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid "
                       "%3; border-radius: 8px; padding: 0 12px; }")
            .arg(Theme::field().name(), Theme::ink().name(), Theme::line().name()));
}
