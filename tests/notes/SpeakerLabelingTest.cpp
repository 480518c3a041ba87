/*
 * Pins down how words get their speakers from two loudness curves, the microphone's and the
 * computer audio's, with one value per 50 ms. The tests follow the path of the data: sections are
 * placed on the curves, calibration derives a leak factor and two typical levels from them,
 * labelling compares the curves under each word and settles short unclear words by their
 * neighbours, and the assembly gives the speakers of whole sections. The envelopes are built by
 * hand, so the expected numbers can be worked out on paper. Labelling is handed no calibration,
 * only words and an envelope, so changing a level or a frame count can move results in more than
 * one way.
 */
#include "notes/processing/NoteAssembly.h"
#include "notes/processing/SpeakerLabeler.h"

#include <gtest/gtest.h>

namespace {

// An envelope of `frames` silent frames with the given levels from frame `from` to `to`.
struct Levels
{
    // Frame indices, not milliseconds, with `to` left out: {28, 40} covers 1400 to 2000 ms.
    qint64 from;
    qint64 to;
    float microphone;
    float system;
};
// Stretches must lie within `frames`, as nothing checks the index. Each one writes both curves, so
// where two overlap the later one wins, its zeros included.
EnergyEnvelope envelopeOf(qint64 frames, const std::vector<Levels>& stretches)
{
    EnergyEnvelope e;
    e.microphone.assign(size_t(frames), 0.0f);
    e.system.assign(size_t(frames), 0.0f);
    for (const Levels& l : stretches)
        for (qint64 f = l.from; f < l.to; ++f) {
            e.microphone[size_t(f)] = l.microphone;
            e.system[size_t(f)] = l.system;
        }
    return e;
}

// 50 ms frames. 0..1050 ms: the computer audio rising from 0.02, heard by the microphone at
// 0.90 to 1.30 times its level; 1050..2050 ms: the user alone, rising from 0.02.
EnergyEnvelope leaking()
{
    EnergyEnvelope e;
    for (int f = 0; f < 21; ++f) {
        // At f = 10 the computer audio is 0.03 and the ratio 1.10, which puts the microphone at
        // 0.033. The ratio grows with the frame, so the percentile that calibration picks can be
        // read off the index.
        const float system = 0.02f + 0.001f * float(f);
        e.system.push_back(system);
        e.microphone.push_back((0.9f + 0.02f * float(f)) * system);
    }
    for (int f = 0; f < 20; ++f) {
        e.system.push_back(0.0f);
        e.microphone.push_back(0.02f + 0.001f * float(f));
    }
    return e;
}

// Only the times matter to these tests, so every word has the same text.
TimedWord word(qint64 startMs, qint64 endMs)
{
    return {"w", startMs, endMs, 0};
}

} // namespace

