/*
 * Draws the sidebar and its items, and turns a click into a request instead of a selection. An
 * item reports its section through onSelect, and the highlight moves only when the owner calls
 * setSelected(). The static helpers give each section its title and symbol and format the
 * recording time. The owner passes that time in as finished text, which ends up as the badge of
 * the meetings item.
 */
#include "pages/SidebarView.h"

#include "ui/AccessibleControls.h"
#include "ui/PageFrame.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Qt tries the installed factories with an object's class name and then those of its base classes.
// Returning null hands the question on, so other widgets keep the accessible they would have had.
QAccessibleInterface* itemAccessible(const QString& className, QObject* object)
{
    // The name match is what makes the static cast valid.
    if (className == QLatin1String("SidebarItem"))
        return new PageTabAccessible(static_cast<SidebarItem*>(object));
    return nullptr;
}

} // namespace

SidebarItem::SidebarItem(AppSection section, QWidget* parent)
    : QAbstractButton(parent)
    , m_section(section)
{
    // Read as a page tab, selected while checked: the factory is in place before the item's first
    // change asks Qt for its accessible. Qt adds a factory once.
    QAccessible::installFactory(&itemAccessible);
    setText(SidebarView::title(section));
    setAccessibleName(text());
    // Checked while selected.
    setCheckable(true);
    setFixedHeight(34);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void SidebarItem::setSelected(bool selected)
{
    // Known before the check follows, so that following the model asks for nothing.
    const bool changed = selected != m_selected;
    m_selected = selected;
    setChecked(selected);
    // The highlight is painted from m_selected, not from the checked state, so a change of it asks
    // for its own repaint.
    if (changed)
        update();
}

void SidebarItem::setBadge(const std::optional<QString>& elapsed)
{
    // An equal text needs no repaint, which matters when the time is reported more often than its
    // seconds change.
    if (elapsed == m_badge)
        return;
    m_badge = elapsed;
    update();
}

QSize SidebarItem::sizeHint() const
{
    return {SidebarView::sidebarWidth - 20, 34};
}

void SidebarItem::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_selected) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        p.fillPath(shape, Theme::accentSoft());
    }
    const qreal middle = height() / 2.0;
    // The symbol is 14 wide, centred in an 18-wide column that starts at 10; a gap of 10 follows,
    // so the title starts at 38.
    Symbols::paint(p, SidebarView::symbol(m_section), QRectF(10 + 2, middle - 7, 14, 14),
                   m_selected ? Theme::accent() : Theme::muted());
    const QFont titleFont = Theme::font(13.5, QFont::Medium);
    p.setFont(titleFont);
    p.setPen(m_selected ? Theme::ink() : Theme::muted());
    const QFontMetricsF titleMetrics(titleFont);
    // Centres the text on its ascent and descent. With a middle of 17, an ascent of 12 and a
    // descent of 4, the baseline is 21 and the text spans 9 to 25.
    const qreal baseline = middle + (titleMetrics.ascent() - titleMetrics.descent()) / 2;
    p.drawText(QPointF(10 + 18 + 10, baseline), text());

    if (m_badge) {
        const QFont badgeFont = Theme::font(11.5, QFont::Medium);
        const QFontMetricsF metrics(badgeFont);
        const qreal textWidth = metrics.horizontalAdvance(*m_badge);
        // The badge is laid out from the right edge, so it grows leftwards as the time gets
        // longer. In an item 188 wide with a text of 30, the text starts at 148 and the dot covers
        // 137 to 143.
        const qreal right = width() - 10;
        p.setFont(badgeFont);
        p.setPen(Theme::recording());
        p.drawText(QPointF(right - textWidth, middle + (metrics.ascent() - metrics.descent()) / 2),
                   *m_badge);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::recording());
        p.drawEllipse(QRectF(right - textWidth - 5 - 6, middle - 3, 6, 6));
    }
}

QString SidebarView::title(AppSection section)
{
    switch (section) {
    case AppSection::home:
        return QStringLiteral("Dictation");
    case AppSection::notes:
        return QStringLiteral("Meetings");
    case AppSection::words:
        return QStringLiteral("Words");
    case AppSection::history:
        return QStringLiteral("History");
    case AppSection::settings:
        return QStringLiteral("Settings");
    }
    // Reached only by a value outside the listed sections.
    return {};
}

QString SidebarView::symbol(AppSection section)
{
    switch (section) {
    case AppSection::home:
        return QStringLiteral("waveform");
    case AppSection::notes:
        return QStringLiteral("mic");
    case AppSection::words:
        return QStringLiteral("character.book.closed");
    case AppSection::history:
        return QStringLiteral("clock.arrow.circlepath");
    case AppSection::settings:
        return QStringLiteral("slider.horizontal.3");
    }
    return {};
}

QString SidebarView::clock(qint64 ms)
{
    // Negative times count as zero and part seconds are dropped: 65400 ms gives "1:05", 3661000 ms
    // gives "1:01:01".
    const qint64 seconds = std::max<qint64>(ms, 0) / 1000;
    if (seconds < 3600)
        return QString::asprintf("%lld:%02lld", seconds / 60, seconds % 60);
    return QString::asprintf("%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

SidebarView::SidebarView(const QList<AppSection>& sections, QWidget* accountRow, QWidget* parent)
    : QWidget(parent)
{
    setFixedWidth(sidebarWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 0, 10, 12);
    column->setSpacing(2);
    // Keeps the items clear of the title bar's buttons.
    column->addSpacing(52);
    auto add = [this, column](AppSection section) {
        auto* item = new SidebarItem(section);
        // Neither a click nor an accessible toggle unchecks: the model decides what is selected.
        choosesOnToggle(
            item, [item] { return item->isSelected(); },
            [this, section] {
                // Read at the moment of the choice, so the owner can set onSelect after
                // construction, when the items already exist.
                if (onSelect)
                    onSelect(section);
            });
        m_items[section] = item;
        column->addWidget(item);
    };
    // primaryAppSections() decides the order and `sections` only filters it, so the order of the
    // caller's list has no effect.
    for (AppSection section : primaryAppSections())
        if (sections.contains(section))
            add(section);
    // Pushes Settings to the bottom; never less than 12.
    column->addSpacing(12);
    column->addStretch(1);
    if (sections.contains(AppSection::settings))
        add(AppSection::settings);
    column->addSpacing(8);
    column->addWidget(new Hairline);
    if (accountRow) {
        auto* rowBox = new QVBoxLayout;
        rowBox->setContentsMargins(8, 10, 8, 0);
        rowBox->addWidget(accountRow);
        column->addLayout(rowBox);
    }
}

void SidebarView::setSelected(AppSection section)
{
    // Each item is told, not just the new one, so the old highlight goes in the same pass. A
    // section that is not listed leaves none selected.
    for (auto& [s, item] : m_items)
        item->setSelected(s == section);
}

void SidebarView::setRecordingElapsed(const std::optional<QString>& elapsed)
{
    // Without a meetings item there is nowhere to show the time, and it is dropped.
    if (SidebarItem* notes = item(AppSection::notes))
        notes->setBadge(elapsed);
}

SidebarItem* SidebarView::item(AppSection section) const
{
    const auto it = m_items.find(section);
    return it == m_items.end() ? nullptr : it->second;
}

void SidebarView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Theme::sidebar());
    // A line one pixel wide on the right edge separates the sidebar from the page.
    p.fillRect(QRect(width() - 1, 0, 1, height()), Theme::line());
}
