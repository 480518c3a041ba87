#pragma once

#include "notes/store/NoteTurn.h"

#include <QColor>
#include <QRectF>
#include <QWidget>

#include <utility>

class QPainter;

// One passage of a transcript: an optional header (speaker name and start time) above the
// text. The text is painted by hand with the part of it that is selected; the list that holds
// the passages keeps the selection, which may run over several of them. The three emphases
// change only colours and the background, never the geometry. The
// widget's rectangle is the highlight's: a parent that wants the text flush with its column
// places the view 10 wider on each side.
class TurnView : public QWidget
{
    Q_OBJECT

public:
    enum class Emphasis
    {
        normal,
        playing,
        dimmed
    };

    static constexpr int horizontalInset = 10;
    static constexpr int verticalInset = 8;
    static constexpr int headerGap = 2;
    static constexpr qreal cornerRadius = 8;
    static constexpr qreal extraLineSpacing = 3;

    // The values one passage is drawn from; the live stream paints many without widgets.
    struct Content
    {
        NoteTurn turn;
        QString speakerName;
        Emphasis emphasis = Emphasis::normal;
        bool showsHeader = true;

        friend bool operator==(const Content&, const Content&) = default;
    };

    TurnView(NoteTurn turn, QString speakerName, Emphasis emphasis, bool showsHeader,
             QWidget* parent = nullptr);

    const Content& content() const { return m_content; }
    // Changes only what differs; an emphasis change repaints without a new layout.
    void setContent(Content content);
    void setEmphasis(Emphasis emphasis);

    // Colours and texts as drawn.
    static QColor textColor(Emphasis emphasis);
    static QColor speakerColor(const QString& speakerKey);
    // Clear for normal and dimmed.
    static QColor backgroundColor(Emphasis emphasis);
    // The header as shown: name (when not empty) and start clock; empty without a header.
    static QString headerText(const Content& content);
    // What a screen reader reads for the passage: its header, then its text.
    static QString accessibleText(const Content& content);

    // The height the passage needs at a width, and its painting into a rectangle of that width.
    static int heightFor(const Content& content, int width);
    // `selection` is a range of the text, shown in the highlight colours; empty for none.
    static void paint(QPainter& painter, const QRectF& rect, const Content& content,
                      std::pair<int, int> selection = {});
    // Where the passage text lies within a rectangle of the view's size.
    static QRectF textRect(const Content& content, const QSizeF& size);

    // The selected range of the passage text, in UTF-16 positions; empty for none.
    void setSelection(std::pair<int, int> range);
    std::pair<int, int> selection() const { return m_selection; }
    QString selectedText() const;
    // The text position under a point of the view: 0 above the text, its length below it.
    int positionAt(const QPointF& point) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateAccessibleName();

    Content m_content;
    mutable int m_cachedWidth = -1;
    mutable int m_cachedHeight = 0;
    std::pair<int, int> m_selection;
};
