#include "platform/PulseAudio.h"
#include "support/TestEnvironment.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "support/Pactl.h"
#include "support/PrivateSoundServer.h"
#include "support/SpeechPlayback.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {} // namespace

TEST(PulseAudio, KnowsTheDefaultsAndFollowsTheCaptureSources)
{
    ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
    // It unloads the microphone: on a server of its own.
    OwnSoundServer own;
    ASSERT_TRUE(own.ready());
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
    ASSERT_TRUE(makeDefault("source", "microphone", [&] { return pulse.defaultSourceName(); }));
    ASSERT_TRUE(waitUntil([&] { return pulse.hasCaptureSource(); }));
    EXPECT_TRUE(waitUntil([&] { return defaultNotices > 0; }));
    pulse.unsubscribe(id);
}

// PipeWire's pulse server can leave a long-lived connection unaware of a change of default, and
// keeps answering the old one: while a record stream is open, a fresh look finds the change, and
// the default monitor is then the new sink's.
TEST(PulseAudio, WhileRecordingAChangeOfDefaultThatTheConnectionMissedIsFound)
{
    ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
    OwnSoundServer own;
    ASSERT_TRUE(own.ready());
    PulseAudio pulse;
    ASSERT_TRUE(pulse.waitUntilReady());
    pactl({"load-module", "module-null-sink", "sink_name=third", "rate=16000", "channels=1"});
    pactl({"load-module", "module-remap-source", "master=third.monitor", "source_name=thirdmic",
           "channels=1"});
    ASSERT_TRUE(waitUntil([&] { return pulse.sourceDescription("thirdmic").has_value(); }));
    std::atomic<int> sinkNotices{0};
    std::atomic<int> sourceNotices{0};
    const int id = pulse.subscribe([&](PulseAudio::Notice notice) {
        sinkNotices += notice == PulseAudio::Notice::defaultSinkChanged;
        sourceNotices += notice == PulseAudio::Notice::defaultSourceChanged;
    });

    pulse.ignoreDefaultAnswersForTesting(true);
    auto recording = pulse.openRecord(QStringLiteral("@DEFAULT_MONITOR@"), {});
    EXPECT_EQ(recording->sourceName().toStdString(), "speakers.monitor");
    pactl({"set-default-sink", "third"});
    pactl({"set-default-source", "thirdmic"});
    EXPECT_TRUE(waitUntil([&] { return pulse.defaultSinkName() == QString("third"); }))
        << pulse.defaultSinkName().toStdString();
    EXPECT_TRUE(waitUntil([&] { return pulse.defaultSourceName() == QString("thirdmic"); }))
        << pulse.defaultSourceName().toStdString();
    EXPECT_EQ(sinkNotices, 1);
    EXPECT_EQ(sourceNotices, 1);
    const auto next = pulse.openRecord(QStringLiteral("@DEFAULT_MONITOR@"), {});
    EXPECT_EQ(next->sourceName().toStdString(), "third.monitor");
    pulse.unsubscribe(id);
}

TEST(PulseAudio, WithoutASinkThereIsNoDefaultSink)
{
    // The layout's "speakers" is the server's only sink; with it gone, neither server has a
    // default sink, whatever placeholder it names in its place.
    PrivateSoundServer server;
    ASSERT_TRUE(server.start());
    PulseAudio pulse(QStringLiteral("Ondrel"), server.address());
    ASSERT_TRUE(pulse.waitUntilReady());
    ASSERT_TRUE(waitUntil([&] { return pulse.defaultSinkName() == QString("speakers"); }));
    QString module;
    for (const QString& line :
         pactl({"-s", server.address(), "list", "short", "modules"}).split('\n')) {
        if (line.contains("sink_name=speakers")) {
            module = line.section('\t', 0, 0);
        }
    }
    ASSERT_FALSE(module.isEmpty());
    pactl({"-s", server.address(), "unload-module", module});
    EXPECT_TRUE(waitUntil([&] { return pulse.defaultSinkName().isEmpty(); }))
        << pulse.defaultSinkName().toStdString();
}

