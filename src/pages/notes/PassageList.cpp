#include "pages/notes/PassageList.h"

#include "ui/AccessibleControls.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>

namespace {

// The keys that move the selection's cursor.
constexpr QKeySequence::StandardKey selectionKeys[] = {
    QKeySequence::SelectNextChar,        QKeySequence::SelectPreviousChar,
    QKeySequence::SelectNextWord,        QKeySequence::SelectPreviousWord,
    QKeySequence::SelectStartOfLine,     QKeySequence::SelectEndOfLine,
    QKeySequence::SelectStartOfDocument, QKeySequence::SelectEndOfDocument};

bool editKey(const QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::SelectAll))
        return true;
    return std::any_of(std::begin(selectionKeys), std::end(selectionKeys),
                       [event](QKeySequence::StandardKey key) { return event->matches(key); });
}

} // namespace

PassageList::PassageList(RowBuilder builder, QWidget* parent)
    : QWidget(parent)
    , m_builder(std::move(builder))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // A click on a passage gives the list the keyboard: the selection is the list's.
    setFocusPolicy(Qt::ClickFocus);
    m_growTimer.setSingleShot(true);
    m_growTimer.setInterval(0);
    connect(&m_growTimer, &QTimer::timeout, this, &PassageList::grow);
}

void PassageList::reset(const std::vector<qsizetype>& indices)
{
    // Rows are dropped for a new snapshot, never from inside one of their own buttons (the
    // passage menu is the tab's and holds no loop of its own), so they go at once.
    setUpdatesEnabled(false);
    for (auto& [index, row] : m_built)
        delete row.widget;
    m_built.clear();
    m_indices.clear();
    m_anchor = m_cursor = {};
    m_shown = 0;
    setUpdatesEnabled(true);
    show(indices);
}

