#pragma once

#include <QLabel>
#include <QScrollArea>
#include <QWidget>

#include <optional>

// The page frame and headings that the main window's pages are built from.

// Gives a page its canvas-coloured ground, wherever it is shown.
void paintOnCanvas(QWidget* page);

// Content in a vertical scroll view with its scroll bar shown; no margins of its own.
class PageScroll : public QScrollArea
{
    Q_OBJECT

public:
    explicit PageScroll(QWidget* content, QWidget* parent = nullptr);
};

// A single-column page: the content in a column (gap 24) inset 40 left and right, 34 above and
// 32 below, at most 860 wide and kept at the left on wide windows, scrolling vertically.
class DetailPage : public PageScroll
{
    Q_OBJECT

public:
    explicit DetailPage(const QList<QWidget*>& content, QWidget* parent = nullptr);
    // The column holding the content.
    QWidget* column() const { return m_column; }

private:
    QWidget* m_column = nullptr;
};

// A page's title, and its subtitle whenever one is given (an empty one too).
class PageHeader : public QWidget
{
    Q_OBJECT

public:
    PageHeader(const QString& title, const std::optional<QString>& subtitle,
               QWidget* parent = nullptr);
    QLabel* titleLabel() const { return m_title; }
    QLabel* subtitleLabel() const { return m_subtitle; }

private:
    QLabel* m_title;
    QLabel* m_subtitle = nullptr;
};

// A small upper-case heading with a little letter spacing.
class Overline : public QLabel
{
    Q_OBJECT

public:
    explicit Overline(const QString& text, QWidget* parent = nullptr);
};

// A 1-high rule in the line colour, as wide as offered.
class Hairline : public QWidget
{
    Q_OBJECT

public:
    explicit Hairline(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// An overline and a card (surface, corner radius 10, inset 16, gap 12) around the content.
class ThemeSection : public QWidget
{
    Q_OBJECT

public:
    ThemeSection(const QString& title, const QList<QWidget*>& content, QWidget* parent = nullptr);
    QWidget* card() const { return m_card; }

private:
    QWidget* m_card;
};

// A settings row: title and optional detail at the left, the trailing view at the right; at
// least 32 high.
class ThemeRow : public QWidget
{
    Q_OBJECT

public:
    ThemeRow(const QString& title, const std::optional<QString>& detail, QWidget* trailing,
             QWidget* parent = nullptr);
    // Null when the detail is absent or empty.
    QLabel* detailLabel() const { return m_detail; }

private:
    QLabel* m_detail = nullptr;
};
