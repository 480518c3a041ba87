#pragma once

#include <QAbstractButton>

#include <functional>

// A moment's clock time in a capsule. A playable chip is a button that plays from the moment;
// otherwise it shows the time alone and ignores clicks.
class TimeChip : public QAbstractButton
{
    Q_OBJECT

public:
    TimeChip(qint64 ms, bool playable, std::function<void()> action, QWidget* parent = nullptr);

    qint64 ms() const { return m_ms; }
    bool isPlayable() const { return m_playable; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    qint64 m_ms;
    bool m_playable;
};
