#pragma once

#include <QColor>
#include <QWidget>

class QTimer;

// A small indeterminate progress indicator: an arc that turns while the indicator is shown.
class BusyIndicator : public QWidget
{
    Q_OBJECT

public:
    explicit BusyIndicator(int size = 16, const QColor& color = QColor(),
                           QWidget* parent = nullptr);

    QSize sizeHint() const override { return {m_size, m_size}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int m_size;
    QColor m_color;
    int m_angle = 0;
    QTimer* m_timer;
};
