#pragma once

#include "panels/FieldMicrophoneController.h"

#include <QWidget>

// Both looks of the field microphone beside a sample message field, for the developer preview.
class FieldMicrophoneGallery : public QWidget
{
    Q_OBJECT

public:
    FieldMicrophoneGallery(FieldMicrophoneState* idleState, FieldMicrophoneState* recordingState,
                           QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
