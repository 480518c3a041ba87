#pragma once

#include "desktop/PlacementState.h"
#include "panels/PanelSupport.h"

#include <QColor>
#include <QPointer>
#include <QWidget>

class QAbstractButton;
class CloseCircleButton;
class PlainTextButton;
class Spinner;

// The placement prompt's strip, 370 x 58: a text-cursor mark, the message on one line, Copy
// and a dismiss button; while inserting, a spinner and "Inserting…" without buttons.
class PlacementPrompt : public QWidget
{
    Q_OBJECT

public:
    PlacementPrompt(PlacementState* state, const QColor& accent, QWidget* parent = nullptr);

    static constexpr QSize panelSize{370, 58};

    QAbstractButton* copyButton() const;
    QAbstractButton* dismissButton() const;
    // The text as shown, cut at the end when too long.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    QRect textArea() const;

    QPointer<PlacementState> m_state;
    QColor m_accent;
    PlainTextButton* m_copy;
    CloseCircleButton* m_dismiss;
    Spinner* m_spinner;
};

// Owns the placement prompt: created on the first show after a hide, placed at the top right
// of the screen under the pointer on every show, released on hide.
class PlacementOverlayController : public QObject
{
    Q_OBJECT

public:
    explicit PlacementOverlayController(QObject* parent = nullptr);
    PlacementOverlayController(ScreenEnvironment environment, QObject* parent = nullptr);
    ~PlacementOverlayController() override;

    PlacementState* state() const { return m_state; }
    PlacementPrompt* panel() const { return m_panel; }

    void show(const QString& message);
    void hide();

    // Whether a compositing manager blends the panel's corners; by default asked of the X
    // server when the panel is made. Tests replace it.
    std::function<bool()> compositing = &FloatingPanel::compositing;

private:
    std::function<void(PlacementPrompt*)> m_place;
    PlacementState* m_state;
    QPointer<PlacementPrompt> m_panel;
};
