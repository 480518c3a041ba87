#include "platform/MicrophoneStatus.h"

#include "platform/PulseAudio.h"

#include <QMetaObject>

MicrophoneStatus::MicrophoneStatus(std::shared_ptr<PulseAudio> pulse, QObject* parent)
    : QObject(parent)
    , m_pulse(std::move(pulse))
{
    // Subscribed before the first read, so no change can fall between the two.
    m_subscription = m_pulse->subscribe([this](PulseAudio::Notice notice) {
        switch (notice) {
        case PulseAudio::Notice::connected:
        case PulseAudio::Notice::disconnected:
        case PulseAudio::Notice::sourcesChanged:
            // On the loop thread: hand over to ours. A call still queued when this object is
            // destroyed is dropped with it.
            QMetaObject::invokeMethod(this, &MicrophoneStatus::update, Qt::QueuedConnection);
            break;
        case PulseAudio::Notice::defaultSourceChanged:
        case PulseAudio::Notice::defaultSinkChanged:
            break;
        }
    });
    m_available = m_pulse->hasCaptureSource();
}

MicrophoneStatus::~MicrophoneStatus()
{
    m_pulse->unsubscribe(m_subscription);
}

void MicrophoneStatus::update()
{
    const bool available = m_pulse->hasCaptureSource();
    if (available == m_available)
        return;
    m_available = available;
    emit changed();
}
