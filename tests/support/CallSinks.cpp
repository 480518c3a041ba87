/*
 * Loads two sound server modules that turn a silent sink into a microphone, and makes that the
 * default source. SetUp() starts the server before connecting to it and loading the sinks; members
 * are destroyed in reverse, so the modules are unloaded before the server object goes.
 */
#include "support/CallSinks.h"

#include "platform/PulseAudio.h"
#include "support/Pactl.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

CallSinks::CallSinks(PulseAudio& pulse)
{
    m_modules.append(
        pactl({"load-module", "module-null-sink", "sink_name=voice", "rate=16000", "channels=1"}));
    m_modules.append(pactl(
        {"load-module", "module-remap-source", "master=voice.monitor", "source_name=voicemic"}));
    m_ready = makeDefault("source", "voicemic", [&] { return pulse.defaultSourceName(); });
}

CallSinks::~CallSinks()
{
    // Moves the default off "voicemic" before the module behind it is unloaded.
    pactl({"set-default-source", "microphone"});
    // Last first: a remap source goes with the sink it records.
    for (auto module = m_modules.rbegin(); module != m_modules.rend(); ++module)
        pactl({"unload-module", *module});
}

void CallSinksTest::SetUp()
{
    ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
    own = std::make_unique<OwnSoundServer>();
    ASSERT_TRUE(own->ready());
    pulse = std::make_shared<PulseAudio>();
    ASSERT_TRUE(pulse->waitUntilReady());
    sinks = std::make_unique<CallSinks>(*pulse);
    ASSERT_TRUE(sinks->ready());
}
