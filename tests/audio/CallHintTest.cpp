/*
 * Pins down how program identifiers become a call hint: first the lookup of one identifier's
 * display name, then the hint built from a list of recording programs and a flag.
 */
#include "audio/CallHint.h"

#include <gtest/gtest.h>

namespace {

TEST(CallHint, RecognisesCallApplicationsByPrefix)
{
    // A null name means the lookup must give nothing. "US.ZOOM.xos" shows that letter case is
    // ignored.
    const std::pair<const char*, const char*> cases[] = {
        {"US.ZOOM.xos", "Zoom"},
        {"zoom", "Zoom"},
        {"com.microsoft.teams2", "Teams"},
        {"teams-for-linux", "Teams"},
        {"com.apple.FaceTime", "FaceTime"},
        {"com.tinyspeck.slackmacgap", "Slack"},
        {"com.slack.Slack", "Slack"},
        {"com.hnc.Discord", "Discord"},
        {"com.discordapp.Discord", "Discord"},
        {"com.cisco.webexmeetings", "Webex"},
        {"net.whatsapp.WhatsApp", "WhatsApp"},
        {"com.skype.skype", "Skype"},
        {"skypeforlinux", "Skype"},
        {"com.google.meet", "Google Meet"},
        {"com.google.Chrome", nullptr},
        {"firefox", nullptr},
        {"", nullptr},
    };
    for (const auto& [id, name] : cases) {
        const auto found = CallHint::appNameFor(QString::fromLatin1(id));
        EXPECT_EQ(found, name ? std::optional<QString>(QString::fromLatin1(name)) : std::nullopt)
            << id;
    }
}

TEST(CallHint, FromTheRecordingPrograms)
{
    EXPECT_EQ(CallHint::from({}, false), (CallHint{false, std::nullopt}));
    // The flag alone makes the first member true, even with no program listed.
    EXPECT_EQ(CallHint::from({}, true), (CallHint{true, std::nullopt}));
    EXPECT_EQ(CallHint::from({"firefox"}, false), (CallHint{true, std::nullopt}));
    // Unknown "firefox" is passed over; of the two known programs the earlier wins, so Discord,
    // not Zoom.
    EXPECT_EQ(CallHint::from({"firefox", "com.hnc.Discord", "zoom"}, false),
              (CallHint{true, QStringLiteral("Discord")}));
}

} // namespace
