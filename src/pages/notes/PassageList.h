#pragma once

#include "pages/notes/TurnView.h"

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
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
// again, once per row. The list also keeps the text selection, which runs from a place in one
// passage to a place in another and is copied with the Edit menu, its keys or its context menu.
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
    // The text of the passage at an index.
    using TextOf = std::function<QString(qsizetype index)>;

    // A place in the text: a passage (index in the note's turns) and a UTF-16 position in it.
    struct Point
    {
        qsizetype index = 0;
        int offset = 0;
        friend auto operator<=>(const Point&, const Point&) = default;
    };
    // The selected part of one passage's text.
    struct Part
    {
        qsizetype index = 0;
        QString text;
        friend bool operator==(const Part&, const Part&) = default;
    };
    // What a copy of these parts puts on the clipboard.
    using CopyText = std::function<QString(const std::vector<Part>& parts)>;

    PassageList(RowBuilder builder, QWidget* parent = nullptr);
    // Where the selection's text comes from, and how it is copied.
    void setTexts(TextOf textOf, CopyText copyText);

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

    // Selects from the anchor to the cursor, in either order, over the shown passages.
    void select(Point anchor, Point cursor);
    // The selected parts of the passages shown, in order, none of them empty.
    std::vector<Part> selectedParts() const;
    // The selection as a copy gives it; empty when nothing is selected.
    QString selectedText() const;

public slots:
    // Asked for by the Edit menu of the focused widget, as of a text field.
    void copy() const;
    void selectAll();

public:
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void grow();
    void queueGrow();
    void buildNext(qsizetype count);
    // Shows the next passage of the list, built now when it was not yet; returns its row.
    struct Built : Row
    {
        // Its height at the last two widths asked for: the scroll area asks at the widths with
        // and without its bar, and a row's layout keeps one.
        mutable std::array<std::pair<int, int>, 2> heights{{{-1, 0}, {-1, 0}}};
    };
    const Built& showNext();
    TurnView::Emphasis emphasisFor(qsizetype index) const;
    void watchScrollArea();
    // Stacks the shown rows, top to bottom, at the list's width.
    void place();
    // A row's height at a width; a row, rebuilt whenever its passage changes, keeps it.
    static int rowHeight(const Built& row, int width);
    // The height of the rows shown so far.
    int builtHeight(int width) const;
    // Keeps the end in view while the rows up to it are built.
    void followEnd();

    const Row* shownRow(qsizetype index) const;

    // The place under a point of the list, in the shown passage nearest to it.
    Point pointAt(const QPoint& at) const;
    bool mouseOnPassage(TurnView* view, QMouseEvent* event);
    // Moves the cursor by a key; false for a key that does not select.
    bool moveCursor(QKeyEvent* event);
    std::pair<int, int> rangeOf(qsizetype index) const;
    void paintSelection(const Row& row, qsizetype index) const;
    // The X primary selection follows what is selected.
    void publishSelection() const;
    int lengthOf(qsizetype index) const;

    RowBuilder m_builder;
    TextOf m_textOf;
    CopyText m_copyText;
    Point m_anchor;
    Point m_cursor;
    std::vector<qsizetype> m_indices;
    // The first m_shown of m_indices are shown; every other built row is hidden.
    qsizetype m_shown = 0;
    std::map<qsizetype, Built> m_built;
    // The height of the first `count` shown rows at a width.
    struct Measure
    {
        int width = -1;
        qsizetype count = 0;
        int height = 0;
    };
    // Asked for on every layout of the page, at more than one width.
    mutable Measure m_height;
    // The rows placed at the list's width. Rows are only added at the end while the view
    // scrolls, and a row keeps its height at a width: only the new ones are placed.
    Measure m_placed;
    std::optional<qsizetype> m_playing;
    QPointer<QScrollArea> m_scroll;
    // Starts the next slice. A zero timer, not a posted call: posted calls go ahead of the
    // timers and input that fell due during a slice, which then waited for two slices.
    QTimer m_growTimer;
    // The view was taken to the end while rows before it were not built yet.
    bool m_followingEnd = false;
};
