#include "ui/Sheets.h"

#include <QDialog>
#include <QList>
#include <QMenu>
#include <QPointer>

#include <memory>

void discardSheet(QWidget* sheet)
{
    if (!sheet)
        return;
    QList<QPointer<QWidget>> loops;
    for (QWidget* child : sheet->findChildren<QWidget*>())
        if (child->isVisible() && (qobject_cast<QDialog*>(child) || qobject_cast<QMenu*>(child)))
            loops.append(child);
    if (loops.isEmpty()) {
        delete sheet;
        return;
    }
    sheet->hide();
    // Questions of Qt's own dialogs live on the stack of the call that asks them: they are
    // destroyed when their loop has returned into it, and the deletion is posted from there.
    auto open = std::make_shared<qsizetype>(loops.size());
    for (const QPointer<QWidget>& loop : loops)
        QObject::connect(loop, &QObject::destroyed, sheet, [sheet, open] {
            if (--*open == 0)
                sheet->deleteLater();
        });
    for (const QPointer<QWidget>& loop : loops) {
        // A question without a way out refuses the close, and is rejected.
        if (loop && !loop->close())
            if (auto* dialog = qobject_cast<QDialog*>(loop.data()))
                dialog->reject();
    }
}
