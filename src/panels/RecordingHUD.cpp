/*
 * Lays out and paints the recording strip, and turns clicks and drags on it into callbacks held by
 * a shared HUDState. The state's changed signal runs refresh, which sizes the strip, places the
 * child widgets and schedules a repaint; paintEvent then draws what the children do not. Both walk
 * the same left-to-right x positions and the same vertical centring on their own, so a changed
 * width or gap in one needs the same change in the other. The state is held through a QPointer,
 * and the handlers return early or do nothing once it is gone.
 */
#include "panels/RecordingHUD.h"

#include "panels/PanelSupport.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

constexpr int inset = 12;
constexpr int spacing = 10;
// Pixels of straight-line distance from the press: a move of (1, 1), about 1.41, is not yet a
// drag, while (2, 0) is.
constexpr qreal dragThreshold = 2;

QColor secondaryText()
{
    QColor color = Theme::ink();
    color.setAlphaF(0.62f);
    return color;
}

// Digits of equal width keep the text right of the clock from shifting as the time counts up, and
// let "00:00" stand for the width of any time with four digits.
QFont monospacedDigits(qreal size)
{
    QFont font = Theme::font(size, QFont::Medium);
    font.setFamilies({QStringLiteral("monospace")});
    font.setStyleHint(QFont::Monospace);
    return font;
}

// The material behind the panel: a dark translucent fill with a faint white rim.
void paintBackground(QPainter& p, const QRectF& bounds)
{
    QPainterPath shape;
    // The half-pixel inset puts the centre of the 1 wide rim on pixel centres, so the outer half
    // of the line is not cut off at the widget's edge.
    shape.addRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), 15, 15);
    QColor fill = Theme::surface();
    fill.setAlphaF(0.94f);
    p.fillPath(shape, fill);
    p.setPen(QPen(QColor(255, 255, 255, int(0.12 * 255)), 1));
    p.drawPath(shape);
}

} // namespace

// At level 0 all bars are 5 high. At level 1 the middle one is 5 + 18 = 23 and the outer two are 5
// + 18 x 0.4 = 12.2, which fits the 26 high frame they are painted in. The level is used as given,
// without clamping.
QList<qreal> LevelBars::heights(double level)
{
    QList<qreal> result;
    for (int i = 0; i < 7; ++i) {
        const double w = 1.0 - std::abs(i - 3) / 5.0;
        result.append(5 + level * 18 * w);
    }
    return result;
}

// Fades outwards with the same weight as the heights: 1.0 for the middle bar, 0.7 + 0.3 x 0.4 =
// 0.82 for the outer two.
qreal LevelBars::opacity(int index)
{
    return 0.7 + 0.3 * (1.0 - std::abs(index - 3) / 5.0);
}

RecordingHUD::RecordingHUD(HUDState* state, const QColor& accent, QWidget* parent)
    : QWidget(parent)
    , m_state(state)
    , m_accent(accent)
    , m_finish(new PlainTextButton(Theme::font(12, QFont::Medium), Theme::ink(), this))
    , m_close(new CloseCircleButton(this))
    , m_spinner(new Spinner(accent, 16, this))
{
    setFixedSize(panelSize);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Theme::ink());
    setPalette(p);
    // The callback is looked up at the click, so it may be set or replaced after the panel is
    // made.
    connect(m_finish, &QAbstractButton::clicked, this, [this] {
        if (m_state && m_state->onFinish)
            m_state->onFinish();
    });
    connect(m_close, &QAbstractButton::clicked, this, [this] {
        if (m_state && m_state->onCancel)
            m_state->onCancel();
    });
    connect(state, &HUDState::changed, this, &RecordingHUD::refresh);
    refresh();
}

QAbstractButton* RecordingHUD::finishButton() const
{
    return m_finish;
}

QAbstractButton* RecordingHUD::closeButton() const
{
    return m_close;
}

// Needs a live state; paintEvent checks for one before it calls this.
QString RecordingHUD::secondLine() const
{
    return m_state->styleTitle() + QStringLiteral(" · ") + m_state->destination();
}

