/*
 * Builds a fixed-size preview with two columns, each holding a painted sample field, a real
 * FieldMicrophoneButton and a caption. The buttons follow the states the caller passes in, so a
 * state that changes also changes its sample, and a click runs that state's onToggle. The message
 * field is only a picture and takes no input.
 */
#include "panels/FieldMicrophoneGallery.h"

#include "ui/Symbols.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {

QColor secondaryText()
{
    QColor color = Theme::ink();
    color.setAlphaF(0.62f);
    return color;
}

// A 124 x 40 stand-in for a chat application's message field.
class SampleField : public QWidget
{
public:
    explicit SampleField(QWidget* parent = nullptr)
        : QWidget(parent)
    {
        setFixedSize(124, 40);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 12, 12);
        QColor fill(255, 255, 255);
        fill.setAlphaF(0.05f);
        p.fillPath(shape, fill);
        const QFont font = Theme::font(12);
        p.setFont(font);
        const qreal mid = height() / 2.0;
        qreal x = 10;
        Symbols::paint(p, QStringLiteral("paperclip"), QRectF(x, mid - 6, 12, 12), secondaryText());
        x += 12 + 7;
        p.setPen(secondaryText());
        const QString text = QStringLiteral("Write a message");
        // Reserves the right margin of 10 and two icons of 12 with a gap of 7 each: 124 - 29 - 10
        // - 38 leaves 47 for the text, which is elided to fit. The icons then start at 83 and 102,
        // and the last one ends at 114, 10 from the edge.
        const int room = width() - int(x) - 10 - 2 * (12 + 7);
        p.drawText(QRectF(x, 0, room, height()), Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(font).elidedText(text, Qt::ElideRight, room));
        x += room + 7;
        Symbols::paint(p, QStringLiteral("mic"), QRectF(x, mid - 6, 12, 12), secondaryText());
        x += 12 + 7;
        Symbols::paint(p, QStringLiteral("arrow.up.circle.fill"), QRectF(x, mid - 6, 12, 12),
                       secondaryText());
    }
};

// The widgets are made without parents; adding them to a layout that belongs to a widget hands
// them over. The returned column has no owner until the caller puts it into its own layout.
QWidget* sample(FieldMicrophoneState* state, const QString& caption)
{
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(new SampleField);
    auto* button = new FieldMicrophoneButton(state, Theme::accent(), Theme::recording());
    row->addWidget(button);
    layout->addLayout(row);
    auto* label = new QLabel(caption);
    label->setFont(Theme::font(12, QFont::Medium));
    // Changes a copy of the label's palette, so the other colour roles stay as they were.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondaryText());
    label->setPalette(palette);
    layout->addWidget(label, 0, Qt::AlignHCenter);
    return column;
}

} // namespace

FieldMicrophoneGallery::FieldMicrophoneGallery(FieldMicrophoneState* idleState,
                                               FieldMicrophoneState* recordingState,
                                               QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(420, 170);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(32);
    layout->addWidget(sample(idleState, QStringLiteral("Ready")));
    layout->addWidget(sample(recordingState, QStringLiteral("Recording")));
}

void FieldMicrophoneGallery::paintEvent(QPaintEvent*)
{
    // The temporary painter ends with this statement, before the child widgets paint themselves
    // over the background.
    QPainter(this).fillRect(rect(), Theme::windowBackground());
}
