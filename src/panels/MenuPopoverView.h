#pragma once

#include "desktop/MenuPopoverState.h"

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

class QVBoxLayout;
class Spinner;

// One command row of the popover: symbol, title and optional detail, and at the right a
// shortcut or clock, or a spinner. Dimmed to half and deaf to clicks when disabled.
class PopoverRow : public QAbstractButton
{
    Q_OBJECT

public:
    struct Content
    {
        QString symbol;
        QString title;
        std::optional<QString> detail;
        std::optional<QString> trailing;
        bool showsProgress = false;
        QColor tint;
        bool enabled = true;
    };

    explicit PopoverRow(const Content& content, QWidget* parent = nullptr);

    const Content& content() const { return m_content; }
    bool showsDetail() const;
    bool showsTrailing() const;
    QColor symbolColor() const;
    QColor trailingColor() const;
    // The width left to the title and detail beside the trailing text or spinner.
    int textWidth() const;
    static QFont trailingFont();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Content m_content;
    Spinner* m_spinner = nullptr;
};

// The popover's content, 300 wide: dictation row, notes row, the message line when there is
// one, a rule, and the row that opens the main window.
class MenuPopoverContent : public QWidget
{
    Q_OBJECT

public:
    MenuPopoverContent(const MenuPopoverState& state, const MenuPopoverActions& actions,
                       QWidget* parent = nullptr);

    void setState(const MenuPopoverState& state);
    const MenuPopoverState& state() const { return m_state; }

    PopoverRow* dictationRow() const { return m_dictation; }
    PopoverRow* notesRow() const { return m_notes; }
    PopoverRow* openRow() const { return m_open; }
    // The message line, or null when there is no message.
    QWidget* messageLine() const { return m_message; }
    QString messageSymbol() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();

    MenuPopoverState m_state;
    MenuPopoverActions m_actions;
    QVBoxLayout* m_layout;
    PopoverRow* m_dictation = nullptr;
    PopoverRow* m_notes = nullptr;
    PopoverRow* m_open = nullptr;
    QWidget* m_message = nullptr;
};

// The popover window: a frameless popup that closes on a click outside it, placed under (or
// above) a tray icon, or at the pointer where the tray gives no place.
class MenuPopoverView : public QWidget
{
    Q_OBJECT

public:
    MenuPopoverView(std::function<MenuPopoverState()> readState, MenuPopoverActions actions,
                    QWidget* parent = nullptr);

    MenuPopoverContent* content() const { return m_content; }
    // Reads the state again; the owner calls it on each change notice of the model.
    void refresh();
    // Opens next to the anchor (a tray icon's rectangle, or a point as an empty rectangle).
    void popup(const QRect& anchor);

    // Run every time the content is shown.
    std::function<void()> onShown;

    // Where a popup of `size` goes for an anchor within a screen's available area: centred
    // under the anchor, or above it when there is no room below, kept inside the area.
    static QPoint placement(const QSize& size, const QRect& anchor, const QRect& available);

signals:
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::function<MenuPopoverState()> m_readState;
    MenuPopoverContent* m_content;
};
