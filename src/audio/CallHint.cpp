/*
 * Turns the list of recording programs into a hint that a call is on. Each identity is lower-cased
 * and compared with a fixed table of prefixes, and the first one recognised gives the
 * application's name.
 */
#include "audio/CallHint.h"

#include <array>

namespace {

struct CallApplication
{
    const char* name;
    // Identity prefixes, in lower case: the macOS bundle identifier first, then the Linux ones.
    std::initializer_list<const char*> prefixes;
};

const std::array<CallApplication, 9>& callApplications()
{
    static const std::array<CallApplication, 9> table{{
        {"Zoom", {"us.zoom.", "zoom"}},
        {"Teams", {"com.microsoft.teams", "teams", "com.github.ismaelmartinez.teams_for_linux"}},
        {"FaceTime", {"com.apple.facetime"}},
        {"Slack", {"com.tinyspeck.slackmacgap", "slack", "com.slack.slack"}},
        {"Discord", {"com.hnc.discord", "discord", "com.discordapp.discord"}},
        {"Webex", {"com.cisco.webex", "webex", "ciscocollabhost"}},
        {"WhatsApp", {"net.whatsapp.", "whatsapp", "com.github.eneshecan.whatsappforlinux"}},
        {"Skype", {"com.skype.", "skype"}},
        {"Google Meet", {"com.google.meet"}},
    }};
    return table;
}

} // namespace

std::optional<QString> CallHint::appNameFor(const QString& bundleID)
{
    // The table is in lower case, so "US.Zoom.xos" becomes "us.zoom.xos" and matches "us.zoom.".
    const QString identity = bundleID.toLower();
    for (const auto& application : callApplications()) {
        for (const char* prefix : application.prefixes) {
            if (identity.startsWith(QLatin1String(prefix))) {
                return QString::fromLatin1(application.name);
            }
        }
    }
    return std::nullopt;
}

CallHint CallHint::from(const QStringList& bundleIDs, bool microphoneInUse)
{
    CallHint hint;
    // A listed program is enough by itself, even an unknown one; the flag covers use of the input
    // when the list is empty.
    hint.microphoneInUse = !bundleIDs.isEmpty() || microphoneInUse;
    for (const QString& id : bundleIDs) {
        if (auto name = appNameFor(id)) {
            hint.appName = std::move(name);
            // The order of the list decides when several call applications are recording.
            break;
        }
    }
    return hint;
}
