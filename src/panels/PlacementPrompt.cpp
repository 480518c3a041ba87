/*
 * Paints the placement strip from a PlacementState and keeps its window on screen between show and
 * hide. The controller owns the state for its whole life and the strip just for one showing; the
 * strip follows the state's changed signal and passes clicks back through the state's callbacks.
 * Each show places the window anew before raising it, and hide clears the inserting mark so that
 * the next prompt starts with its buttons.
 */
#include "panels/PlacementPrompt.h"

#include "desktop/AXOverlayGeometry.h"
#include "panels/PanelSupport.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

namespace {
constexpr int inset = 12;
constexpr int spacing = 10;
} // namespace

PlacementPrompt::PlacementPrompt(PlacementState* state, const QColor& accent, QWidget* parent)
    : QWidget(parent)
    , m_state(state)
    , m_accent(accent)
    , m_copy(new PlainTextButton(Theme::font(12, QFont::DemiBold), accent, this))
    , m_dismiss(new CloseCircleButton(this))
    , m_spinner(new Spinner(accent, 16, this))
{
    setFixedSize(panelSize);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Theme::ink());
    setPalette(p);
    m_copy->setText(QStringLiteral("Copy"));
    m_dismiss->setAccessibleName(QStringLiteral("Dismiss transcript placement"));
    // Laid out from the right edge inward: the dismiss button takes x = 332 to 358 of the 370, and
    // Copy ends 10 before it at 322. Copy must have its size before its x can be worked out.
    m_dismiss->move(width() - inset - 26, (height() - 26) / 2);
    m_copy->resize(m_copy->sizeHint());
    m_copy->move(m_dismiss->x() - spacing - m_copy->width(), (height() - m_copy->height()) / 2);
    m_spinner->move(inset, (height() - 16) / 2);
    // The callback is looked up at the click, so it may be set or replaced after the strip is
    // built.
    connect(m_copy, &QAbstractButton::clicked, this, [this] {
        if (m_state && m_state->onCopy)
            m_state->onCopy();
    });
    connect(m_dismiss, &QAbstractButton::clicked, this, [this] {
        if (m_state && m_state->onCancel)
            m_state->onCancel();
    });
    connect(state, &PlacementState::changed, this, &PlacementPrompt::refresh);
    // No signal has come yet, so the first choice between buttons and spinner is made here.
    refresh();
}

QAbstractButton* PlacementPrompt::copyButton() const
{
    return m_copy;
}

QAbstractButton* PlacementPrompt::dismissButton() const
{
    return m_dismiss;
}

QRect PlacementPrompt::textArea() const
{
    // The text starts at 12 + 18 + 10 = 40, past the mark. While inserting the buttons are hidden
    // and it may run to 358, which gives 318 pixels; otherwise it stops 10 short of Copy.
    const int left = inset + 18 + spacing;
    const int right = m_state && m_state->isInserting() ? width() - inset : m_copy->x() - spacing;
    return QRect(left, 0, right - left, height());
}

QString PlacementPrompt::shownText() const
{
    if (!m_state)
        return {};
    const QString text = m_state->isInserting() ? QStringLiteral("Inserting…") : m_state->message();
    const QFont font = Theme::font(12.5, QFont::Medium);
    const QFontMetrics metrics(font);
    const int width = textArea().width();
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    // The desktop's fonts run wider than the strip was drawn for: the sentence takes a second
    // line before anything of it is cut.
    QTextLayout layout(text, font);
    // Just the first line is laid out, to learn where the text breaks; the rest becomes the second
    // line, elided if it is still too long.
    layout.beginLayout();
    QTextLine first = layout.createLine();
    first.setLineWidth(width);
    layout.endLayout();
    const qsizetype firstLength = first.isValid() ? first.textLength() : 0;
    // No usable break: the line took nothing or the whole text, so it stays one line and is
    // elided.
    if (firstLength <= 0 || firstLength >= text.size())
        return metrics.elidedText(text, Qt::ElideRight, width);
    return text.left(firstLength).trimmed() + QLatin1Char('\n') +
           metrics.elidedText(text.mid(firstLength).trimmed(), Qt::ElideRight, width);
}

void PlacementPrompt::refresh()
{
    if (!m_state)
        return;
    const bool inserting = m_state->isInserting();
    m_copy->setVisible(!inserting);
    m_dismiss->setVisible(!inserting);
    m_spinner->setVisible(inserting);
    update();
}

void PlacementPrompt::paintEvent(QPaintEvent*)
{
    if (!m_state)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Half a pixel in on each side, so that the one-pixel outline covers whole pixels and isn't
    // cut at the window's edge.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 15, 15);
    QColor fill = Theme::surface();
    fill.setAlphaF(0.94f);
    p.fillPath(shape, fill);
    p.setPen(QPen(QColor(255, 255, 255, int(0.12 * 255)), 1));
    p.drawPath(shape);
    // While inserting, the spinner stands at this place instead.
    if (!m_state->isInserting())
        Symbols::paint(p, QStringLiteral("text.cursor"), QRectF(inset, height() / 2.0 - 9, 18, 18),
                       m_accent);
    p.setFont(Theme::font(12.5, QFont::Medium));
    p.setPen(Theme::ink());
    // Without the single-line flag, drawText honours the line break that shownText may have put
    // in.
    p.drawText(textArea(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

PlacementOverlayController::PlacementOverlayController(QObject* parent)
    : PlacementOverlayController(ScreenEnvironment::fromQt(), parent)
{}

PlacementOverlayController::PlacementOverlayController(ScreenEnvironment environment,
                                                       QObject* parent)
    : QObject(parent)
    , m_place([environment](PlacementPrompt* panel) {
        // Read at each placing from the captured copy of the environment, so a changed screen
        // layout or pointer position counts at the next show.
        const QList<OverlayScreen> screens = environment.screens();
        const QSizeF size(panel->size());
        const QPointF origin = AXOverlayGeometry::floatingOrigin(
            size, nullptr, screens, environment.mouseLocation(), environment.mainScreen());
        panel->move(ScreenEnvironment::qtPosition(origin, size, screens).toPoint());
    })
    , m_state(new PlacementState(this))
{}

PlacementOverlayController::~PlacementOverlayController()
{
    delete m_panel;
}

void PlacementOverlayController::show(const QString& message)
{
    // Set before the strip is made, so a new one paints this message from the start; one already
    // open hears of it through the changed signal.
    m_state->setMessage(message);
    if (!m_panel) {
        m_panel = new PlacementPrompt(m_state, Theme::accent());
        FloatingPanel::configure(m_panel);
        m_panel->setWindowTitle(QStringLiteral("Ondrel placement"));
        if (compositing && !compositing())
            FloatingPanel::cutToShape(m_panel, FloatingPanel::roundedRegion(m_panel->size(), 15));
    }
    m_place(m_panel);
    FloatingPanel::show(m_panel);
}

void PlacementOverlayController::hide()
{
    m_state->setIsInserting(false);
    if (PlacementPrompt* panel = m_panel) {
        // Cleared at once, though the delete is deferred: a show in between makes a new strip and
        // doesn't take up the one about to go. The delete waits because the call may come from the
        // strip's own button.
        m_panel = nullptr;
        panel->hide();
        panel->deleteLater();
    }
}
