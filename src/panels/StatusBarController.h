#pragma once

#include "panels/MenuPopoverView.h"
#include "records/DictationPhase.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <optional>

// What the tray item shows, read from the application model on every refresh.
struct StatusBarState
{
    DictationPhase phase;
    QString statusTitle;
    // Elapsed time of the running notes recording; absent when none runs (or notes are absent).
    std::optional<qint64> notesElapsedMs;
};

// The program's tray item: a round symbol per state (red while a notes recording runs), the
// status in its tooltip, and the popover on a click. Without a tray host the program is still
// reached through its shortcut and main window; that is said once in the log and to the owner.
class StatusBarController : public QObject
{
    Q_OBJECT

public:
    struct Model
    {
        std::function<StatusBarState()> state;
        std::function<MenuPopoverState()> popoverState;
        MenuPopoverActions actions;
        std::function<void()> prepareTarget;
        // The colour the tray's host asks icons to take, when it says; else the icon is drawn
        // light with a dark rim, which reads on light and dark panels alike.
        std::function<std::optional<QColor>()> trayForeground;
    };

    explicit StatusBarController(Model model, QObject* parent = nullptr);
    ~StatusBarController() override;

    // Installs the tray item once; later calls do nothing.
    void installStatusItem();
    // The model's change notice: each one schedules its own refresh on the event loop.
    void modelChanged();
    void togglePopover();

    // Told once when no tray host is present at installation.
    std::function<void()> onTrayUnavailable;

    // What the item shows now.
    QSystemTrayIcon* statusItem() const { return m_statusItem.get(); }
    QString symbolName() const { return m_symbol; }
    bool isTemplate() const { return m_template; }
    // The glyph's colour and whether it has the dark rim.
    QColor iconColor() const { return m_iconColor; }
    bool isIconOutlined() const { return m_iconOutlined; }
    QString title() const { return m_title; }
    QString statusText() const { return m_statusText; }
    MenuPopoverView* popover() const { return m_popover; }

    // Minutes and two-digit seconds, from an hour on hours, minutes and seconds: "1:05",
    // "1:00:00".
    static QString clock(qint64 milliseconds);

    // The icon's place on the screen, when the tray host reports one.
    std::optional<QRect> iconGeometry() const;

private:
    void refresh();
    QRect iconAnchor() const;

    Model m_model;
    QPointer<MenuPopoverView> m_popover;
    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    QString m_symbol;
    bool m_template = true;
    QColor m_iconColor;
    bool m_iconOutlined = false;
    QString m_title;
    QString m_statusText;
    qint64 m_closedAt = -1;
};
