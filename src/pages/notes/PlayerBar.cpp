/*
 * Draws a playback strip for one note and turns clicks and scrubbing into calls on callbacks
 * supplied by the owner. Nothing here plays audio: state comes in as a note or a player snapshot,
 * is stored, and refresh() derives the clocks, scrubber, markers and button looks from the two
 * together. Input goes the other way, through the callbacks, and the display changes only when a
 * new snapshot or note is set. The static helpers hold the time arithmetic, so drawing and seeking
 * use the same total.
 */
#include "pages/notes/PlayerBar.h"

#include "notes/store/NoteFormat.h"
#include "pages/notes/Scrubber.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

QFont clockFont(qreal size, QFont::Weight weight = QFont::Normal)
{
    return Theme::monospacedDigits(size, weight);
}

// A plain button drawn by hand: a symbol, or a circle holding one, or a text on a raised
// rounded square.
class BarButton : public QAbstractButton
{
public:
    // Decides both the fixed size and the painting; icon and disc draw the symbol, speed draws the
    // button's text.
    enum class Look
    {
        icon,
        disc,
        speed
    };

    BarButton(Look look, QWidget* parent = nullptr)
        : QAbstractButton(parent)
        , m_look(look)
    {
        setCursor(Qt::PointingHandCursor);
        // Fixed in both directions makes sizeHint() the exact size, so a change of text needs
        // updateGeometry() to take effect.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // Set at construction because sizeHint() measures the text with the button's own font.
        if (look == Look::speed)
            setFont(clockFont(12, QFont::DemiBold));
    }

    void setSymbol(const QString& symbol)
    {
        m_symbol = symbol;
        update();
    }

    QSize sizeHint() const override
    {
        switch (m_look) {
        case Look::icon:
            return {28, 28};
        case Look::disc:
            return {32, 32};
        case Look::speed:
            break;
        }
        // Rounded up so the text is never cut, then padded by 8 pixels a side with a floor of 40:
        // a text of 20.3 gives 21 + 16 = 37, so 40; one of 30 gives 46.
        const int text = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(this->text())));
        return {std::max(40, text + 16), 24};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(rect());
        switch (m_look) {
        case Look::icon:
            // Centred by hand: in the 28 pixel box the centre is 14, so the 16 pixel symbol starts
            // at 6 and leaves 6 on every side.
            Symbols::paint(p, m_symbol, QRectF(box.center() - QPointF(8, 8), QSizeF(16, 16)),
                           Theme::muted());
            break;
        case Look::disc:
            p.setPen(Qt::NoPen);
            p.setBrush(Theme::ink());
            p.drawEllipse(box);
            Symbols::paint(p, m_symbol, QRectF(box.center() - QPointF(6, 6), QSizeF(12, 12)),
                           Theme::canvas());
            break;
        case Look::speed: {
            QPainterPath path;
            path.addRoundedRect(box, 8, 8);
            p.fillPath(path, Theme::raised());
            p.setPen(Theme::ink());
            p.setFont(font());
            p.drawText(box, Qt::AlignCenter, text());
            break;
        }
        }
    }

private:
    Look m_look;
    QString m_symbol;
};

QLabel* clockLabel(Qt::Alignment alignment)
{
    auto* label = Theme::plainLabel(QString(), clockFont(12), Theme::muted(), false);
    label->setAlignment(alignment | Qt::AlignVCenter);
    // Wide enough for "0:00:00", so the scrubber does not jump when hours appear.
    label->setMinimumWidth(
        std::max(38, int(std::ceil(QFontMetricsF(label->font()).horizontalAdvance("00:00:00")))));
    return label;
}

} // namespace

