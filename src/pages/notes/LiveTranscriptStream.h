#pragma once

#include "pages/notes/TurnView.h"

#include <QWidget>

#include <vector>

class QLabel;
class QScrollArea;
class QStackedLayout;

// The passages of a note while it is being written, drawn by one widget that lays each
// passage out once per width and paints only what is in view, so a long meeting's new snapshot
// costs little. Inset 40 at the sides (the passages' highlight 10 beyond), 14 above and below.
class TurnStack : public QWidget
{
    Q_OBJECT

public:
    static constexpr int sideInset = 40;
    static constexpr int verticalInset = 14;

    explicit TurnStack(QWidget* parent = nullptr);

    // Keeps the layout of every passage that did not change.
    void setTurns(std::vector<TurnView::Content> turns);
    const std::vector<TurnView::Content>& turns() const { return m_turns; }
    // The rectangle of a passage at the present width.
    QRect turnRect(qsizetype index) const;
    // Passages laid out and painted so far: a snapshot lays out only the passages it changed,
    // and a paint draws only those in view.
    qsizetype layoutCount() const { return m_layoutCount; }
    qsizetype paintCount() const { return m_paintCount; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void ensureLayout(int width) const;

    std::vector<TurnView::Content> m_turns;
    mutable std::vector<int> m_heights; // per passage at m_layoutWidth; -1: not laid out
    mutable int m_layoutWidth = -1;
    mutable qsizetype m_layoutCount = 0;
    qsizetype m_paintCount = 0;
};

// The stream of a live note: a placeholder until the first passage, then the passages in a
// scroll view kept at its end whenever their number changes, under a 12-high fade at the top.
// Drawn without scrolling (the last seven passages, at the bottom) for static pictures.
class LiveTranscriptStream : public QWidget
{
    Q_OBJECT

public:
    static constexpr int staticTurnCount = 7;
    static constexpr int fadeHeight = 12;
    static inline const QString placeholderText =
        QStringLiteral("The words appear here as people speak. The first lines take about half "
                       "a minute.");

    explicit LiveTranscriptStream(bool staticRendering, QWidget* parent = nullptr);

    // The passages as the live view shows them: the newest normal, all others dimmed.
    void setTurns(std::vector<TurnView::Content> turns);

    bool staticRendering() const { return m_static; }
    QLabel* placeholder() const { return m_placeholder; }
    // Null while drawn statically.
    QScrollArea* scrollArea() const { return m_scroll; }
    TurnStack* stack() const { return m_stack; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scrollToEnd();
    void fitStack();
    void placeStaticStack();

    bool m_static;
    QStackedLayout* m_pages;
    QLabel* m_placeholder;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_staticArea = nullptr;
    TurnStack* m_stack;
    QWidget* m_fade;
    qsizetype m_count = 0;
    // Set by a new passage count: the end stays in view while the content settles, until the
    // next snapshot or the user scrolls.
    bool m_stickToEnd = false;
};
