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

void PassageList::show(const std::vector<qsizetype>& indices)
{
    // Rows are dropped from a find keystroke or a new snapshot, never from inside one of their
    // own buttons (the passage menu's actions change nothing synchronously), so they go at once.
    setUpdatesEnabled(false);
    for (auto& [index, row] : m_built)
        delete row.widget;
    m_built.clear();
    setUpdatesEnabled(true);
    m_indices = indices;
    buildNext(batch);
    grow();
}

void PassageList::buildAll()
{
    buildNext(qsizetype(m_indices.size()));
}

void PassageList::buildNext(qsizetype count)
{
    const qsizetype from = qsizetype(m_built.size());
    const qsizetype to = std::min(qsizetype(m_indices.size()), from + count);
    if (from >= to)
        return;
    setUpdatesEnabled(false);
    for (qsizetype i = from; i < to; ++i) {
        const qsizetype index = m_indices[size_t(i)];
        Row row = m_builder(index);
        if (row.turn)
            row.turn->setEmphasis(emphasisFor(index));
        m_layout->addWidget(row.widget);
        m_built.emplace(index, row);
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
    for (const std::optional<qsizetype>& changed : {previous, index}) {
        if (!changed)
            continue;
        if (TurnView* turn = turnAt(*changed))
            turn->setEmphasis(emphasisFor(*changed));
    }
}

QWidget* PassageList::rowAt(qsizetype index) const
{
    const auto found = m_built.find(index);
    return found == m_built.end() ? nullptr : found->second.widget;
}

TurnView* PassageList::turnAt(qsizetype index) const
{
    const auto found = m_built.find(index);
    return found == m_built.end() ? nullptr : found->second.turn;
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
    if (!isVisible() || m_built.size() >= m_indices.size())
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