TEST(EnergyEnvelopeTest, PlacingSections)
{
    EnergyEnvelope e;
    // 60,000 ms is frame 1200. The curves given have two and three frames, and both end at 1202:
    // the shorter one decides, and the third computer audio frame is dropped. The gap before the
    // section is filled with silence.
    e.place(60'000, {0.5f, 0.5f}, {0.1f, 0.1f, 0.1f});
    ASSERT_EQ(e.microphone.size(), 1202u);
    ASSERT_EQ(e.system.size(), 1202u);
    EXPECT_EQ(e.microphone[1199], 0.0f);
    EXPECT_EQ(e.microphone[1200], 0.5f);
    EXPECT_EQ(e.system[1201], 0.1f);

    // The later section's frames replace the earlier one's in their shared stretch.
    e.place(60'050, {0.9f, 0.9f}, {0.2f, 0.2f});
    EXPECT_EQ(e.microphone[1200], 0.5f);
    EXPECT_EQ(e.microphone[1201], 0.9f);
    EXPECT_EQ(e.microphone[1202], 0.9f);
    EXPECT_EQ(e.system.size(), 1203u);

    // No frames: nothing but the gap.
    e.place(70'000, {}, {});
    // 70,000 ms is frame 1400, so both curves grow up to the section's start and no further.
    EXPECT_EQ(e.microphone.size(), 1400u);
    EXPECT_EQ(e.system.size(), 1400u);
}

TEST(SpeakerLabelerTest, Calibration)
{
    struct Case
    {
        const char* name;
        EnergyEnvelope envelope;
        SpeakerLabeler::Calibration expected;
    };
    // The 19 and 20 frame cases differ only in length and mark where a leak starts to be measured;
    // the ratio there is 10, hence the cap. In the leaking case the 21 ratios run from 0.90 in
    // steps of 0.02, and the 20th percentile is index 4, 0.98; index 16 of the computer audio is
    // 0.036. With the leak subtracted, 10 of those frames keep at least 0.004 in the microphone,
    // none above 0.0128. With the user's 20 frames that makes 30 values, whose index 23 is the
    // user's fourteenth, 0.033.
    const std::vector<Case> cases = {
        {"nothing measurable: defaults", envelopeOf(5, {{0, 5, 0.3f, 0.3f}}), {0.0f, 0.05f, 0.05f}},
        {"19 frames of computer audio: no leak",
         envelopeOf(19, {{0, 19, 0.1f, 0.01f}}),
         {0.0f, 0.1f, 0.01f}},
        {"a leak above 8 is capped at 8",
         envelopeOf(20, {{0, 20, 0.1f, 0.01f}}),
         {8.0f, 0.1f - 8.0f * 0.01f, 0.01f}},
        {"a leaking microphone: the leak is the 20th percentile of the ratios, the levels the "
         "80th of what is left and of the computer audio",
         leaking(),
         {0.98f, 0.033f, 0.036f}},
        {"levels at the thresholds are collected",
         envelopeOf(40, {{0, 20, 0.004f, 0.0f}, {20, 40, 0.0f, 0.002f}}),
         {0.0f, 0.004f, 0.002f}},
    };
    for (const Case& c : cases) {
        const SpeakerLabeler::Calibration got = SpeakerLabeler::calibrate(c.envelope);
        // Compared with a tolerance of a few float steps, since values such as 0.1 - 8 * 0.01
        // carry rounding.
        EXPECT_FLOAT_EQ(got.leak, c.expected.leak) << c.name;
        EXPECT_FLOAT_EQ(got.microphoneLevel, c.expected.microphoneLevel) << c.name;
        EXPECT_FLOAT_EQ(got.systemLevel, c.expected.systemLevel) << c.name;
    }
}

TEST(SpeakerLabelerTest, LabelsByLevel)
{
    struct Case
    {
        const char* name;
        EnergyEnvelope envelope;
        TimedWord word;
        QString expected;
    };
    // The four-frame cases are too short to calibrate, so both sides get the default level of 0.05
    // and the plain ratio decides: 0.0775 / 0.05 = 1.55 stays unclear, 0.0825 / 0.05 = 1.65 is
    // enough. On the leaking envelope the first word covers frames 0 to 4, whose ratios of 0.90 to
    // 0.98 do not exceed the measured leak, so nothing of the microphone is left to count as the
    // user.
    const std::vector<Case> cases = {
        {"microphone alone", envelopeOf(10, {{0, 10, 0.02f, 0.0f}}), word(0, 500), "you"},
        {"computer audio alone at the threshold", envelopeOf(10, {{0, 10, 0.0f, 0.002f}}),
         word(0, 50), "them"},
        {"microphone at the threshold", envelopeOf(10, {{0, 10, 0.004f, 0.0f}}), word(0, 50),
         "you"},
        {"neither", envelopeOf(10, {{0, 10, 0.003f, 0.001f}}), word(0, 500), "unclear"},
        {"comparable", envelopeOf(4, {{0, 4, 0.05f, 0.05f}}), word(0, 200), "unclear"},
        {"microphone 1.6 times", envelopeOf(4, {{0, 4, 0.09f, 0.05f}}), word(0, 200), "you"},
        {"microphone 1.55 times", envelopeOf(4, {{0, 4, 0.0775f, 0.05f}}), word(0, 200), "unclear"},
        {"computer audio 1.55 times", envelopeOf(4, {{0, 4, 0.05f, 0.0775f}}), word(0, 200),
         "unclear"},
        {"microphone 1.65 times", envelopeOf(4, {{0, 4, 0.0825f, 0.05f}}), word(0, 200), "you"},
        {"a word ending on a frame's edge leaves the next frame out",
         envelopeOf(2, {{0, 1, 0.02f, 0.0f}, {1, 2, 0.0f, 0.05f}}), word(0, 50), "you"},
        {"the far side heard through a leaking microphone", leaking(), word(0, 250), "them"},
        {"the user on the same envelope", leaking(), word(1100, 2000), "you"},
        {"computer audio 1.6 times", envelopeOf(4, {{0, 4, 0.05f, 0.09f}}), word(0, 200), "them"},
        {"a zero-length word reads one frame",
         envelopeOf(3, {{1, 2, 0.02f, 0.0f}, {2, 3, 0.0f, 0.02f}}), word(50, 50), "you"},
        {"a word past the curves reads the last frame", envelopeOf(3, {{2, 3, 0.0f, 0.02f}}),
         word(9000, 9500), "them"},
        {"no frames", EnergyEnvelope{}, word(0, 500), "unclear"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SpeakerLabeler::label({c.word}, c.envelope), QStringList{c.expected}) << c.name;
}

TEST(SpeakerLabelerTest, Smoothing)
{
    // Frames of 50 ms: the microphone speaks in 0..250 and 650..1000 ms, the computer audio in
    // 1400..2000 ms; everything else is silent.
    const EnergyEnvelope e =
        envelopeOf(40, {{0, 5, 0.02f, 0.0f}, {13, 20, 0.02f, 0.0f}, {28, 40, 0.0f, 0.02f}});
    struct Case
    {
        const char* name;
        std::vector<TimedWord> words;
        QStringList expected;
    };
    // The middle words fall on silent frames and are unclear by themselves. In the first case the
    // word lasts 250 ms with gaps of 100 ms on both sides, and it takes its neighbours' side. The
    // 301 ms cases each push one of the three lengths just over 300 ms, which is enough to leave
    // it unclear. Two unclear words in a row each have an unclear neighbour, so neither is filled.
    const std::vector<Case> cases = {
        {"short gap word between two of one side",
         {word(0, 250), word(350, 600), word(700, 950)},
         {"you", "you", "you"}},
        {"middle word of 301 ms",
         {word(0, 250), word(300, 601), word(700, 950)},
         {"you", "unclear", "you"}},
        {"gap of 301 ms",
         {word(0, 249), word(550, 600), word(700, 950)},
         {"you", "unclear", "you"}},
        {"second gap of 301 ms",
         {word(0, 250), word(350, 600), word(901, 950)},
         {"you", "unclear", "you"}},
        {"different sides",
         {word(0, 250), word(350, 600), word(1400, 1600)},
         {"you", "unclear", "them"}},
        {"two in a row stay unclear",
         {word(0, 250), word(300, 400), word(450, 600), word(700, 950)},
         {"you", "unclear", "unclear", "you"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SpeakerLabeler::label(c.words, e), c.expected) << c.name;
}

TEST(NoteAssemblyTest, CallsAreLabelledOnlyWhenTheComputerAudioWasHeard)
{
    const std::vector<NoteSection> sections = {
        {0, 0, 2000, true, true, "hello there", {{"hello", 0, 250}, {"there", 1400, 1600}}}};
    // The microphone's five frames cover "hello", 0 to 250 ms, and the computer's side is silent
    // throughout.
    const auto read = [](qint64) {
        return std::pair(std::vector<float>{0.02f, 0.02f, 0.02f, 0.02f, 0.02f},
                         std::vector<float>(40, 0.0f));
    };
    EnergyEnvelope withCall = NoteAssembly::envelope(sections, read);
    // Both curves need 40 frames before the loop writes up to index 39. Frames 28 to 39 start at
    // 1400 ms, where "there" begins, so that word goes to the far side.
    withCall.system.resize(40, 0.0f);
    withCall.microphone.resize(40, 0.0f);
    for (size_t f = 28; f < 40; ++f)
        withCall.system[f] = 0.02f;

    // Gives one entry per turn, so the comparisons below check the number of turns as well as
    // their speakers.
    auto speakers = [&](NoteSource source, const EnergyEnvelope& e) {
        QStringList result;
        for (const NoteTurn& t : NoteAssembly::turns(sections, source, e))
            result.append(t.speaker);
        return result;
    };
    EXPECT_EQ(speakers(NoteSource::call, withCall), QStringList({"you", "them"}));
    // The same envelope with a room recording: the source alone rules out labelling, and both
    // words end up in a single turn.
    EXPECT_EQ(speakers(NoteSource::room, withCall), QStringList({"room"}));
    // One frame of computer audio at the threshold is enough.
    EnergyEnvelope faint = withCall;
    std::fill(faint.system.begin(), faint.system.end(), 0.0f);
    // Frame 30 is 1500 to 1550 ms, inside "there". The check asks only that the call is labelled
    // at all, not which side the faint word gets.
    faint.system[30] = 0.002f;
    EXPECT_NE(speakers(NoteSource::call, faint), QStringList({"room"}));
    // The envelope read from the section has a silent computer side.
    EXPECT_EQ(speakers(NoteSource::call, NoteAssembly::envelope(sections, read)),
              QStringList({"room"}));
}
