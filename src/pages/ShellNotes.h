#pragma once

#include <QObject>

#include <optional>

// What the main window's shell reads of the notes controller: the running time of a meeting
// recording, and clearing the selected note so the meetings page opens on its list.
class ShellNotes : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Milliseconds recorded so far; none while no meeting recording runs.
    virtual std::optional<qint64> recordingElapsedMs() const = 0;
    virtual void clearSelection() = 0;

signals:
    // The recording started, stopped or its time moved on.
    void recordingChanged();
};
