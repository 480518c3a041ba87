/*
 * Gives screen readers and other assistive tools interfaces for three hand-made widget classes,
 * picked by class name. The factory fixes a role when it creates an interface, and that role
 * decides whether the shared class reports a checked or a selected state. Both are read from the
 * widget at each query, so no copy can go stale. Nothing here takes effect until the factory is
 * installed.
 */
#include "pages/notes/NotesAccessibility.h"

#include "ui/AccessibleControls.h"

#include <QAbstractButton>
#include <QAccessibleWidget>

namespace {

// A hand-painted button: pressable, announced with its accessible name, and selected or
// checked as its properties say.
class ControlAccessible : public QAccessibleWidget
{
public:
    ControlAccessible(QWidget* widget, QAccessible::Role role)
        : QAccessibleWidget(widget, role)
    {}

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // Null when the widget is not a button; a radio choice then reads as unchecked.
        const auto* button = qobject_cast<const QAbstractButton*>(widget());
        if (role() == QAccessible::RadioButton) {
            s.checkable = true;
            s.checked = button && button->isChecked();
        } else {
            s.selectable = true;
            s.selected = widget()->property("selected").toBool();
        }
        return s;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value && role() == QAccessible::RadioButton) {
            const auto* button = qobject_cast<const QAbstractButton*>(widget());
            return button && button->isChecked() ? QStringLiteral("Selected")
                                                 : QStringLiteral("Not selected");
        }
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override
    {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& name) override
    {
        // Pressing goes through click(), so the button's own signals fire as for a mouse click,
        // and a disabled button ignores it.
        if (name == pressAction()) {
            if (auto* button = qobject_cast<QAbstractButton*>(widget()))
                button->click();
            return;
        }
        QAccessibleWidget::doAction(name);
    }
};

// Qt asks with the object's own class name first, then its base classes, so null means "not mine"
// and the search goes on.
QAccessibleInterface* factory(const QString& className, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget)
        return nullptr;
    if (className == QLatin1String("NoteRow"))
        return new ControlAccessible(widget, QAccessible::Button);
    if (className == QLatin1String("SourceChoice"))
        return new ControlAccessible(widget, QAccessible::RadioButton);
    if (className == QLatin1String("NoteTabButton"))
        return new PageTabAccessible(static_cast<QAbstractButton*>(widget));
    return nullptr;
}

} // namespace

void NotesAccessibility::install()
{
    // Qt keeps one list of factories for the process and adds a factory only once.
    QAccessible::installFactory(&factory);
}
