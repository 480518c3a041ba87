#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

class PulseAudio;

// Waits until the sound server is connected, until `deadline`, until a stop is requested
// through `stop` (at once), or until `cancelled` says the wait is no longer wanted (checked every
// few tens of milliseconds), so a source's stop() never waits behind a reconnecting server.
// Returns whether the server is ready. Takes no lock.
bool waitForSoundServer(PulseAudio& pulse, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& cancelled, std::stop_token stop = {});
