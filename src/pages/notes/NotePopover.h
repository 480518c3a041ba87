#pragma once

#include <QFrame>

class QVBoxLayout;

// A small pop-up attached to a button: a column (gap 12, margin 20) of a fixed width on the
// canvas colour, outlined so it stands out from the page without a compositor's shadow. A click
// outside it or Escape closes it, as for any pop-up window.
class NotePopover : public QFrame
{
    Q_OBJECT

public:
    NotePopover(int width, QWidget* parent);

    QVBoxLayout* column() const { return m_column; }
    // Shows it under the anchor, or over it where there is no room below, inside the anchor's
    // window (on its screen when the window is too small for it).
    void showBelow(QWidget* anchor);

signals:
    void closed();

protected:
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* m_column;
};
