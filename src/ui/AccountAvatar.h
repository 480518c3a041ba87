#pragma once

#include <QWidget>

// A round avatar on the raised colour: the account's initial, or a person figure when there is
// no account to show.
class AccountAvatar : public QWidget
{
    Q_OBJECT

public:
    AccountAvatar(int diameter, qreal letterSize, QWidget* parent = nullptr);

    // Empty: the person figure.
    void setInitial(const QString& initial);
    const QString& initial() const { return m_initial; }

    QSize sizeHint() const override { return {m_diameter, m_diameter}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_diameter;
    qreal m_letterSize;
    QString m_initial;
};
