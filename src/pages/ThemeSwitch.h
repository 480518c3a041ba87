#pragma once

#include <QAbstractButton>

// An on/off switch: a capsule in the accent colour when on, raised when off, with a round knob.
// Its label serves assistive technologies only and is not drawn.
class ThemeSwitch : public QAbstractButton
{
    Q_OBJECT

public:
    explicit ThemeSwitch(const QString& accessibleLabel, QWidget* parent = nullptr);

    // Shows the value without reporting a toggle (the model already holds it).
    void setOn(bool on);

    QSize sizeHint() const override { return {36, 20}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};
