#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <optional>

// One accessible object of an application, as the desktop's accessibility interface shows it.
// Roles and states are mapped once to the role names the rest of the program tests:
// "AXTextField" and "AXTextArea" only for editable text (password text is "AXTextField" with the
// subrole "AXSecureTextField"; a terminal is "AXTextArea"), "AXStaticText" for read-only text,
// "AXComboBox" only for a combo box that takes typed text ("AXPopUpButton" for a drop-down to
// choose from), "AXWebArea", "AXWindow", "AXButton", "AXGroup" and so on.
// Offsets and lengths are UTF-16 units whatever the application's toolkit counts in.
// Every read is a request to the other application: a failed one gives an empty answer.
class AccessibleElement;
using AccessibleRef = std::shared_ptr<AccessibleElement>;

struct TextRange
{
    qsizetype location = 0;
    qsizetype length = 0;
};

class AccessibleElement
{
public:
    virtual ~AccessibleElement() = default;

    virtual qint32 processIdentifier() const = 0;
    virtual std::optional<QString> role() const = 0;
    virtual std::optional<QString> subrole() const = 0;
    virtual bool isTerminal() const = 0;
    // Editable text that accepts a replacement of its selection.
    virtual bool isSelectedTextSettable() const = 0;
    virtual bool isHidden() const = 0;
    // The whole text of a text element.
    virtual std::optional<QString> value() const = 0;
    virtual std::optional<QString> title() const = 0;
    // The selection, or the caret as an empty range.
    virtual std::optional<TextRange> selectedTextRange() const = 0;
    // In screen coordinates.
    virtual std::optional<QRectF> frame() const = 0;
    // The document address of a web area.
    virtual std::optional<QString> documentAddress() const = 0;
    virtual AccessibleRef parent() const = 0;
    virtual AccessibleRef window() const = 0;
    virtual QList<AccessibleRef> children() const = 0;

    // The actions it offers; "click", "press", "activate" and the like read as "AXPress",
    // "AXConfirm", "AXShowMenu" and "AXPick", other names as given. None when unreadable.
    virtual std::optional<QStringList> actionNames() const { return std::nullopt; }
    // The deepest element of this element's application under a screen point: null when the
    // point lies outside this element (usually its window); none when the request failed.
    virtual std::optional<AccessibleRef> elementAtPoint(const QPointF& screenPoint) const
    {
        Q_UNUSED(screenPoint);
        return std::nullopt;
    }

    // Gives the element keyboard focus within its window: 0 on success, else an error status.
    virtual int setFocused() = 0;
    // Replaces the selection (or inserts at the caret) and puts the caret after the new text.
    virtual bool setSelectedText(const QString& text) = 0;
    // Puts the caret at a UTF-16 offset of the text, nothing selected. Some applications apply
    // it later: read the range back to know.
    virtual bool setCaretOffset(qsizetype offset)
    {
        Q_UNUSED(offset);
        return false;
    }

    // The same object of the same application.
    virtual bool isEqual(const AccessibleElement& other) const = 0;
};

inline bool sameElement(const AccessibleRef& a, const AccessibleRef& b)
{
    if (!a || !b)
        return !a && !b;
    return a == b || a->isEqual(*b);
}
