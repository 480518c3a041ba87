/*
 * Holds the pieces that note pages share: a sheet's look, a rounded card, a tab button and two
 * helpers for taking widgets away. clearLayout() frees the layout items at once but hands the
 * widgets to discardLater(), so a button can still finish the click that removed it.
 */
#include "pages/notes/NotePageParts.h"

#include "pages/notes/NotesAccessibility.h"
#include "ui/Theme.h"

#include <QDialog>
#include <QFontMetricsF>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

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
    // takeAt() hands over the item, not its widget, so the widget is read before the item is
    // deleted. A spacer yields null, which discardLater() ignores.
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

NoteTabButton::NoteTabButton(QWidget* parent)
    : QAbstractButton(parent)
{
    NotesAccessibility::install();
    setFont(Theme::font(13.5, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setCheckable(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize NoteTabButton::sizeHint() const
{
    const QFontMetricsF metrics(font());
    // The text has 8 above it and 9 below: a text height of 20 makes 37, and paintEvent() puts the
    // text from 8 to 28 and the bar from 35 to 37.
    return {int(std::ceil(metrics.horizontalAdvance(text()))) + 1,
            8 + int(std::ceil(metrics.height())) + 9};
}

void NoteTabButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setFont(font());
    p.setPen(isChecked() ? Theme::ink() : Theme::quiet());
    p.drawText(QRect(0, 8, width(), height() - 17), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (isChecked())
        p.fillRect(QRect(0, height() - 2, width(), 2), Theme::accent());
}
