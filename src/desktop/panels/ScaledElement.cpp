/*
 * Divides frames read through the view by the ratio and multiplies points passed in by it.
 * Children and hit results go through wrap() again, so a walk down the tree stays in one
 * coordinate system.
 */
#include "desktop/panels/ScaledElement.h"

#include <QGuiApplication>
#include <QScreen>

AccessibleRef ScaledElement::wrap(const AccessibleRef& element, qreal devicePixelRatio)
{
    if (!element || devicePixelRatio == 1.0)
        return element;
    // An existing view is unwrapped first, or the ratio would apply twice: at 2, a width of 200
    // would read 50 instead of 100.
    if (auto* scaled = dynamic_cast<ScaledElement*>(element.get()))
        return wrap(scaled->inner(), devicePixelRatio);
    return std::make_shared<ScaledElement>(element, devicePixelRatio);
}

qreal ScaledElement::screenRatio()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen, 1.0 makes wrap() return elements as they are.
    return screen ? screen->devicePixelRatio() : 1.0;
}

std::optional<QRectF> ScaledElement::frame() const
{
    const std::optional<QRectF> native = m_inner->frame();
    if (!native)
        return std::nullopt;
    return QRectF(native->topLeft() / m_ratio, native->size() / m_ratio);
}

QList<AccessibleRef> ScaledElement::children() const
{
    QList<AccessibleRef> result;
    for (const AccessibleRef& child : m_inner->children())
        result.append(wrap(child, m_ratio));
    return result;
}

std::optional<AccessibleRef> ScaledElement::elementAtPoint(const QPointF& screenPoint) const
{
    const std::optional<AccessibleRef> hit = m_inner->elementAtPoint(screenPoint * m_ratio);
    if (!hit)
        return std::nullopt;
    return wrap(*hit, m_ratio);
}

bool ScaledElement::isEqual(const AccessibleElement& other) const
{
    // Compares the inner elements, so separately made views of one element are equal.
    if (const auto* scaled = dynamic_cast<const ScaledElement*>(&other))
        return sameElement(m_inner, scaled->inner());
    return m_inner.get() == &other || m_inner->isEqual(other);
}
