#pragma once

#include "service/AccountModel.h"

#include <QAbstractButton>

#include <functional>

class AccountAvatar;
class QLabel;

// The sidebar's account row: who is signed in, as one button that opens the account settings.
class AccountRow : public QAbstractButton
{
    Q_OBJECT

public:
    AccountRow(const AccountState& state, std::function<void()> action, QWidget* parent = nullptr);

    void setState(const AccountState& state);

    // The line under the title for a state.
    static QString detail(const AccountState& state);

    QLabel* titleLabel() const { return m_title; }
    QLabel* detailLabel() const { return m_detail; }
    AccountAvatar* avatar() const { return m_avatar; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void elideTexts();

    QString m_titleText;
    QString m_detailText;
    std::function<void()> m_action;
    AccountAvatar* m_avatar;
    QLabel* m_title;
    QLabel* m_detail;
};
