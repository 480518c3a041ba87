#pragma once

#include <QAbstractButton>

#include <functional>

class Spinner;

enum class ThemedButtonKind
{
    primary,
    quiet,
    stop
};

// `text` as the label of a Qt button, shown and read as written: each "&" doubled, so that Qt
// makes no mnemonic of it.
QString plainButtonLabel(const QString& text);

// Makes the checkable `button` show a choice the model owns. A click and an accessible toggle
// both flip the button (only the click emits clicked()): either asks for the choice through
// `choose`, and the button shows `chosen()` again. Following the model asks for nothing.
void choosesOnToggle(QAbstractButton* button, std::function<bool()> chosen,
                     std::function<void()> choose);

// A button whose label is shown as written. Qt's own text of the button holds it with each "&"
// doubled: Qt makes no mnemonic of it ("Retry & copy" would get Alt+Space and be read as
// "Retry  copy"), and a screen reader reads the label as it is drawn.
class PlainLabelButton : public QAbstractButton
{
public:
    void setText(const QString& text);
    QString text() const;

protected:
    using QAbstractButton::QAbstractButton;
};

// A filled button in one of the three looks: normal, pressed, and disabled at half opacity.
// The height is fixed (30, or 38 when large); the width follows the one-line label.
class ThemedButton : public PlainLabelButton
{
    Q_OBJECT

public:
    ThemedButton(const QString& text, ThemedButtonKind kind, bool large = false,
                 QWidget* parent = nullptr);

    ThemedButtonKind kind() const { return m_kind; }
    // A button that changes its role in place (a record button while recording).
    void setKind(ThemedButtonKind kind);
    // A symbol drawn before the label, in the label's colour; empty: none.
    void setSymbol(const QString& symbol);
    const QString& symbol() const { return m_symbol; }
    bool isLarge() const { return m_large; }

    QColor labelColor() const;
    QColor backgroundColor() const; // as drawn now, pressed or not

    // A small spinner in the label, before its text, for work under way.
    void setShowsProgress(bool shows);
    Spinner* progress() const { return m_progress; }
    // Where the text is drawn, after the spinner and the symbol when they show.
    QRect textRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    QPainterPath shape() const;
    // The spinner's and the symbol's room before the text.
    int leadingWidth() const;
    void placeProgress();

    ThemedButtonKind m_kind;
    bool m_large;
    Spinner* m_progress = nullptr;
    QString m_symbol;
};

// A label-only button in a colour, dimmed to 0.7 while pressed.
class LinkButton : public PlainLabelButton
{
    Q_OBJECT

public:
    LinkButton(const QString& text, const QColor& color, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
};