TEST(PulseAudio, RefusesAnUnknownSource)
{
    ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
    PulseAudio pulse;
    ASSERT_TRUE(pulse.waitUntilReady());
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

// A stream records in the format of the source it records from, the default one or one named,
// also as the default moves: the sources the server listed are asked for without a question
// first, and a listing mixed up between sources would show here.
TEST(PulseAudio, AStreamTakesTheFormatOfItsOwnSource)
{
    PrivateSoundServer server;
    ASSERT_TRUE(server.start());
    const auto onServer = [&](QStringList arguments) {
        pactl(QStringList{"-s", server.address()} + arguments);
    };
    // Sources of a format of their own: null sinks' monitors, which take the format asked for on
    // either server (a remap source on PipeWire takes the server's rate).
    onServer({"load-module", "module-null-sink", "sink_name=wide", "rate=48000", "channels=2"});
    onServer({"load-module", "module-null-sink", "sink_name=narrow", "rate=44100", "channels=1"});
    PulseAudio pulse(QStringLiteral("Ondrel"), server.address());
    ASSERT_TRUE(pulse.waitUntilReady());
    const auto reported = [&] { return pulse.defaultSourceName(); };
    ASSERT_TRUE(makeDefault("source", "wide.monitor", reported, {"-s", server.address()}));
    ASSERT_TRUE(waitUntil([&] { return pulse.sourceDescription("narrow.monitor").has_value(); }));

    struct Case
    {
        const char* asked;
        const char* defaultSource; // made the default first
        const char* recorded;
        int rate;
        int channels;
    };
    for (const Case& c : {Case{"", "wide.monitor", "wide.monitor", 48000, 2},
                          Case{"narrow.monitor", "wide.monitor", "narrow.monitor", 44100, 1},
                          Case{"speakers.monitor", "wide.monitor", "speakers.monitor", 16000, 1},
                          Case{"", "narrow.monitor", "narrow.monitor", 44100, 1}}) {
        SCOPED_TRACE(std::string("asked \"") + c.asked + "\" with the default " + c.defaultSource);
        ASSERT_TRUE(makeDefault("source", c.defaultSource, reported, {"-s", server.address()}));
        const auto stream = pulse.openRecord(c.asked, {});
        EXPECT_EQ(stream->sourceName().toStdString(), c.recorded);
        EXPECT_EQ(stream->rate(), c.rate);
        EXPECT_EQ(stream->channels(), c.channels);
    }
}

// A stream whose consumer is readied before it connects records from its connection, with no
// round trip to unpause it; one without stays paused until started; a refused format opens
// nothing.
TEST(PulseAudio, AStreamWhoseConsumerIsReadiedFirstRecordsFromItsConnection)
{
    ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
    PulseAudio pulse;
    ASSERT_TRUE(pulse.waitUntilReady());
    QTemporaryDir folder;
    // The null sink renders only while something plays.
    const SpeechPlayback::Background silence(SpeechPlayback::silenceFile(30, folder.path()));

    int formats = 0;
    int rate = 0;
    int channels = 0;
    std::atomic<qint64> running = 0;
    PulseRecordStream::Callbacks ready;
    ready.onFormat = [&](int r, int c) {
        ++formats;
        rate = r;
        channels = c;
    };
    ready.onData = [&](const float*, size_t frames) { running += qint64(frames); };
    const auto stream = pulse.openRecord("@DEFAULT_MONITOR@", ready);
    EXPECT_EQ(formats, 1);
    EXPECT_EQ(rate, 16000);
    EXPECT_EQ(channels, 1);

    std::atomic<qint64> paused = 0;
    PulseRecordStream::Callbacks plain;
    plain.onData = [&](const float*, size_t frames) { paused += qint64(frames); };
    const auto waiting = pulse.openRecord("@DEFAULT_MONITOR@", plain);
    const qint64 before = running;
    // Never started, it delivers; the other, not started either, has delivered nothing meanwhile.
    EXPECT_TRUE(waitUntil([&] { return running - before > 3200; }, 10000)) << running;
    EXPECT_EQ(paused, 0);

    PulseRecordStream::Callbacks refusing;
    refusing.onFormat = [](int, int) {
        throw PulseError("The sound source has no usable format.");
    };
    refusing.onData = [](const float*, size_t) { ADD_FAILURE() << "a refused stream delivered"; };
    EXPECT_THROW(pulse.openRecord("@DEFAULT_MONITOR@", refusing), PulseError);
}
