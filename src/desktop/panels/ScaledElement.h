#pragma once

#include "platform/AccessibleElement.h"

// Other applications report their elements in device pixels of the X screen; the program's
// windows are placed in Qt's device-independent pixels. At a device pixel ratio other than 1
// this view of an element converts between the two: frames shrink by the ratio, hit points
// grow by it, and the elements it leads to are converted alike.
class ScaledElement final : public AccessibleElement
{
public:
    // The element itself when the ratio is 1 (or the element is null).
    static AccessibleRef wrap(const AccessibleRef& element, qreal devicePixelRatio);
    // The device pixel ratio of Qt's screens on this desktop.
    static qreal screenRatio();

    ScaledElement(AccessibleRef inner, qreal ratio)
        : m_inner(std::move(inner))
        , m_ratio(ratio)
    {}

    qint32 processIdentifier() const override { return m_inner->processIdentifier(); }
    std::optional<QString> role() const override { return m_inner->role(); }
    std::optional<QString> subrole() const override { return m_inner->subrole(); }
    bool isTerminal() const override { return m_inner->isTerminal(); }
    bool isSelectedTextSettable() const override { return m_inner->isSelectedTextSettable(); }
    bool isHidden() const override { return m_inner->isHidden(); }
    std::optional<QString> value() const override { return m_inner->value(); }
    std::optional<QString> title() const override { return m_inner->title(); }
    std::optional<TextRange> selectedTextRange() const override
    {
        return m_inner->selectedTextRange();
    }
    std::optional<QRectF> frame() const override;
    std::optional<QString> documentAddress() const override { return m_inner->documentAddress(); }
    AccessibleRef parent() const override { return wrap(m_inner->parent(), m_ratio); }
    AccessibleRef window() const override { return wrap(m_inner->window(), m_ratio); }
    QList<AccessibleRef> children() const override;
    std::optional<QStringList> actionNames() const override { return m_inner->actionNames(); }
    std::optional<AccessibleRef> elementAtPoint(const QPointF& screenPoint) const override;
    int setFocused() override { return m_inner->setFocused(); }
    bool setSelectedText(const QString& text) override { return m_inner->setSelectedText(text); }
    bool isEqual(const AccessibleElement& other) const override;

    const AccessibleRef& inner() const { return m_inner; }

private:
    AccessibleRef m_inner;
    qreal m_ratio;
};
