#pragma once

#include <QDir>
#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

// Writes a picture of a widget at device pixel ratios 1 and 2 into the build folder, on a
// desktop-grey ground so translucent panels read, for a reviewer to look at.
inline QString writeSnapshot(QWidget* widget, const QString& name)
{
    const QString folder = QStringLiteral(ONDREL_BUILD_DIR "/snapshots");
    QDir().mkpath(folder);
    widget->ensurePolished();
    if (widget->layout())
        widget->layout()->activate();
    QString last;
    for (int ratio : {1, 2}) {
        QPixmap pixmap((widget->size() + QSize(24, 24)) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(QColor(70, 74, 82));
        QPainter painter(&pixmap);
        widget->render(&painter, QPoint(12, 12), QRegion(), QWidget::DrawChildren);
        painter.end();
        last = QStringLiteral("%1/%2@%3x.png").arg(folder, name).arg(ratio);
        pixmap.save(last);
    }
    return last;
}
