/*
 * Checks the text each transcription error gives the user: one case passes on the caller's
 * wording, the others carry a fixed sentence.
 */
#include "records/TranscriptionServiceError.h"

#include <gtest/gtest.h>

TEST(TranscriptionServiceError, EachCaseIsOneSentence)
{
    using E = TranscriptionServiceError;
    EXPECT_EQ(E::bridgeUnavailable("Anything at all, as given.").errorDescription(),
              "Anything at all, as given.");
    EXPECT_EQ(E::invalidResponse().errorDescription(),
              "The model returned an unreadable response. Retry.");
    EXPECT_EQ(E::recordingTooLarge().errorDescription(),
              "That recording is too long. Try a shorter dictation.");
    EXPECT_EQ(E::unsupportedRecording().errorDescription(),
              "That recording could not be read. Record it again.");
    // A C string is compared by its characters here, since EXPECT_EQ would compare pointers.
    EXPECT_STREQ(E::recordingTooLarge().what(),
                 "That recording is too long. Try a shorter dictation.");
    EXPECT_EQ(E::bridgeUnavailable("a"), E::bridgeUnavailable("a"));
    // Equality covers the message too, not just the case.
    EXPECT_FALSE(E::bridgeUnavailable("a") == E::bridgeUnavailable("b"));
}
