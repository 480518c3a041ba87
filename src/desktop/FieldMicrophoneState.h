#pragma once

#include <QObject>

#include <functional>

// Whether the field microphone shows its stop look, and what a press calls.
class FieldMicrophoneState : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    bool isRecording() const { return m_isRecording; }
    void setIsRecording(bool value)
    {
        if (value != m_isRecording) {
            m_isRecording = value;
            emit changed();
        }
    }

    std::function<void()> onToggle;

signals:
    void changed();

private:
    bool m_isRecording = false;
};
