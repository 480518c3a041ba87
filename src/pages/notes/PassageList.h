#pragma once

#include "pages/notes/TurnView.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <vector>

class QScrollArea;
class QVBoxLayout;
struct Note;

// The passages of a transcript, built in batches as they come into view: a three-hour note has
// thousands, and only the first screenful is needed to show the tab.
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

    // Shows these passages (indices in the note's turns), dropping the rows built so far.
    void show(const std::vector<qsizetype>& indices);
    // The highlight: `playing` for that index, the others dimmed; none: all normal.
    void setPlaying(std::optional<qsizetype> index);
    qsizetype builtCount() const { return qsizetype(m_built.size()); }
    // Builds every row (a page laid out without scrolling shows them all).
    void buildAll();
    // The row of a passage when it is built.
    QWidget* rowAt(qsizetype index) const;
    TurnView* turnAt(qsizetype index) const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void grow();
    void buildNext(qsizetype count);
    TurnView::Emphasis emphasisFor(qsizetype index) const;
    void watchScrollArea();

    RowBuilder m_builder;
    QVBoxLayout* m_layout;
    std::vector<qsizetype> m_indices;
    std::map<qsizetype, Row> m_built;
    std::optional<qsizetype> m_playing;
    QPointer<QScrollArea> m_scroll;
    bool m_growQueued = false;
};
