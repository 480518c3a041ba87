/*
 * Draws a framed pop-up and finds its place beside an anchor widget. The owner fills column() and
 * then calls showBelow(), which sizes the frame to its content before it works out the position.
 * Closing deletes the object, and closed() goes out with each hide event.
 */
#include "pages/notes/NotePopover.h"

#include "ui/Theme.h"

#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

NotePopover::NotePopover(int width, QWidget* parent)
    : QFrame(parent, Qt::Popup)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::canvas());
    palette.setColor(QPalette::WindowText, Theme::ink());
    setPalette(palette);
    setFrameShape(QFrame::NoFrame);
    setFixedWidth(width);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(20, 20, 20, 20);
    m_column->setSpacing(12);
}

void NotePopover::showBelow(QWidget* anchor)
{
    adjustSize();
    // Inside the anchor's window where it fits there, else on the anchor's screen.
    QRect screenArea;
    if (const QScreen* screen = anchor->screen())
        screenArea = screen->availableGeometry();
    QRect window = anchor->window()->geometry();
    if (screenArea.isValid())
        window = window.intersected(screenArea);
    const QRect horizontal = width() <= window.width() ? window : screenArea;
    const int below = anchor->mapToGlobal(QPoint(0, anchor->height() + 4)).y();
    const int above = anchor->mapToGlobal(QPoint(0, 0)).y() - height() - 4;
    QPoint at(anchor->mapToGlobal(QPoint(0, 0)).x(), below);
    // In a window from 100 to 900 a 340-wide frame starts at 560 at most. The inner max() keeps
    // the upper limit from falling below the lower one, which clamp() does not allow.
    if (horizontal.isValid())
        at.setX(std::clamp(at.x(), horizontal.left(),
                           std::max(horizontal.left(), horizontal.right() + 1 - width())));
    const bool roomBelow = below + height() <= window.bottom() + 1;
    const bool belowOffScreen = screenArea.isValid() && below + height() > screenArea.bottom() + 1;
    // An anchor at 250, 30 high, puts a 200-high frame at 284; in a window from 0 to 400 it would
    // end at 484, so it goes to 250 - 200 - 4 = 46.
    if (!roomBelow && (above >= window.top() || belowOffScreen))
        at.setY(above);
    // The content where computed, whatever frame the platform adds around a pop-up.
    setGeometry(QRect(at, size()));
    show();
}

void NotePopover::hideEvent(QHideEvent* event)
{
    QFrame::hideEvent(event);
    emit closed();
}

void NotePopover::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    QPainter p(this);
    p.setPen(QPen(Theme::line(), 1));
    // Half a pixel in, the 1-wide pen covers the outermost pixels exactly.
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}
