#include "platform/MicrophoneStatus.h"

#include "platform/PulseAudio.h"
#include "support/Pactl.h"
#include "support/PrivateSoundServer.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// The index of the module that made `source`, from pactl's short list.
QString moduleOf(const QString& argument)
{
    for (const QString& line : pactl({"list", "short", "modules"}).split('\n'))
        if (line.contains(argument))
            return line.section('\t', 0, 0);
    return {};
}

TEST(MicrophoneStatus, FollowsCaptureSourcesComingAndGoing)
{
    ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
    // It unloads the microphone: on a server of its own.
    OwnSoundServer own;
    ASSERT_TRUE(own.ready());

    auto pulse = std::make_shared<PulseAudio>();
    ASSERT_TRUE(pulse->waitUntilReady());
    MicrophoneStatus status(pulse);
    EXPECT_TRUE(status.isAvailable());
    int changes = 0;
    bool onMainThread = true;
    QObject::connect(&status, &MicrophoneStatus::changed, [&] {
        ++changes;
        onMainThread = onMainThread && QThread::currentThread() == qApp->thread();
    });

    // A second source, then the first one gone: a microphone is there all along.
    pactl({"load-module", "module-remap-source", "master=speakers.monitor", "source_name=spare"});
    const QString spare = moduleOf("source_name=spare");
    ASSERT_FALSE(spare.isEmpty());
    const QString microphone = moduleOf("source_name=microphone");
    ASSERT_FALSE(microphone.isEmpty());
    pactl({"unload-module", microphone});

    // The last one gone: reported once, after the changes before it were seen to change nothing.
    pactl({"unload-module", spare});
    ASSERT_TRUE(waitUntil([&] { return !status.isAvailable(); }));
    EXPECT_EQ(changes, 1);

    pactl({"load-module", "module-remap-source", "master=speakers.monitor",
           "source_name=microphone"});
    ASSERT_TRUE(waitUntil([&] { return status.isAvailable(); }));
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(onMainThread);
}

} // namespace
