/*
 * Puts an accessible object of its own in place of the one Qt makes for the application, opens
 * menus without waiting for them, and describes tab-like buttons to assistive tools. The installed
 * factory answers for the application object alone and leaves other objects to Qt. The
 * application's children are listed afresh at each question, so a count, an index and a child
 * agree only while no window opens, closes or changes in between.
 */
#include "ui/AccessibleControls.h"

#include <QAbstractButton>
#include <QAccessibleObject>
#include <QGuiApplication>
#include <QMenu>
#include <QWindow>

namespace {

class ApplicationAccessible : public QAccessibleApplication
{
public:
    int childCount() const override { return int(windows().size()); }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // The cast only lets the pointer be compared with the list's non-const ones. A child that
        // is not listed gives -1.
        return int(windows().indexOf(const_cast<QAccessibleInterface*>(child)));
    }

    // An index outside the list gives null, since value() returns a default instead of asserting.
    QAccessibleInterface* child(int index) const override { return windows().value(index); }

private:
    // The application's windows as Qt lists them, and among them each pop-up on screen that is not
    // already reached through what opened it: a menu bar's or a menu's item, or a combo box (which
    // holds its list).
    static QList<QAccessibleInterface*> windows()
    {
        QList<QAccessibleInterface*> listed;
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            if (window->type() == Qt::Desktop)
                continue;
            QAccessibleInterface* root = window->accessibleRoot();
            if (!root || !root->object())
                continue;
            if (window->type() == Qt::Popup) {
                const QAccessibleInterface* opener = root->parent();
                // A pop-up without an accessible parent counts as NoRole, which matches none of
                // the roles below, so it is listed while visible. Windows of other types are
                // listed even when hidden.
                const QAccessible::Role role = opener ? opener->role() : QAccessible::NoRole;
                if (!window->isVisible() || role == QAccessible::MenuItem ||
                    role == QAccessible::MenuBar || role == QAccessible::PopupMenu ||
                    role == QAccessible::ComboBox)
                    continue;
            }
            listed.append(root);
        }
        return listed;
    }
};

QAccessibleInterface* applicationAccessible(const QString& className, QObject* object)
{
    // Qt asks with each class name up the object's hierarchy, so a subclass of QApplication is
    // matched too. Null lets Qt go on to its other factories.
    if (className == QLatin1String("QApplication") && object == qApp)
        return new ApplicationAccessible;
    return nullptr;
}

} // namespace

void AccessibleControls::exposePopups()
{
    QAccessible::installFactory(&applicationAccessible);
}

void AccessibleControls::popUpMenu(QMenu* menu, const QPoint& at)
{
    // The menu must be on the heap, and the caller must not rely on it after this call: popup()
    // returns at once and closing deletes the menu.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(menu, &QMenu::triggered, menu, &QMenu::close);
    menu->popup(at);
}

PageTabAccessible::PageTabAccessible(QAbstractButton* button)
    : QAccessibleWidget(button, QAccessible::PageTab)
{}

QString PageTabAccessible::text(QAccessible::Text t) const
{
    // A name the base class finds, such as one set with setAccessibleName, wins over the button's
    // text.
    const QString own = QAccessibleWidget::text(t);
    if (t == QAccessible::Name && own.isEmpty())
        return static_cast<const QAbstractButton*>(widget())->text();
    return own;
}

QAccessible::State PageTabAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    s.selectable = true;
    // The cast holds because the constructor takes nothing but a QAbstractButton.
    s.selected = static_cast<const QAbstractButton*>(widget())->isChecked();
    return s;
}

QStringList PageTabAccessible::actionNames() const
{
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
}

void PageTabAccessible::doAction(const QString& name)
{
    // click() emits the button's usual signals, so handlers run as for a mouse press. Other
    // actions, such as setting focus, stay with the base class.
    if (name == pressAction())
        static_cast<QAbstractButton*>(widget())->click();
    else
        QAccessibleWidget::doAction(name);
}