PlayerBar::PlayerBar(const Note& note, Controls controls, QWidget* parent)
    : QWidget(parent)
    , m_note(note)
    , m_controls(std::move(controls))
{
    setFixedHeight(56);
    auto* row = new QHBoxLayout(this);
    // The top pixel is left free for the line that paintEvent() draws there.
    row->setContentsMargins(20, 1, 20, 0);
    row->setSpacing(12);

    auto* back = new BarButton(BarButton::Look::icon);
    back->setSymbol(QStringLiteral("gobackward.15"));
    back->setAccessibleName(QStringLiteral("Back 15 seconds"));
    m_back = back;
    auto* play = new BarButton(BarButton::Look::disc);
    m_play = play;
    auto* forward = new BarButton(BarButton::Look::icon);
    forward->setSymbol(QStringLiteral("goforward.15"));
    forward->setAccessibleName(QStringLiteral("Forward 15 seconds"));
    m_forward = forward;
    // Right-aligned, with the duration left-aligned, so both texts sit against the scrubber
    // between them.
    m_position = clockLabel(Qt::AlignRight);
    m_scrubber = new Scrubber;
    m_duration = clockLabel(Qt::AlignLeft);
    m_speed = new BarButton(BarButton::Look::speed);
    for (QWidget* item : std::initializer_list<QWidget*>{m_back, m_play, m_forward, m_position,
                                                         m_scrubber, m_duration, m_speed})
        row->addWidget(item, item == m_scrubber ? 1 : 0, Qt::AlignVCenter);

    connect(m_back, &QAbstractButton::clicked, this, &PlayerBar::back);
    connect(m_forward, &QAbstractButton::clicked, this, &PlayerBar::forward);
    // An unset callback leaves the click without effect; the symbol is not switched here but
    // follows the next snapshot.
    connect(m_play, &QAbstractButton::clicked, this, [this] {
        if (m_controls.toggle)
            m_controls.toggle();
    });
    connect(m_speed, &QAbstractButton::clicked, this, [this] {
        if (m_controls.cycleSpeed)
            m_controls.cycleSpeed();
    });
    // The total is worked out at the moment of the seek, since the snapshot may have changed since
    // the bar was built.
    m_scrubber->onSeek = [this](double fraction) {
        if (m_controls.seek)
            m_controls.seek(seekTarget(fraction, total(m_note, m_player)));
    };
    m_scrubber->onIncrement = [this] { PlayerBar::forward(); };
    m_scrubber->onDecrement = [this] { PlayerBar::back(); };
    // Comes last because refresh() writes to the widgets created above.
    refresh();
}

// Starts from the position asked for at the click, not the one in the last snapshot, and counts
// from 0 without that callback. The target is not limited to the note's length here.
void PlayerBar::back()
{
    if (m_controls.seek)
        m_controls.seek((m_controls.positionMs ? m_controls.positionMs() : 0) - skipMs);
}

void PlayerBar::forward()
{
    if (m_controls.seek)
        m_controls.seek((m_controls.positionMs ? m_controls.positionMs() : 0) + skipMs);
}

// The player's duration wins once it is at least 1 ms, otherwise the note's stands in: 0 and 90000
// give 90000. The floor of 1 keeps the divisions by this total defined when both are 0.
qint64 PlayerBar::total(const Note& note, const PlayerSnapshot& player)
{
    const qint64 total = player.durationMs >= 1 ? player.durationMs : note.durationMs;
    return std::max<qint64>(total, 1);
}

// A snapshot that belongs to another note shows this one at its start.
qint64 PlayerBar::position(const Note& note, const PlayerSnapshot& player)
{
    return player.noteID == note.id ? player.positionMs : 0;
}

// Fractions of the total in the order of the highlights: 30000 of 120000 gives 0.25, and 130000 is
// held at 1.0. The total must be above zero, as total() ensures.
std::vector<double> PlayerBar::markers(const Note& note, qint64 total)
{
    std::vector<double> result;
    result.reserve(note.highlights.size());
    for (const NoteHighlight& highlight : note.highlights)
        result.push_back(std::clamp(double(highlight.atMs) / double(total), 0.0, 1.0));
    return result;
}

// Drops the part of a millisecond: 0.5 of 90001 is 45000.5 and gives 45000.
qint64 PlayerBar::seekTarget(double fraction, qint64 total)
{
    return qint64(std::trunc(fraction * double(total)));
}

void PlayerBar::setNote(const Note& note)
{
    m_note = note;
    refresh();
}

void PlayerBar::setPlayer(const PlayerSnapshot& player)
{
    // An equal snapshot ends here, so repeated updates cost no relayout or repaint.
    if (player == m_player)
        return;
    m_player = player;
    refresh();
}

void PlayerBar::refresh()
{
    const qint64 totalMs = total(m_note, m_player);
    const qint64 positionMs = position(m_note, m_player);
    const QString positionText = NoteFormat::clock(positionMs);
    const QString durationText = NoteFormat::clock(totalMs);
    m_position->setText(positionText);
    m_duration->setText(durationText);
    m_scrubber->setFraction(double(positionMs) / double(totalMs));
    m_scrubber->setMarkers(markers(m_note, totalMs));
    m_scrubber->setValueText(positionText + QStringLiteral(" of ") + durationText);
    // The cast relies on the constructor having stored a BarButton in this member.
    auto* play = static_cast<BarButton*>(m_play);
    play->setSymbol(m_player.isPlaying ? QStringLiteral("pause.fill")
                                       : QStringLiteral("play.fill"));
    m_play->setAccessibleName(m_player.isPlaying ? QStringLiteral("Pause")
                                                 : QStringLiteral("Play"));
    // The button's width depends on its label, so the layout is asked again, but only when the
    // label differs.
    if (m_speed->text() != m_player.speedLabel) {
        m_speed->setText(m_player.speedLabel);
        m_speed->setAccessibleName(QStringLiteral("Playback speed ") + m_player.speedLabel);
        m_speed->updateGeometry();
    }
}

void PlayerBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Theme::surface());
    p.fillRect(QRect(0, 0, width(), 1), Theme::line());
}
