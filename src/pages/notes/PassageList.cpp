#include "pages/notes/PassageList.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

PassageList::PassageList(RowBuilder builder, QWidget* parent)
    : QWidget(parent)
    , m_builder(std::move(builder))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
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
    m_height = {-1, 0};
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
    bool changed = false;
    setUpdatesEnabled(false);
    auto next = indices.begin();
    const auto end = indices.begin() + shown;
    for (auto& [index, row] : m_built) {
        while (next != end && *next < index)
            ++next;
        const bool visible = next != end && *next == index;
        if (visible == row.widget->isHidden()) {
            row.widget->setVisible(visible);
            changed = true;
        }
    }
    setUpdatesEnabled(true);
    m_indices = indices;
    m_shown = shown;
    // A keystroke that lets the same passages through moves nothing.
    if (changed)
        place();
    if (isVisible())
        grow();
    else
        buildNext(batch - m_shown);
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
    while (m_shown < to)
        showNext();
    setUpdatesEnabled(true);
    place();
}

QWidget* PassageList::showNext()
{
    const qsizetype index = m_indices[size_t(m_shown++)];
    const auto found = m_built.find(index);
    if (found != m_built.end()) {
        found->second.widget->setVisible(true);
        return found->second.widget;
    }
    Row row = m_builder(index);
    if (row.turn)
        row.turn->setEmphasis(emphasisFor(index));
    row.widget->setParent(this);
    row.widget->setVisible(true);
    m_built.emplace(index, row);
    return row.widget;
}

int PassageList::rowHeight(const QWidget* row, int width)
{
    return row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
}

int PassageList::builtHeight(int width) const
{
    if (m_height.first == width)
        return m_height.second;
    int height = 0;
    for (qsizetype i = 0; i < m_shown; ++i)
        height += rowHeight(m_built.at(m_indices[size_t(i)]).widget, width);
    m_height = {width, height};
    return height;
}

int PassageList::heightForWidth(int width) const
{
    // A short passage's row, until one is built.
    constexpr int firstEstimate = 64;
    const int built = builtHeight(width);
    const qsizetype waiting = qsizetype(m_indices.size()) - m_shown;
    const int each = m_shown > 0 ? built / int(m_shown) : firstEstimate;
    return built + int(waiting) * each;
}

QSize PassageList::sizeHint() const
{
    return {0, heightForWidth(width())};
}

void PassageList::place()
{
    m_height = {-1, 0};
    int y = 0;
    for (qsizetype i = 0; i < m_shown; ++i) {
        QWidget* row = m_built.at(m_indices[size_t(i)]).widget;
        const int height = rowHeight(row, width());
        row->setGeometry(0, y, width(), height);
        y += height;
    }
    // The page lays out again for the new height.
    updateGeometry();
}

bool PassageList::event(QEvent* event)
{
    // A row's size changed.
    if (event->type() == QEvent::LayoutRequest)
        place();
    return QWidget::event(event);
}

void PassageList::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    place();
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
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &PassageList::queueGrow);
    connect(m_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
        followEnd();
        queueGrow();
    });
}

void PassageList::followEnd()
{
    if (!m_followingEnd || !m_scroll)
        return;
    QScrollBar* bar = m_scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
    m_followingEnd = m_shown < qsizetype(m_indices.size());
}

void PassageList::queueGrow()
{
    if (m_growQueued)
        return;
    m_growQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_growQueued = false;
        grow();
    });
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
    // What is in view is filled at once; one more screenful below it is built a few
    // milliseconds per turn, so a keystroke or a scroll step stays within a frame.
    constexpr qint64 budgetNs = 4'000'000;
    const QScrollBar* bar = m_scroll->verticalScrollBar();
    // Taken to the end (the thumb dragged down): the end stays in view as the rows before it
    // are built and the estimate gives way to their heights.
    m_followingEnd = bar->maximum() > 0 && bar->value() == bar->maximum();
    const int inView = bar->value() + m_scroll->viewport()->height();
    const int wanted = inView + m_scroll->viewport()->height();
    int bottom = mapTo(m_scroll->widget(), QPoint(0, 0)).y() + builtHeight(width());
    const qsizetype from = m_shown;
    QElapsedTimer spent;
    spent.start();
    setUpdatesEnabled(false);
    while (m_shown < qsizetype(m_indices.size()) && bottom < wanted &&
           (bottom < inView || spent.nsecsElapsed() < budgetNs))
        bottom += rowHeight(showNext(), width());
    setUpdatesEnabled(true);
    if (m_shown != from)
        place();
    if (m_shown < qsizetype(m_indices.size()) && bottom < wanted)
        queueGrow();
}
