#pragma once

#include "records/DictationShortcut.h"

#include <QLabel>
#include <QWidget>

#include <functional>
#include <optional>

class KeyMonitor;
class ThemedButton;
struct KeyPress;

// The control that picks a global shortcut: a button showing the current one; clicked, it
// listens to the next key press inside the program and offers the captured shortcut to the
// caller. Escape, an accepted shortcut, the button and leaving the screen end listening.
class ShortcutRecorder : public QWidget
{
    Q_OBJECT

public:
    ShortcutRecorder(KeyMonitor& monitor, const DictationShortcut& shortcut, const QString& purpose,
                     QWidget* parent = nullptr);
    ~ShortcutRecorder() override;

    void setShortcut(const DictationShortcut& shortcut);
    void setError(const std::optional<QString>& error);

    // Offers a captured shortcut; true when the caller took it.
    std::function<bool(const DictationShortcut&)> onSet;
    std::function<void()> onClearError;

    bool isRecording() const { return m_isRecording; }
    std::optional<QString> captureMessage() const { return m_captureMessage; }
    ThemedButton* button() const { return m_button; }
    QLabel* messageLabel() const { return m_messageLabel; }
    QLabel* errorLabel() const { return m_errorLabel; }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void startRecording();
    void stopRecording();
    bool handle(const KeyPress& press);
    void refresh();

    KeyMonitor& m_monitor;
    DictationShortcut m_shortcut;
    std::optional<QString> m_error;
    QString m_purpose;
    bool m_isRecording = false;
    std::optional<int> m_token;
    std::optional<QString> m_captureMessage;
    ThemedButton* m_button;
    QLabel* m_messageLabel;
    QLabel* m_errorLabel;
};
