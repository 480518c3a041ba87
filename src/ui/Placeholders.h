#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;

// A small capsule label in one of five tones.
class Chip : public QWidget
{
    Q_OBJECT

public:
    enum class Tone
    {
        neutral,
        accent,
        warning,
        recording,
        success
    };

    Chip(const QString& text, Tone tone, QWidget* parent = nullptr);

    const QString& text() const { return m_text; }
    Tone tone() const { return m_tone; }

    static QColor textColor(Tone tone);
    static QColor fillColor(Tone tone);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    Tone m_tone;
};

// A symbol drawn in a colour, as a widget.
class SymbolView : public QWidget
{
    Q_OBJECT

public:
    SymbolView(const QString& symbol, int size, const QColor& color, QWidget* parent = nullptr);
    const QString& symbol() const { return m_symbol; }
    QSize sizeHint() const override { return {m_size, m_size}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    int m_size;
    QColor m_color;
};

// A centred placeholder for an empty page: symbol, title and a detail line.
class EmptyState : public QWidget
{
    Q_OBJECT

public:
    static constexpr int maximumDetailWidth = 360;

    EmptyState(const QString& symbol, const QString& title, const QString& detail,
               QWidget* parent = nullptr);
    QLabel* detailLabel() const { return m_detail; }

private:
    QLabel* m_detail = nullptr;
};

// A one-line placeholder inside a section: symbol and text.
class InlineEmptyState : public QWidget
{
    Q_OBJECT

public:
    InlineEmptyState(const QString& symbol, const QString& text, QWidget* parent = nullptr);
};

// A warning line on a soft warning ground, with a button only when both a title and an action
// are given.
class InlineIssue : public QWidget
{
    Q_OBJECT

public:
    InlineIssue(const QString& message, const std::optional<QString>& actionTitle,
                std::function<void()> action, QWidget* parent = nullptr);
    QAbstractButton* actionButton() const { return m_button; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QAbstractButton* m_button = nullptr;
};

class QLineEdit;
// Gives a text field the themed look: field colour, 1-wide line border with radius 8, inset 12
// at both sides, at least 36 high, 13.5 text in ink.
void applyThemeFieldBackground(QLineEdit* field);
