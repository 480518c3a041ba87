#include "pages/notes/NotePageParts.h"

#include "ui/Theme.h"

#include <QDialog>

void prepareNoteSheet(QDialog* sheet, int width)
{
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedWidth(width);
    QPalette palette = sheet->palette();
    palette.setColor(QPalette::Window, Theme::canvas());
    palette.setColor(QPalette::Highlight, Theme::accent());
    sheet->setPalette(palette);
    sheet->setAutoFillBackground(true);
}

void discardLater(QWidget* widget)
{
    if (!widget)
        return;
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}
