/*
 * Answers which other programs record from an input and whether the default input is running,
 * using only the state that `PulseAudio` reports at the moment of the call.
 */
#include "audio/AudioDevices.h"

#include "platform/PulseAudio.h"

#include <QCoreApplication>

QStringList AudioDevices::bundleIDsRecordingInput(const PulseAudio& pulse)
{
    QStringList ids;
    const qint64 ownProcess = QCoreApplication::applicationPid();
    for (const auto& output : pulse.sourceOutputs()) {
        if (output.onMonitor || output.ownedByModule || output.processId == ownProcess) {
            continue;
        }
        // A stream with neither an application id nor a binary name is left out.
        const QString id =
            output.applicationId.isEmpty() ? output.processBinary : output.applicationId;
        if (!id.isEmpty()) {
            ids.append(id);
        }
    }
    return ids;
}

bool AudioDevices::defaultInputRunning(const PulseAudio& pulse)
{
    const QString source = pulse.defaultSourceName();
    return !source.isEmpty() && pulse.isSourceRunning(source);
}
