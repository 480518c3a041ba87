#include "pages/notes/PassageList.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

PassageList::PassageList(RowBuilder builder, QWidget* parent)
    : QWidget(parent)
    , m_builder(std::move(builder))
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
}

void PassageList::reset(const std::vector<qsizetype>& indices)
{
    // Rows are dropped for a new snapshot, never from inside one of their own buttons (the
    // passage menu's actions change nothing synchronously), so they go at once.
    setUpdatesEnabled(false);
    for (auto& [index, row] : m_built)
        delete row.widget;
    m_built.clear();
    m_indices.clear();
    m_shown = 0;
    setUpdatesEnabled(true);
    show(indices);
}

void PassageList::show(const std::vector<qsizetype>& indices)
{
    // The head of the new list that is built already stays in sight; every other row goes out of
    // it until its turn comes. Both lists are in index order, so one pass sets every row.
    qsizetype shown = 0;
    while (shown < qsizetype(indices.size()) && m_built.contains(indices[size_t(shown)]))
        ++shown;
    setUpdatesEnabled(false);
    auto next = indices.begin();
    const auto end = indices.begin() + shown;
    for (auto& [index, row] : m_built) {
        while (next != end && *next < index)
            ++next;
        row.widget->setVisible(next != end && *next == index);
    }
    setUpdatesEnabled(true);
    m_indices = indices;
    m_shown = shown;
    buildNext(batch - m_shown);
    grow();
}

void PassageList::buildAll()
{
    buildNext(qsizetype(m_indices.size()) - m_shown);
}

void PassageList::buildNext(qsizetype count)
{
    const qsizetype to = std::min(qsizetype(m_indices.size()), m_shown + count);
    if (m_shown >= to)
        return;
    setUpdatesEnabled(false);
    for (; m_shown < to; ++m_shown) {
        const qsizetype index = m_indices[size_t(m_shown)];
        const auto after = m_built.lower_bound(index);
        if (after != m_built.end() && after->first == index) {
            after->second.widget->setVisible(true);
            continue;
        }
        Row row = m_builder(index);
        if (row.turn)
            row.turn->setEmphasis(emphasisFor(index));
        // The layout holds the built rows in index order.
        m_layout->insertWidget(int(std::distance(m_built.begin(), after)), row.widget);
        m_built.emplace_hint(after, index, row);
    }
    setUpdatesEnabled(true);
}

TurnView::Emphasis PassageList::emphasisFor(qsizetype index) const
{
    if (!m_playing)
        return TurnView::Emphasis::normal;
    return index == *m_playing ? TurnView::Emphasis::playing : TurnView::Emphasis::dimmed;
}

void PassageList::setPlaying(std::optional<qsizetype> index)
{
    if (index == m_playing)
        return;
    const bool wasNone = !m_playing;
    const std::optional<qsizetype> previous = m_playing;
    m_playing = index;
    if (wasNone || !index) {
        // Every passage changes between normal and dimmed: only when playback starts or stops.
        for (auto& [i, row] : m_built)
            if (row.turn)
                row.turn->setEmphasis(emphasisFor(i));
        return;
    }
    // Hidden rows follow too: a find keystroke may show them again.
    for (const std::optional<qsizetype>& changed : {previous, index}) {
        if (!changed)
            continue;
        const auto found = m_built.find(*changed);
        if (found != m_built.end() && found->second.turn)
            found->second.turn->setEmphasis(emphasisFor(*changed));
    }
}

const PassageList::Row* PassageList::shownRow(qsizetype index) const
{
    const auto found = m_built.find(index);
    return found == m_built.end() || found->second.widget->isHidden() ? nullptr : &found->second;
}

QWidget* PassageList::rowAt(qsizetype index) const
{
    const Row* row = shownRow(index);
    return row ? row->widget : nullptr;
}

TurnView* PassageList::turnAt(qsizetype index) const
{
    const Row* row = shownRow(index);
    return row ? row->turn : nullptr;
}

void PassageList::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    watchScrollArea();
    grow();
}

void PassageList::watchScrollArea()
{
    if (m_scroll)
        return;
    for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(up)) {
            m_scroll = scroll;
            break;
        }
    }
    if (!m_scroll) {
        return;
    }
    const auto queue = [this] {
        if (m_growQueued)
            return;
        m_growQueued = true;
        QTimer::singleShot(0, this, [this] {
            m_growQueued = false;
            grow();
        });
    };
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, queue);
    connect(m_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, queue);
}

void PassageList::grow()
{
    if (!isVisible() || m_shown >= qsizetype(m_indices.size()))
        return;
    if (!m_scroll) {
        // Laid out without scrolling: everything is shown.
        buildAll();
        return;
    }
    // Keep one more screenful built below what is in view.
    QWidget* viewport = m_scroll->viewport();
    const int bottom = mapTo(m_scroll->widget(), QPoint(0, height())).y();
    const int seen = m_scroll->verticalScrollBar()->value() + 2 * viewport->height();
    if (bottom < seen) {
        buildNext(batch);
        // The layout grows on the next turn; rangeChanged asks again.
    }
}