void PassageList::show(const std::vector<qsizetype>& indices)
{
    // Other passages: what was selected is no longer one run of them.
    if (indices != m_indices)
        select({}, {});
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
    m_height = m_placed = {};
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

const PassageList::Built& PassageList::showNext()
{
    const qsizetype index = m_indices[size_t(m_shown++)];
    const auto found = m_built.find(index);
    if (found != m_built.end()) {
        found->second.widget->setVisible(true);
        return found->second;
    }
    Row row = m_builder(index);
    if (row.turn) {
        row.turn->setEmphasis(emphasisFor(index));
        row.turn->installEventFilter(this);
        paintSelection(row, index);
    }
    row.widget->setParent(this);
    row.widget->setVisible(true);
    return m_built.emplace(index, Built{row}).first->second;
}

int PassageList::rowHeight(const Built& row, int width)
{
    for (const auto& [at, height] : row.heights)
        if (at == width)
            return height;
    const QWidget* widget = row.widget;
    const int height =
        widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
    row.heights[1] = row.heights[0];
    row.heights[0] = {width, height};
    return height;
}

int PassageList::builtHeight(int width) const
{
    if (m_placed.width == width && m_placed.count == m_shown)
        return m_placed.height;
    if (m_height.width != width || m_height.count > m_shown)
        m_height = {width, 0, 0};
    for (qsizetype i = m_height.count; i < m_shown; ++i)
        m_height.height += rowHeight(m_built.at(m_indices[size_t(i)]), width);
    m_height.count = m_shown;
    return m_height.height;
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
    if (m_placed.width != width() || m_placed.count > m_shown)
        m_placed = {width(), 0, 0};
    if (m_placed.count == m_shown)
        return;
    int y = m_placed.height;
    for (qsizetype i = m_placed.count; i < m_shown; ++i) {
        const Built& row = m_built.at(m_indices[size_t(i)]);
        const int height = rowHeight(row, width());
        row.widget->setGeometry(0, y, width(), height);
        y += height;
    }
    m_placed.count = m_shown;
    m_placed.height = y;
    // The page lays out again for the new height.
    updateGeometry();
}

bool PassageList::event(QEvent* event)
{
    // A row's size changed.
    if (event->type() == QEvent::LayoutRequest)
        place();
    // The selection's keys are the list's, before the window's menu takes them as shortcuts.
    if (event->type() == QEvent::ShortcutOverride && editKey(static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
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
    if (!m_growTimer.isActive())
        m_growTimer.start();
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
    // What a scroll step brings into view is filled at once; one more screenful below it is
    // built a few milliseconds per turn, so a keystroke or a scroll step stays within a frame. A
    // jump far beyond the rows built (the thumb dragged to the end) is built in longer slices,
    // a turn each, and the window paints between them while the view moves there.
    constexpr qint64 budgetNs = 4'000'000;
    constexpr qint64 sliceNs = 6'000'000;
    const QScrollBar* bar = m_scroll->verticalScrollBar();
    // Taken to the end (the thumb dragged down): the end stays in view as the rows before it
    // are built and the estimate gives way to their heights.
    m_followingEnd = bar->maximum() > 0 && bar->value() == bar->maximum();
    const int inView = bar->value() + m_scroll->viewport()->height();
    const int wanted = inView + m_scroll->viewport()->height();
    int bottom = mapTo(m_scroll->widget(), QPoint(0, 0)).y() + builtHeight(width());
    const bool jump = inView - bottom > 2 * m_scroll->viewport()->height();
    const qint64 limitNs = jump ? sliceNs : budgetNs;
    const qsizetype from = m_shown;
    QElapsedTimer spent;
    spent.start();
    // Updates stay on: turning them on again marks every row built so far for painting, and
    // the paint then measures each against all the rows after it.
    while (m_shown < qsizetype(m_indices.size()) && bottom < wanted &&
           ((!jump && bottom < inView) || spent.nsecsElapsed() < limitNs))
        bottom += rowHeight(showNext(), width());
    if (m_shown != from)
        place();
    if (m_shown < qsizetype(m_indices.size()) && bottom < wanted)
        queueGrow();
}

void PassageList::setTexts(TextOf textOf, CopyText copyText)
{
    m_textOf = std::move(textOf);
    m_copyText = std::move(copyText);
}

int PassageList::lengthOf(qsizetype index) const
{
    return m_textOf ? int(m_textOf(index).size()) : 0;
}

std::pair<int, int> PassageList::rangeOf(qsizetype index) const
{
    const auto [from, to] = std::minmax(m_anchor, m_cursor);
    if (from == to || index < from.index || index > to.index)
        return {};
    return {index == from.index ? from.offset : 0, index == to.index ? to.offset : lengthOf(index)};
}

void PassageList::paintSelection(const Row& row, qsizetype index) const
{
    if (row.turn)
        row.turn->setSelection(rangeOf(index));
}

void PassageList::select(Point anchor, Point cursor)
{
    if (anchor == m_anchor && cursor == m_cursor)
        return;
    m_anchor = anchor;
    m_cursor = cursor;
    for (const auto& [index, row] : m_built)
        paintSelection(row, index);
}

std::vector<PassageList::Part> PassageList::selectedParts() const
{
    std::vector<Part> parts;
    const auto [from, to] = std::minmax(m_anchor, m_cursor);
    if (from == to || !m_textOf)
        return parts;
    const auto first = std::lower_bound(m_indices.begin(), m_indices.end(), from.index);
    const auto last = std::upper_bound(first, m_indices.end(), to.index);
    for (auto at = first; at != last; ++at) {
        const auto [start, end] = rangeOf(*at);
        QString text = m_textOf(*at).mid(start, end - start);
        if (!text.isEmpty())
            parts.push_back({*at, std::move(text)});
    }
    return parts;
}

QString PassageList::selectedText() const
{
    const std::vector<Part> parts = selectedParts();
    if (parts.empty())
        return {};
    if (m_copyText)
        return m_copyText(parts);
    QStringList texts;
    for (const Part& part : parts)
        texts << part.text;
    return texts.join(u'\n');
}

void PassageList::copy() const
{
    if (const QString text = selectedText(); !text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void PassageList::selectAll()
{
    if (m_indices.empty())
        return;
    select({m_indices.front(), 0}, {m_indices.back(), lengthOf(m_indices.back())});
    publishSelection();
}

void PassageList::publishSelection() const
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard->supportsSelection())
        return;
    if (const QString text = selectedText(); !text.isEmpty())
        clipboard->setText(text, QClipboard::Selection);
}

PassageList::Point PassageList::pointAt(const QPoint& at) const
{
    if (m_shown == 0)
        return {};
    // The rows are stacked in order: the last one that starts at or above the point.
    qsizetype low = 0;
    qsizetype high = m_shown;
    while (low < high) {
        const qsizetype middle = (low + high) / 2;
        if (m_built.at(m_indices[size_t(middle)]).widget->y() <= at.y())
            low = middle + 1;
        else
            high = middle;
    }
    const qsizetype index = m_indices[size_t(std::max<qsizetype>(low - 1, 0))];
    const TurnView* turn = m_built.at(index).turn;
    // Above the text (the header) is its start, below it (the rule) its end.
    return {index, turn ? turn->positionAt(turn->mapFrom(this, at)) : 0};
}

bool PassageList::mouseOnPassage(TurnView* view, QMouseEvent* event)
{
    // Moves keep coming to the passage pressed while the pointer crosses into the others.
    const QPoint at = view->mapTo(this, event->position().toPoint());
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        if (event->button() != Qt::LeftButton)
            return false;
        setFocus(Qt::MouseFocusReason);
        const Point point = pointAt(at);
        select(event->modifiers() & Qt::ShiftModifier ? m_anchor : point, point);
        return true;
    }
    case QEvent::MouseMove:
        if (!(event->buttons() & Qt::LeftButton))
            return false;
        select(m_anchor, pointAt(at));
        return true;
    case QEvent::MouseButtonRelease:
        if (event->button() != Qt::LeftButton)
            return false;
        publishSelection();
        return true;
    case QEvent::MouseButtonDblClick: {
        if (event->button() != Qt::LeftButton || !m_textOf)
            return false;
        // The word under the pointer.
        const Point point = pointAt(at);
        const QString text = m_textOf(point.index);
        QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
        words.setPosition(point.offset);
        const int start = words.isAtBoundary() &&
                                  words.boundaryReasons().testFlag(QTextBoundaryFinder::StartOfItem)
                              ? point.offset
                              : std::max<int>(0, int(words.toPreviousBoundary()));
        words.setPosition(start);
        const int end = int(words.toNextBoundary());
        select({point.index, start}, {point.index, end < 0 ? int(text.size()) : end});
        publishSelection();
        return true;
    }
    default:
        return false;
    }
}

bool PassageList::moveCursor(QKeyEvent* event)
{
    if (m_indices.empty() || !m_textOf)
        return false;
    auto at = std::lower_bound(m_indices.begin(), m_indices.end(), m_cursor.index);
    Point anchor = m_anchor;
    Point cursor = m_cursor;
    if (at == m_indices.end() || *at != cursor.index) {
        // Nothing of the shown passages is selected: start at the first.
        at = m_indices.begin();
        anchor = cursor = {*at, 0};
    }
    const QString text = m_textOf(cursor.index);
    // Cursor positions need the text's boundaries only, not its lines.
    QTextLayout layout(text);
    const auto step = [&](bool forward, QTextLayout::CursorMode mode) {
        if (forward && cursor.offset >= text.size()) {
            if (at + 1 != m_indices.end())
                cursor = {*(at + 1), 0};
        } else if (forward) {
            cursor.offset = layout.nextCursorPosition(cursor.offset, mode);
        } else if (cursor.offset <= 0) {
            if (at != m_indices.begin())
                cursor = {*(at - 1), lengthOf(*(at - 1))};
        } else {
            cursor.offset = layout.previousCursorPosition(cursor.offset, mode);
        }
    };
    if (event->matches(QKeySequence::SelectNextChar))
        step(true, QTextLayout::SkipCharacters);
    else if (event->matches(QKeySequence::SelectPreviousChar))
        step(false, QTextLayout::SkipCharacters);
    else if (event->matches(QKeySequence::SelectNextWord))
        step(true, QTextLayout::SkipWords);
    else if (event->matches(QKeySequence::SelectPreviousWord))
        step(false, QTextLayout::SkipWords);
    else if (event->matches(QKeySequence::SelectStartOfLine))
        cursor.offset = 0;
    else if (event->matches(QKeySequence::SelectEndOfLine))
        cursor.offset = int(text.size());
    else if (event->matches(QKeySequence::SelectStartOfDocument))
        cursor = {m_indices.front(), 0};
    else if (event->matches(QKeySequence::SelectEndOfDocument))
        cursor = {m_indices.back(), lengthOf(m_indices.back())};
    else
        return false;
    select(anchor, cursor);
    publishSelection();
    return true;
}

bool PassageList::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
        if (auto* view = qobject_cast<TurnView*>(watched))
            return mouseOnPassage(view, static_cast<QMouseEvent*>(event));
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void PassageList::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy))
        copy();
    else if (event->matches(QKeySequence::SelectAll))
        selectAll();
    else if (!moveCursor(event)) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void PassageList::contextMenuEvent(QContextMenuEvent* event)
{
    // Owned by the list, which a new snapshot keeps, and run without a loop of its own: the rows
    // under it may go while it is open.
    auto* menu = new QMenu(this);
    QAction* copyAction = menu->addAction(QStringLiteral("Copy"), this, [this] { copy(); });
    copyAction->setEnabled(!selectedParts().empty());
    menu->addAction(QStringLiteral("Select All"), this, [this] { selectAll(); });
    AccessibleControls::popUpMenu(menu, event->globalPos());
    event->accept();
}

void PassageList::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    // Going to another field drops the selection; a menu, the menu bar or another window keeps
    // it, so it can still be copied or pasted with the middle button.
    const Qt::FocusReason reason = event->reason();
    if (reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason ||
        reason == Qt::BacktabFocusReason)
        select(m_cursor, m_cursor);
}
