#pragma once

#include "app/RecorderPillHost.h"
#include "pages/notes/RecorderPill.h"
#include "panels/PanelSupport.h"

#include <QPointer>

#include <functional>

// Owns the pill's state and its floating panel: makes the panel, places it 24 inside the
// bottom-left corner of the available area of the screen under the pointer, and moves it while
// it is dragged, kept 8 inside the available area of the screen it lands on. Geometry is worked
// out in overlay coordinates (y upward) and flipped once where the window is placed.
class RecorderPillController : public QObject, public RecorderPillHost
{
    Q_OBJECT

public:
    static constexpr qreal defaultInset = 24;
    static constexpr int shadowMargin = 10;

    // `compositing`: whether translucent windows blend; without, the capsule is cut out with a
    // window mask and has no shadow.
    explicit RecorderPillController(ScreenEnvironment screens = ScreenEnvironment::fromQt(),
                                    std::function<bool()> compositing = {},
                                    QObject* parent = nullptr);
    ~RecorderPillController() override;

    RecorderPillState& state() { return m_state; }
    // The panel while the pill is on screen; null while hidden.
    RecorderPill* panel() const { return m_panel; }

    // Makes and places the panel when there is none; shows a hidden one where it was; leaves a
    // visible one alone.
    void show() override;
    // Orders the panel out and drops it: the next show starts at the default place.
    void hide() override;
    void setClock(const QString& clock) override { m_state.setClock(clock); }
    void setActions(std::function<void()> onStop, std::function<void()> onHighlight,
                    std::function<void()> onOpen) override;

    // The capsule's frame in overlay coordinates; empty without a panel.
    QRectF frame() const;

private:
    void makePanel();
    void move(const QPointF& from, const QPointF& to);
    void setFrameOrigin(const QPointF& origin);

    ScreenEnvironment m_screens;
    std::function<bool()> m_compositing;
    RecorderPillState m_state;
    QPointer<RecorderPill> m_panel;
    int m_margin = 0;
};
