#pragma once

#include <QColor>
#include <QStringList>
#include <QWidget>

// The lines of plain text wrapped at a width and cut to at most `maxLines`, the last shown line
// ending in "…" when text was left out (then `cut` is set).
QStringList clampedLines(const QString& text, const QFont& font, qreal width, int maxLines,
                         bool* cut = nullptr);

// Wrapped plain text cut to at most a number of lines, the last shown line ending in "…" when
// text was cut. As tall as the lines it shows.
class ClampedText : public QWidget
{
    Q_OBJECT

public:
    ClampedText(const QString& text, const QFont& font, const QColor& color, int maxLines,
                QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return m_text; }
    int maxLines() const { return m_maxLines; }
    // Lines shown at the present width, and whether text was left out.
    int shownLines() const;
    bool isCut() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Lines
    {
        QStringList texts;
        bool cut = false;
    };
    // The lines for a width, kept for the last width asked: layouts ask for it many times.
    const Lines& layoutLines(int width) const;
    Lines computeLines(int width) const;

    QString m_text;
    mutable int m_cachedWidth = -1;
    mutable Lines m_cached;
    QColor m_color;
    int m_maxLines;
};