void RecordingHUD::refresh()
{
    if (!m_state)
        return;
    const bool transcribing = m_state->isTranscribing();
    m_finish->setVisible(!transcribing);
    m_spinner->setVisible(transcribing);
    // Set even while the button is hidden, because the width below is measured from this text; the
    // panel so keeps its width when recording turns into transcribing.
    m_finish->setText(QStringLiteral("Press ") + m_state->shortcut() +
                      QStringLiteral(" to finish"));
    // 360 wide unless this system's font needs more for the whole finish text beside a clock of
    // up to "59:59"; the panel then grows, so the instruction is never cut.
    const int recordingRow =
        inset + 18 + spacing + 8 + spacing + 28 + spacing +
        QFontMetrics(monospacedDigits(12)).horizontalAdvance(QStringLiteral("00:00")) + spacing +
        m_finish->sizeHint().width() + spacing + 26 + inset;
    // The fixed parts add up to 154, so 360 is enough until the clock and the finish text together
    // pass 206. This must come before the close button is placed, which reads the new width.
    setFixedSize(std::max(panelSize.width(), recordingRow), panelSize.height());
    m_close->setAccessibleName(transcribing
                                   ? QStringLiteral("Close; dictation will keep saving to History")
                                   : QStringLiteral("Stop and save dictation to History"));
    m_close->setToolTip(transcribing ? QStringLiteral("Close. Saving continues in History")
                                     : QStringLiteral("Stop and save to History"));
    m_close->move(width() - inset - 26, (height() - 26) / 2);

    // Left to right after the handle: dot, bars and time while recording, spinner otherwise.
    int x = inset + 18 + spacing;
    if (transcribing) {
        m_spinner->move(x, (height() - 16) / 2);
        x += 16 + spacing;
    } else {
        const QFontMetrics time(monospacedDigits(12));
        // Measured from the real time, not "00:00": a longer clock moves the finish button right
        // and leaves it a narrower column.
        x += 8 + spacing + 28 + spacing + time.horizontalAdvance(m_state->elapsed()) + spacing;
    }
    const int lineTwo = QFontMetrics(Theme::font(10.5)).height();
    const int lineOne = QFontMetrics(Theme::font(transcribing ? 13 : 12, QFont::Medium)).height();
    const int top = (height() - (lineOne + 2 + lineTwo)) / 2;
    const int columnWidth = m_close->x() - spacing - x;
    // Capped at the column so that the button cannot reach under the close button.
    m_finish->setGeometry(x, top, std::min(m_finish->sizeHint().width(), columnWidth), lineOne);
    update();
}

void RecordingHUD::paintEvent(QPaintEvent*)
{
    if (!m_state)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintBackground(p, QRectF(rect()));
    const qreal midY = height() / 2.0;
    // A 13 wide symbol in the 18 wide handle slot leaves 2.5 on each side.
    Symbols::paint(p, QStringLiteral("line.3.horizontal"), QRectF(inset + 2.5, midY - 6.5, 13, 13),
                   secondaryText());
    qreal x = inset + 18 + spacing;
    const bool transcribing = m_state->isTranscribing();
    if (transcribing) {
        x += 16 + spacing;
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::recording());
        p.drawEllipse(QRectF(x, midY - 4, 8, 8));
        x += 8 + spacing;
        // The seven bars, centred in a 28 x 26 frame.
        const QList<qreal> heights = LevelBars::heights(m_state->level());
        // Seven bars and six gaps of 2 make 26, which leaves 1 on each side of the 28 wide frame.
        // Bars start 4 apart, one bar plus one gap.
        const qreal barsLeft = x + (28 - (7 * 2 + 6 * 2)) / 2.0;
        for (int i = 0; i < 7; ++i) {
            QColor color = m_accent;
            color.setAlphaF(float(LevelBars::opacity(i)));
            p.setBrush(color);
            p.drawRoundedRect(QRectF(barsLeft + i * 4, midY - heights[i] / 2, 2, heights[i]), 1, 1);
        }
        x += 28 + spacing;
        const QFont timeFont = monospacedDigits(12);
        p.setFont(timeFont);
        p.setPen(secondaryText());
        const QFontMetricsF time(timeFont);
        // This overload takes the baseline, not the top. With an ascent of 11 and a descent of 3
        // the baseline lies 4 below the middle, so the text spans 7 above to 7 below it.
        p.drawText(QPointF(x, midY + (time.ascent() - time.descent()) / 2), m_state->elapsed());
        x += time.horizontalAdvance(m_state->elapsed()) + spacing;
    }
    const QFont firstFont = Theme::font(transcribing ? 13 : 12, QFont::Medium);
    const QFont secondFont = Theme::font(10.5);
    const int lineOne = QFontMetrics(firstFont).height();
    const int lineTwo = QFontMetrics(secondFont).height();
    const int top = (height() - (lineOne + 2 + lineTwo)) / 2;
    const qreal columnWidth = m_close->x() - spacing - x;
    // While recording, the first line is the finish button, a child that paints itself at the
    // place refresh gave it.
    if (transcribing) {
        p.setFont(firstFont);
        p.setPen(Theme::ink());
        p.drawText(QRectF(x, top, columnWidth, lineOne), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Transcribing…"));
    }
    p.setFont(secondFont);
    p.setPen(secondaryText());
    p.drawText(QRectF(x, top + lineOne + 2, columnWidth, lineTwo), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(secondFont).elidedText(secondLine(), Qt::ElideRight, int(columnWidth)));
}

void RecordingHUD::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_dragStart = event->position();
        m_dragging = false;
    }
}

void RecordingHUD::mouseMoveEvent(QMouseEvent* event)
{
    // A start point exists only after a left press, so moves with another button or none are
    // ignored.
    if (!m_dragStart || !m_state)
        return;
    const QPointF current = event->position();
    if (!m_dragging && QLineF(*m_dragStart, current).length() < dragThreshold)
        return;
    // Stays set until the release or the next left press, so a drag that comes back within the
    // threshold of its start is still reported. Both points are in the panel's own coordinates.
    m_dragging = true;
    if (m_state->onDragChanged)
        m_state->onDragChanged(*m_dragStart, current);
}

void RecordingHUD::mouseReleaseEvent(QMouseEvent*)
{
    m_dragStart.reset();
    m_dragging = false;
}
