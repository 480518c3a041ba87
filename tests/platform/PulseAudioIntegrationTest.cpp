#include "platform/PulseAudio.h"
#include "support/TestEnvironment.h"

#include <QProcess>
#include <QTest>

#include "support/Pactl.h"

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
    QTRY_VERIFY_WITH_TIMEOUT(!pulse.hasCaptureSource(), 3000);
    EXPECT_TRUE(pulse.lacksCaptureSource()); // connected, and no microphone
    EXPECT_GT(sourceNotices, 0);

    pactl({"load-module", "module-remap-source", "master=speakers.monitor",
           "source_name=microphone", "source_properties=device.description=Microphone"});
    pactl({"set-default-source", "microphone"});
    QTRY_VERIFY_WITH_TIMEOUT(pulse.hasCaptureSource(), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(pulse.defaultSourceName(), QString("microphone"), 3000);
    EXPECT_GT(defaultNotices, 0);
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
