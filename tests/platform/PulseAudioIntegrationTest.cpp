#include "platform/PulseAudio.h"
#include "support/TestEnvironment.h"

#include <QProcess>
#include <QTest>

#include "support/Pactl.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {} // namespace

TEST(PulseAudio, KnowsTheDefaultsAndFollowsTheCaptureSources)
{
    ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
    PulseAudio pulse;
    ASSERT_TRUE(pulse.waitUntilReady());
    EXPECT_EQ(pulse.defaultSourceName().toStdString(), "microphone");
    EXPECT_EQ(pulse.defaultSinkName().toStdString(), "speakers");
    EXPECT_EQ(pulse.sourceDescription("microphone").value_or("").toStdString(), "Microphone");
    EXPECT_EQ(pulse.sourceDescription("nothing"), std::nullopt);
    EXPECT_TRUE(pulse.hasCaptureSource());
    EXPECT_FALSE(pulse.lacksCaptureSource());

    std::atomic<int> sourceNotices{0};
    std::atomic<int> defaultNotices{0};
    const int id = pulse.subscribe([&](PulseAudio::Notice notice) {
        sourceNotices += notice == PulseAudio::Notice::sourcesChanged;
        defaultNotices += notice == PulseAudio::Notice::defaultSourceChanged;
    });

    // Without the microphone only the speakers' monitor is left, and a monitor is no microphone.
    QString module;
    for (const QString& line : pactl({"list", "short", "modules"}).split('\n')) {
        if (line.contains("source_name=microphone")) {
            module = line.section('\t', 0, 0);
        }
    }
    ASSERT_FALSE(module.isEmpty());
    pactl({"unload-module", module});
    ASSERT_TRUE(waitUntil([&] { return !pulse.hasCaptureSource(); }, 3000));
    EXPECT_TRUE(pulse.lacksCaptureSource()); // connected, and no microphone
    // The notice follows the change it tells of.
    EXPECT_TRUE(waitUntil([&] { return sourceNotices > 0; }, 3000));

    pactl({"load-module", "module-remap-source", "master=speakers.monitor",
           "source_name=microphone", "source_properties=device.description=Microphone"});
    pactl({"set-default-source", "microphone"});
    ASSERT_TRUE(waitUntil([&] { return pulse.hasCaptureSource(); }, 3000));
    ASSERT_TRUE(
        waitUntil([&] { return pulse.defaultSourceName() == QString("microphone"); }, 3000));
    EXPECT_TRUE(waitUntil([&] { return defaultNotices > 0; }, 3000));
    pulse.unsubscribe(id);
}

TEST(PulseAudio, RefusesSourceNamesThatWouldChangeTheModuleArguments)
{
    ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
    PulseAudio pulse;
    ASSERT_TRUE(pulse.waitUntilReady());
    EXPECT_THROW(pulse.loadEchoCanceller("microphone sink_master=other"), PulseError);
    EXPECT_THROW(pulse.openRecord("no-such-source", {}), PulseError);
}

TEST(PulseAudio, RecordsTheDefaultSinksMonitorByItsSpecialName)
{
    ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
    PulseAudio pulse;
    ASSERT_TRUE(pulse.waitUntilReady());
    const auto stream = pulse.openRecord("@DEFAULT_MONITOR@", {});
    EXPECT_EQ(stream->sourceName().toStdString(), "speakers.monitor");
    EXPECT_EQ(stream->rate(), 16000);
    EXPECT_EQ(stream->channels(), 1);
}
