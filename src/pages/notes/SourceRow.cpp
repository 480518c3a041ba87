/*
 * Lays out one row from left to right: an icon, two stacked lines of text and a level meter. The
 * title, icon and color are fixed at construction; afterwards only the detail and the level
 * change. The row carries the accessible name and description itself, so a new detail has to reach
 * both the visible label and the description.
 */
#include "pages/notes/SourceRow.h"

#include "ui/ClampedText.h"
#include "ui/Meters.h"
#include "ui/Placeholders.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

SourceRow::SourceRow(const QString& symbol, const QString& title, const QString& detail,
                     double level, const QColor& color, QWidget* parent)
    : SurfaceCard(10, parent)
    , m_title(title)
    , m_detail(detail)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(10);
    // A 16 px symbol is centered in a 20 px box, so the texts start at 12 + 20 + 10 = 42 px
    // whatever the symbol's shape.
    auto* iconBox = new QWidget;
    iconBox->setFixedWidth(20);
    auto* iconLayout = new QHBoxLayout(iconBox);
    iconLayout->setContentsMargins(0, 0, 0, 0);
    iconLayout->addWidget(new SymbolView(symbol, 16, color), 0, Qt::AlignCenter);
    layout->addWidget(iconBox);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(
        Theme::plainLabel(title, Theme::font(12.5, QFont::DemiBold), Theme::ink(), false));
    // One line at most: a long device name gives way to the meter.
    m_detailLabel = new ClampedText(detail, Theme::meta(), Theme::quiet(), 1);
    texts->addWidget(m_detailLabel);
    layout->addLayout(texts, 1);
    layout->addSpacing(8);
    m_meter = new LevelMeter(level, color, 6);
    layout->addWidget(m_meter);

    setAccessibleName(title);
    setAccessibleDescription(detail);
}

void SourceRow::setDetail(const QString& detail)
{
    // An unchanged detail leaves the label and the accessible description untouched.
    if (detail == m_detail)
        return;
    m_detail = detail;
    m_detailLabel->setText(detail);
    setAccessibleDescription(detail);
}

void SourceRow::setLevel(double level)
{
    m_meter->setLevel(level);
}
