#pragma once

#include "desktop/OverlayScreen.h"
#include "ui/Spinner.h"

#include <QAbstractButton>
#include <QRect>
#include <QRegion>
#include <QSizeF>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

// The screens as the overlay geometry sees them (y upward from the primary screen's bottom),
// the pointer, and the main screen. The default reads Qt's screens; tests give their own.
struct ScreenEnvironment
{
    std::function<QList<OverlayScreen>()> screens;
    std::function<std::optional<QPointF>()> mouseLocation; // overlay coordinates
    std::function<std::optional<qsizetype>()> mainScreen;

    static ScreenEnvironment fromQt();
    // Qt's screen frames and available frames (y downward), the primary one first, in overlay
    // coordinates.
    static QList<OverlayScreen> overlayScreens(const QList<std::pair<QRect, QRect>>& screens);
    // One flip for both directions: y' = H - y - height.
    static QPointF qtPosition(const QPointF& overlayOrigin, const QSizeF& size,
                              const QList<OverlayScreen>& screens);
    static QPointF overlayOrigin(const QPointF& qtPosition, const QSizeF& size,
                                 const QList<OverlayScreen>& screens);
};

namespace FloatingPanel {

// A frameless top-level window that floats above others, never takes the focus and is not
// activated by a click; on every desktop and out of the task bar.
void configure(QWidget* panel);
// Shows it without activating the application.
void show(QWidget* panel);
// Whether a compositing manager blends translucent windows (asked of the X server; other
// platforms blend by themselves). Without one, what a panel leaves transparent shows black.
bool compositing();
// For a panel drawn with round corners where nothing blends them: the window itself takes the
// shape, so the corners show what lies behind.
void cutToShape(QWidget* panel, const QRegion& shape);
// The pixels of a rectangle of this size whose corners are rounded with this radius.
QRegion roundedRegion(const QSize& size, qreal radius);

} // namespace FloatingPanel

// The round close mark shared by the recording panel and the placement prompt: an "xmark" in
// a 26 x 26 circle of white at 0.09.
class CloseCircleButton : public QAbstractButton
{
    Q_OBJECT

public:
    explicit CloseCircleButton(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {26, 26}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;
};

// A borderless text button in a font and colour.
class PlainTextButton : public QAbstractButton
{
    Q_OBJECT

public:
    PlainTextButton(const QFont& font, const QColor& color, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
};
