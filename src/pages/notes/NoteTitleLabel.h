#pragma once

#include <QLabel>

#include <functional>

// A note's title, wrapped onto at most two lines and cut at the end of the second with "…"; a
// click on it, or its accessible action, starts a rename.
class NoteTitleLabel : public QLabel
{
    Q_OBJECT

public:
    static constexpr int maxLines = 2;
    std::function<void()> onClick;

    explicit NoteTitleLabel(QWidget* parent = nullptr);

    void setTitle(const QString& title);
    const QString& title() const { return m_title; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void fit();

    QString m_title;
};
