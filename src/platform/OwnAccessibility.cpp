/*
 * Presents this process's own Qt accessibility tree as AccessibleElement objects whose roles are
 * AX names. focusedElement starts at the object that has the focus; parent, window and children go
 * on from there, each wrapping what it reaches through QtElement::make. An element keeps an id and
 * a guarded object pointer, never the interface itself, and looks the interface up again through
 * get() when the widget is asked something. Once the widget is gone, those questions give null,
 * false or an empty result.
 */
#include "platform/OwnAccessibility.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

namespace {

class QtElement final : public AccessibleElement
{
public:
    // `interface` must not be null; make checks that first. uniqueId registers the interface with
    // Qt's cache, which is what lets get() find it again by id.
    explicit QtElement(QAccessibleInterface* interface)
        : m_id(QAccessible::uniqueId(interface))
        , m_object(interface->object())
    {}

    static AccessibleRef make(QAccessibleInterface* interface)
    {
        return interface && interface->isValid() ? std::make_shared<QtElement>(interface) : nullptr;
    }

    qint32 processIdentifier() const override { return qint32(QCoreApplication::applicationPid()); }

    std::optional<QString> role() const override
    {
        QAccessibleInterface* i = get();
        if (!i)
            return std::nullopt;
        const QAccessible::State state = i->state();
        switch (i->role()) {
        case QAccessible::EditableText:
            // Text that takes no input counts as static text, so AXTextArea and AXTextField are
            // left for fields that can be typed into.
            if (state.readOnly || !i->editableTextInterface())
                return QStringLiteral("AXStaticText");
            return state.multiLine ? QStringLiteral("AXTextArea") : QStringLiteral("AXTextField");
        case QAccessible::StaticText:
            return QStringLiteral("AXStaticText");
        case QAccessible::ComboBox:
            return takesTypedText(i) ? QStringLiteral("AXComboBox")
                                     : QStringLiteral("AXPopUpButton");
        case QAccessible::Window:
        case QAccessible::Dialog:
            return QStringLiteral("AXWindow");
        case QAccessible::Button:
            return QStringLiteral("AXButton");
        default:
            // A top-level object with some other role, such as a plain widget shown as its own
            // window, is still a window: its parent is the application.
            if (i->parent() && i->parent()->role() == QAccessible::Application)
                return QStringLiteral("AXWindow");
            return QStringLiteral("AXGroup");
        }
    }

    std::optional<QString> subrole() const override
    {
        QAccessibleInterface* i = get();
        if (i && i->state().passwordEdit)
            return QStringLiteral("AXSecureTextField");
        return std::nullopt;
    }

    bool isTerminal() const override { return false; }

    bool isSelectedTextSettable() const override
    {
        QAccessibleInterface* i = get();
        // Both interfaces are needed, as setSelectedText replaces through the one and moves the
        // cursor through the other.
        return i && i->editableTextInterface() && i->textInterface() && !i->state().readOnly;
    }

    bool isHidden() const override
    {
        QAccessibleInterface* i = get();
        return i && i->state().invisible;
    }

    std::optional<QString> value() const override
    {
        QAccessibleInterface* i = get();
        if (!i || !i->textInterface())
            return std::nullopt;
        QAccessibleTextInterface* text = i->textInterface();
        // An empty field gives an empty string; nullopt means the element holds no text at all or
        // is gone.
        return text->text(0, text->characterCount());
    }

    std::optional<QString> title() const override
    {
        QAccessibleInterface* i = get();
        return i ? std::optional(i->text(QAccessible::Name)) : std::nullopt;
    }

    std::optional<TextRange> selectedTextRange() const override
    {
        QAccessibleInterface* i = get();
        if (!i || !i->textInterface())
            return std::nullopt;
        QAccessibleTextInterface* text = i->textInterface();
        // Only the first selection counts. Its ends are put in order: a selection from 7 back to 3
        // gives location 3 and length 4.
        if (text->selectionCount() > 0) {
            int start = 0, end = 0;
            text->selection(0, &start, &end);
            return TextRange{qMin(start, end), qAbs(end - start)};
        }
        // With nothing selected the range is empty and stands at the cursor, which makes
        // setSelectedText insert there.
        return TextRange{text->cursorPosition(), 0};
    }

