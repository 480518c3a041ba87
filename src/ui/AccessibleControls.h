#pragma once

#include <QAccessibleWidget>

class QAbstractButton;
class QMenu;
class QPoint;

namespace AccessibleControls {

// Makes the windows that pop up (menus, the tray's panel, a page's pop-ups) children of the
// application in the accessibility tree while they are shown, as its other windows are: Qt leaves
// them out, so a screen reader walking the tree finds none of their items. Call it before the
// QApplication is made, which fixes the application's accessible for good.
void exposePopups();

// Shows `menu` at `at` without a loop of its own, deleted once it closes. An item pressed through
// the accessibility bus closes it too, as a click or Return does: Qt runs the item and leaves the
// menu open over what the item opened.
void popUpMenu(QMenu* menu, const QPoint& at);

} // namespace AccessibleControls

// A hand-painted checkable button that is one of a row of tabs: read as a page tab named by its
// text, selected while checked, and pressed by its action as a click presses it. (Qt reads any
// checkable button as a check box.)
class PageTabAccessible : public QAccessibleWidget
{
public:
    explicit PageTabAccessible(QAbstractButton* button);

    QString text(QAccessible::Text t) const override;
    QAccessible::State state() const override;
    QStringList actionNames() const override;
    void doAction(const QString& name) override;
};
