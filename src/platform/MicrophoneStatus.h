#pragma once

#include <QObject>

#include <memory>

class PulseAudio;

// Whether a microphone (a capture source) is there, as a value the main thread reads without
// asking the sound server. Follows the server's notices about sources coming and going and the
// server itself connecting and going away; the change is reported on this object's thread.
class MicrophoneStatus final : public QObject
{
    Q_OBJECT

public:
    // `pulse` must not be null.
    explicit MicrophoneStatus(std::shared_ptr<PulseAudio> pulse, QObject* parent = nullptr);
    ~MicrophoneStatus() override;

    bool isAvailable() const { return m_available; }

signals:
    // isAvailable() changed.
    void changed();

private:
    void update();

    std::shared_ptr<PulseAudio> m_pulse;
    int m_subscription = -1;
    bool m_available = false;
};