    std::optional<QRectF> frame() const override
    {
        QAccessibleInterface* i = get();
        return i ? std::optional<QRectF>(i->rect()) : std::nullopt;
    }

    std::optional<QString> documentAddress() const override { return std::nullopt; }

    AccessibleRef parent() const override
    {
        QAccessibleInterface* i = get();
        QAccessibleInterface* p = i ? i->parent() : nullptr;
        // The application object is never handed out, so a walk upwards ends at the top-level
        // window.
        if (!p || p->role() == QAccessible::Application)
            return nullptr;
        return make(p);
    }

    // The top-level object below the application.
    AccessibleRef window() const override
    {
        QAccessibleInterface* i = get();
        // The bound ends the walk even when the chain of parents loops.
        for (int depth = 0; i && depth < 64; ++depth) {
            QAccessibleInterface* parent = i->parent();
            if (!parent || i->role() == QAccessible::Application)
                return nullptr;
            if (parent->role() == QAccessible::Application)
                return make(i);
            i = parent;
        }
        return nullptr;
    }

    QList<AccessibleRef> children() const override
    {
        QList<AccessibleRef> result;
        QAccessibleInterface* i = get();
        // Children that make refuses are left out, so a position in the result need not be the
        // child's index in Qt.
        for (int n = 0; i && n < i->childCount(); ++n)
            if (AccessibleRef child = make(i->child(n)))
                result.append(child);
        return result;
    }

    int setFocused() override
    {
        // A destroyed object and one that is no widget both end in -1. 0 means the focus was asked
        // for, not that it has arrived.
        auto* widget = qobject_cast<QWidget*>(m_object.data());
        if (!widget)
            return -1;
        // The window comes first: in an inactive window setFocus takes effect only once the window
        // becomes active.
        widget->activateWindow();
        widget->setFocus(Qt::OtherFocusReason);
        return 0;
    }

    bool setSelectedText(const QString& replacement) override
    {
        QAccessibleInterface* i = get();
        if (!i || !isSelectedTextSettable())
            return false;
        const auto range = selectedTextRange();
        if (!range)
            return false;
        // Replacing location 3, length 4 with "ab" changes positions 3 to 7 and leaves the cursor
        // at 5, behind the new text.
        const int start = int(range->location);
        i->editableTextInterface()->replaceText(start, start + int(range->length), replacement);
        i->textInterface()->setCursorPosition(start + int(replacement.size()));
        return true;
    }

    bool isEqual(const AccessibleElement& other) const override
    {
        const auto* that = dynamic_cast<const QtElement*>(&other);
        // An element whose widget is gone equals nothing, not even itself.
        return that && that->m_id == m_id && get() != nullptr;
    }

private:
    // An editable combo box keeps its text in a line edit child.
    static bool takesTypedText(QAccessibleInterface* combo)
    {
        if (combo->editableTextInterface())
            return true;
        // Only the first eight children are looked at, which bounds the cost of a combo box with
        // many.
        for (int n = 0; n < combo->childCount() && n < 8; ++n) {
            QAccessibleInterface* child = combo->child(n);
            if (child && child->role() == QAccessible::EditableText &&
                child->editableTextInterface() && !child->state().readOnly)
                return true;
        }
        return false;
    }

    // The interface lives as long as its object; both may go at any time.
    QAccessibleInterface* get() const
    {
        // Null once the object is destroyed, and from the start for an interface that has no
        // object of its own.
        if (m_object.isNull())
            return nullptr;
        QAccessibleInterface* i = QAccessible::accessibleInterface(m_id);
        return i && i->isValid() ? i : nullptr;
    }

    QAccessible::Id m_id;
    QPointer<QObject> m_object;
};

} // namespace

namespace OwnAccessibility {

AccessibleRef focusedElement()
{
    // The cast gives null both without an application object and with one that has no GUI.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    QObject* focus = app ? app->focusObject() : nullptr;
    if (!focus)
        return nullptr;
    QAccessibleInterface* interface = QAccessible::queryAccessibleInterface(focus);
    // The focus may sit on a part inside the object, such as an item of a list; that part is then
    // the element. make turns a null interface into a null element.
    if (interface && interface->focusChild())
        interface = interface->focusChild();
    return QtElement::make(interface);
}

} // namespace OwnAccessibility
