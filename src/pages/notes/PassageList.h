#pragma once

#include "pages/notes/TurnView.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <utility>
#include <vector>

class QScrollArea;
struct Note;

// The passages of a transcript, built in batches as they come into view: a three-hour note has
// thousands, and only the first screenful is needed to show the tab. The passages not built yet
// count at the built ones' mean height, so a scroll bar stands for the whole list from the
// start; reaching the end builds up to it and keeps the end in view. Rows once built are kept
// until the passages themselves change: a find keystroke only hides and shows them. The list
// stacks its rows itself: showing a child of a widget with a layout lays out every ancestor
// again, once per row.
class PassageList : public QWidget
{
    Q_OBJECT

public:
    // About two screenfuls of short passages.
    static constexpr qsizetype batch = 16;

    struct Row
    {
        QWidget* widget = nullptr;
        TurnView* turn = nullptr;
    };
    // Builds the widget of the passage at an index in the note's turns.
    using RowBuilder = std::function<Row(qsizetype index)>;

    PassageList(RowBuilder builder, QWidget* parent = nullptr);

    // Shows these passages (indices in the note's turns, ascending), keeping the rows built so
    // far for the same passages.
    void show(const std::vector<qsizetype>& indices);
    // New passages: drops every row built so far, then shows these.
    void reset(const std::vector<qsizetype>& indices);
    // The highlight: `playing` for that index, the others dimmed; none: all normal.
    void setPlaying(std::optional<qsizetype> index);
    // How many of the passages asked for are shown so far.
    qsizetype shownCount() const { return m_shown; }
    // Shows every row (a page laid out without scrolling shows them all).
    void buildAll();
    // The row of a passage when it is shown.
    QWidget* rowAt(qsizetype index) const;
    TurnView* turnAt(qsizetype index) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void grow();
    void queueGrow();
    void buildNext(qsizetype count);
    // Shows the next passage of the list, built now when it was not yet; returns its row.
    QWidget* showNext();
    TurnView::Emphasis emphasisFor(qsizetype index) const;
    void watchScrollArea();
    // Stacks the shown rows, top to bottom, at the list's width.
    void place();
    static int rowHeight(const QWidget* row, int width);
    // The height of the rows shown so far.
    int builtHeight(int width) const;
    // Keeps the end in view while the rows up to it are built.
    void followEnd();

    const Row* shownRow(qsizetype index) const;

    RowBuilder m_builder;
    std::vector<qsizetype> m_indices;
    // The first m_shown of m_indices are shown; every other built row is hidden.
    qsizetype m_shown = 0;
    std::map<qsizetype, Row> m_built;
    // The shown rows' height at a width, asked for on every layout of the page.
    mutable std::pair<int, int> m_height{-1, 0};
    std::optional<qsizetype> m_playing;
    QPointer<QScrollArea> m_scroll;
    bool m_growQueued = false;
    // The view was taken to the end while rows before it were not built yet.
    bool m_followingEnd = false;
};
