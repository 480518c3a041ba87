#pragma once

#include "support/TestEnvironment.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QWidget>
#include <gtest/gtest.h>

#include <cmath>

// Labels and buttons under `root` whose text does not fit: a line wider than the label, wrapped
// lines taller than it, a word wider than a wrapping label, or a button narrower than its own
// label wants. Rich text is measured by what it shows: its plain text for widths, the label's
// own layout for heights. A widget in `mayElide` may be cut with an ellipsis (its own painting
// adds one). Hand-painted text is outside its reach; the tests of those widgets measure it
// themselves.
inline QStringList cutTexts(QWidget* root, const QList<const QWidget*>& mayElide = {})
{
    // Fractional font sizes: a pixel of rounding is not a cut.
    constexpr qreal slack = 1.0;
    QStringList cut;
    const auto shown = [root](const QWidget* widget) {
        return widget == root || widget->isVisibleTo(root);
    };
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (!shown(label) || label->text().isEmpty() || mayElide.contains(label))
            continue;
        const bool rich =
            label->textFormat() == Qt::RichText ||
            (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
        const QString text =
            rich ? QTextDocumentFragment::fromHtml(label->text()).toPlainText() : label->text();
        const QFontMetricsF metrics(label->font());
        const QRect area = label->contentsRect().adjusted(label->margin(), label->margin(),
                                                          -label->margin(), -label->margin());
        const QStringList lines = text.split('\n');
        bool fits = true;
        if (label->wordWrap()) {
            for (const QString& word :
                 text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
                fits = fits && metrics.horizontalAdvance(word) <= area.width() + slack;
            const int wanted = label->heightForWidth(label->width());
            fits = fits && (wanted < 0 || label->height() + slack >= wanted);
        } else {
            for (const QString& line : lines)
                fits = fits && metrics.horizontalAdvance(line) <= area.width() + slack;
            const qreal wanted =
                rich ? label->sizeHint().height() : metrics.height() * lines.size();
            fits = fits && wanted <= (rich ? label->height() : area.height()) + slack;
        }
        if (!fits)
            cut << QStringLiteral("label \"%1\" in %2x%3")
                       .arg(text)
                       .arg(area.width())
                       .arg(area.height());
    }
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (!shown(button) || button->text().isEmpty() || mayElide.contains(button))
            continue;
        if (button->width() + slack < button->sizeHint().width())
            cut << QStringLiteral("button \"%1\" %2 wide, wants %3")
                       .arg(button->text())
                       .arg(button->width())
                       .arg(button->sizeHint().width());
    }
    return cut;
}

// Whether the widget's own area of a picture is one colour throughout: nothing of it was drawn.
inline bool isFlat(const QImage& image, const QRect& area)
{
    const QRgb first = image.pixel(area.topLeft());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixel(x, y) != first)
                return false;
    return true;
}

// Writes a picture of a widget at device pixel ratios 1 and 2 into the build folder, on a
// desktop-grey ground so translucent panels read, for a reviewer to look at; and fails the test
// when a label or button in it shows its text cut, or when the picture shows nothing.
inline QString writeSnapshot(QWidget* widget, const QString& name,
                             const QList<const QWidget*>& mayElide = {})
{
    const QString folder = TestEnvironment::buildPath(QStringLiteral("snapshots"));
    QDir().mkpath(folder);
    widget->ensurePolished();
    // As the user would see it: a child put into a shown widget's layout shows itself a moment
    // later (a queued call), and a text changed just now has its width once layouts have run.
    for (QWidget* child : widget->findChildren<QWidget*>()) {
        QWidget* parent = child->parentWidget();
        if (child->isHidden() && !child->isWindow() &&
            !child->testAttribute(Qt::WA_WState_ExplicitShowHide) && parent->isVisible() &&
            parent->layout() && parent->layout()->indexOf(child) >= 0)
            child->show();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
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
        if (ratio == 1) {
            EXPECT_FALSE(widget->size().isEmpty() ||
                         isFlat(pixmap.toImage(), QRect(QPoint(12, 12), widget->size())))
                << "snapshot " << name.toStdString() << " is one flat colour";
        }
    }
    const QStringList cut = cutTexts(widget, mayElide);
    EXPECT_TRUE(cut.isEmpty()) << "in snapshot " << name.toStdString() << ": "
                               << cut.join(QStringLiteral("; ")).toStdString();
    return last;
}
