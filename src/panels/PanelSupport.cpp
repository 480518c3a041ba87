/*
 * Converts between Qt's screen coordinates, y downward, and the overlay's, y upward, and supplies
 * the window setup and small buttons that the panels share. A panel goes through configure once,
 * then through cutToShape where nothing blends its corners, and then through show. Positions
 * worked out in overlay coordinates pass through qtPosition before a window is moved.
 */
#include "panels/PanelSupport.h"

#include "desktop/AXOverlayGeometry.h"
#include "platform/X11PanelHints.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

ScreenEnvironment ScreenEnvironment::fromQt()
{
    ScreenEnvironment environment;
    environment.screens = [] {
        QList<QScreen*> screens = QGuiApplication::screens();
        QScreen* primary = QGuiApplication::primaryScreen();
        // overlayScreens measures from the first entry and mainScreen answers 0, so the primary
        // screen has to lead the list.
        if (primary && screens.removeOne(primary))
            screens.prepend(primary);
        QList<std::pair<QRect, QRect>> geometries;
        for (QScreen* screen : screens)
            geometries.append({screen->geometry(), screen->availableGeometry()});
        return overlayScreens(geometries);
    };
    // Holds its own copy of the screens function, because the local environment is gone by the
    // time this runs.
    environment.mouseLocation = [screens = environment.screens]() -> std::optional<QPointF> {
        const QPointF pos = QCursor::pos();
        return QPointF(pos.x(), AXOverlayGeometry::flipHeight(screens()) - pos.y());
    };
    environment.mainScreen = []() -> std::optional<qsizetype> {
        return QGuiApplication::primaryScreen() ? std::optional<qsizetype>(0) : std::nullopt;
    };
    return environment;
}

QList<OverlayScreen>
ScreenEnvironment::overlayScreens(const QList<std::pair<QRect, QRect>>& screens)
{
    QList<OverlayScreen> result;
    if (screens.isEmpty())
        return result;
    // The primary screen's bottom edge is y = 0 of the overlay coordinates.
    const QRectF primary(screens.constFirst().first);
    // On a QRectF bottom() is top plus height, without QRect's minus one. With a primary screen
    // 1080 high at y = 0, h is 1080, and an available area at y = 30, 1050 high, flips to y = 0.
    const qreal h = primary.bottom();
    auto flip = [h](const QRectF& r) {
        return QRectF(r.x(), h - r.y() - r.height(), r.width(), r.height());
    };
    for (const auto& [frame, available] : screens)
        result.append({flip(QRectF(frame)), flip(QRectF(available))});
    // The primary frame always flips to y = 0, so its top in Qt's coordinates can't be read back
    // from it and is carried along.
    result.first().desktopTop = primary.top();
    return result;
}

QPointF ScreenEnvironment::qtPosition(const QPointF& overlayOrigin, const QSizeF& size,
                                      const QList<OverlayScreen>& screens)
{
    const qreal h = AXOverlayGeometry::flipHeight(screens);
    // The height is subtracted because the origin is the lower left corner there and the upper
    // left here: with h = 1080, a panel 60 high at y = 1000 lands at 20.
    return {overlayOrigin.x(), h - overlayOrigin.y() - size.height()};
}

QPointF ScreenEnvironment::overlayOrigin(const QPointF& qtPosition, const QSizeF& size,
                                         const QList<OverlayScreen>& screens)
{
    // The flip is its own inverse.
    return ScreenEnvironment::qtPosition(qtPosition, size, screens);
}

void FloatingPanel::configure(QWidget* panel)
{
    panel->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setFocusPolicy(Qt::NoFocus);
}

void FloatingPanel::show(QWidget* panel)
{
    // winId() creates the native window if there is none yet, so the hints are set before the
    // window is first mapped.
    if (!panel->isVisible() && QGuiApplication::platformName() == QLatin1String("xcb"))
        X11::markFloatingPanel(quint32(panel->winId()));
    panel->show();
    panel->raise();
}

bool FloatingPanel::compositing()
{
    return QGuiApplication::platformName() != QLatin1String("xcb") || X11::hasCompositingManager();
}

void FloatingPanel::cutToShape(QWidget* panel, const QRegion& shape)
{
    // Has to come after configure, which turns the translucency on.
    panel->setAttribute(Qt::WA_TranslucentBackground, false);
    panel->setMask(shape);
}

QRegion FloatingPanel::roundedRegion(const QSize& size, qreal radius)
{
    QPainterPath outline;
    outline.addRoundedRect(QRectF(QPointF(), QSizeF(size)), radius, radius);
    return QRegion(outline.toFillPolygon().toPolygon());
}

CloseCircleButton::CloseCircleButton(QWidget* parent)
    : QAbstractButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(26, 26);
}

bool CloseCircleButton::hitButton(const QPoint& position) const
{
    // The square's corners don't count: the centre is (13, 13), so a click at (2, 2) is about 15.6
    // away and misses.
    return QLineF(QPointF(position), QRectF(rect()).center()).length() <= 13;
}

void CloseCircleButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, int(0.09 * 255)));
    p.drawEllipse(QRectF(rect()));
    // An 11-pixel bold mark.
    Symbols::paint(p, QStringLiteral("xmark"), QRectF(7.5, 7.5, 11, 11),
                   palette().color(QPalette::WindowText));
}

PlainTextButton::PlainTextButton(const QFont& font, const QColor& color, QWidget* parent)
    : QAbstractButton(parent)
    , m_color(color)
{
    setFont(font);
    setFocusPolicy(Qt::NoFocus);
}

QSize PlainTextButton::sizeHint() const
{
    // Slightly wider than the text, so that at this size paintEvent elides nothing.
    return {fontMetrics().horizontalAdvance(text()) + 2, fontMetrics().height()};
}

void PlainTextButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QColor color = m_color;
    if (isDown())
        color.setAlphaF(color.alphaF() * 0.7f);
    p.setPen(color);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               fontMetrics().elidedText(text(), Qt::ElideRight, width()));
}
