#pragma once

#include "support/PrivateSoundServer.h"

#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

class PulseAudio;

// The two sides of a call on the test sound server: the user's voice goes to a sink of its own,
// "voice", whose monitor becomes the default microphone; the far side plays on "speakers", the
// default sink. Put back as it was when this goes. Adds a test failure when the server does not
// take the microphone within the wait.
class CallSinks
{
public:
    static inline const char* voiceSink = "voice";
    static inline const char* farSink = "speakers";

    explicit CallSinks(PulseAudio& pulse);
    ~CallSinks();
    CallSinks(const CallSinks&) = delete;
    CallSinks& operator=(const CallSinks&) = delete;

    bool ready() const { return m_ready; }

private:
    QStringList m_modules;
    bool m_ready = false;
};

// A test on the two sides of a call, with a folder and a sound server of its own: the sinks are
// modules the test loads.
class CallSinksTest : public ::testing::Test
{
protected:
    void SetUp() override;

    std::unique_ptr<OwnSoundServer> own;
    std::shared_ptr<PulseAudio> pulse;
    std::unique_ptr<CallSinks> sinks;
    QTemporaryDir dir;
};
