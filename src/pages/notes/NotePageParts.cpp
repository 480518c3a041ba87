#include "pages/notes/NotePageParts.h"

#include "ui/Theme.h"

#include <QDialog>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>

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

SurfaceCard::SurfaceCard(int radius, QWidget* parent)
    : QWidget(parent)
    , m_radius(radius)
{}

void SurfaceCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    p.fillPath(path, Theme::surface());
}

void clearLayout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        discardLater(item->widget());
        delete item;
    }
}

void discardLater(QWidget* widget)
{
    if (!widget)
        return;
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}
