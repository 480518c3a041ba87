/*
 * Waits for the server in short slices, asking between them whether the caller still wants the
 * wait.
 */
#include "audio/SoundServerWait.h"

#include "platform/PulseAudio.h"

#include <algorithm>

bool waitForSoundServer(PulseAudio& pulse, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& cancelled, std::stop_token stop)
{
    constexpr std::chrono::milliseconds slice(25);
    while (!cancelled() && !stop.stop_requested()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Clamped at zero, so a deadline already past still gets one immediate look at the server.
        if (pulse.waitUntilReady(std::clamp(left, std::chrono::milliseconds(0), slice), stop)) {
            return true;
        }
        if (left <= slice) {
            return false;
        }
    }
    return false;
}
