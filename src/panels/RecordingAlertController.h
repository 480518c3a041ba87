#pragma once

#include "panels/PanelSupport.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;
class Spinner;

// The alert's content: status mark and title, detail, an optional action button, and a close
// button. Escape closes and Return runs the action once the user has clicked into the alert.
class RecordingAlertView : public QWidget
{
    Q_OBJECT

public:
    RecordingAlertView(const QString& title, const QString& detail,
                       const std::optional<QString>& actionTitle, bool isWorking, bool isSuccess,
                       std::function<void()> performAction, std::function<void()> dismiss,
                       QWidget* parent = nullptr);

    QAbstractButton* actionButton() const { return m_action; }
    QAbstractButton* closeButton() const { return m_close; }
    // The status symbol's name; empty while working (a spinner shows instead).
    QString statusSymbol() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QLabel* m_title = nullptr;
    QLabel* m_detail = nullptr;
    bool m_isWorking;
    bool m_isSuccess;
    std::function<void()> m_performAction;
    std::function<void()> m_dismiss;
    QAbstractButton* m_action = nullptr;
    QAbstractButton* m_close = nullptr;
    Spinner* m_spinner = nullptr;
};

// Shows one floating notice at a time at the top right of the main screen, optionally with a
// double beep (the second 0.25 s after the first, whatever happens to the alert meanwhile).
class RecordingAlertController : public QObject
{
    Q_OBJECT

public:
    explicit RecordingAlertController(QObject* parent = nullptr);
    RecordingAlertController(const ScreenEnvironment& environment, std::function<void()> beep,
                             QObject* parent = nullptr);
    ~RecordingAlertController() override;

    void show(const QString& title, const QString& detail, bool playSound,
              const std::optional<QString>& actionTitle = std::nullopt,
              const std::optional<QUuid>& entryID = std::nullopt, bool isWorking = false,
              bool isSuccess = false, std::function<void()> action = {});
    void dismiss();

    RecordingAlertView* panel() const { return m_panel; }
    const std::optional<QUuid>& entryID() const { return m_entryID; }
    const QString& title() const { return m_title; }
    const std::optional<QString>& actionTitle() const { return m_actionTitle; }

    std::function<void()> onOpenHistory;
    // Whether a compositing manager blends the panel's corners; by default asked of the X
    // server when the panel is made. Tests replace it.
    std::function<bool()> compositing = &FloatingPanel::compositing;

private:
    void performAction();

    std::function<QPointF(const QSizeF&)> m_place;
    std::function<void()> m_beep;
    QPointer<RecordingAlertView> m_panel;
    std::optional<QUuid> m_entryID;
    QString m_title;
    std::optional<QString> m_actionTitle;
    std::function<void()> m_action;
};
