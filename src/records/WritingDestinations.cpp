/*
 * Sorts an application's identity into a writing category by exact lookup in a fixed table. detect
 * trims and lower-cases the identity, then looks it up in a hash built from the table on the first
 * call; entries exposes the same table as a span. An identity with no row counts as "generic".
 */
#include "records/WritingDestinations.h"

#include "platform/Text.h"

#include <QHash>

#include <array>

namespace WritingDestinations {

namespace {

// These four texts must equal the raw values of WritingSurface, because detect returns them as
// they are. A different spelling here would leave a category without its surface.
constexpr const char* email = "email";
constexpr const char* slack = "slack";
constexpr const char* messaging = "messaging";
constexpr const char* ai = "ai";

// clang-format off
constexpr std::array table = std::to_array<Entry>({
    // E-mail: bundle identifiers, web clients, then the Linux builds (desktop ids, WM_CLASS).
    {"com.google.android.gm", email},
    {"com.microsoft.office.outlook", email},
    {"com.samsung.android.email.provider", email},
    {"ch.protonmail.android", email},
    {"com.readdle.spark", email},
    {"com.apple.mail", email},
    {"com.microsoft.outlook", email},
    {"com.readdle.smartemail-macos", email},
    {"web:mail.google.com", email},
    {"web:outlook.live.com", email},
    {"web:outlook.office.com", email},
    {"web:outlook.office365.com", email},
    {"web:mail.yahoo.com", email},
    {"web:mail.proton.me", email},
    {"thunderbird", email},
    {"org.mozilla.thunderbird", email},
    {"net.thunderbird.thunderbird", email},
    {"org.gnome.evolution", email},
    {"evolution", email},
    {"org.gnome.geary", email},
    {"geary", email},
    {"org.kde.kmail2", email},
    {"kmail", email},
    {"mailspring", email},
    {"com.getmailspring.mailspring", email},

    // Team chat.
    {"com.slack", slack},
    {"com.tinyspeck.slackmacgap", slack},
    {"com.microsoft.teams", slack},
    {"com.microsoft.teams2", slack},
    {"com.google.android.apps.dynamite", slack},
    {"web:app.slack.com", slack},
    {"web:teams.microsoft.com", slack},
    {"web:teams.live.com", slack},
    {"web:teams.cloud.microsoft", slack},
    {"web:chat.google.com", slack},
    {"slack", slack},
    {"com.slack.slack", slack},
    {"teams", slack},
    {"microsoft teams - preview", slack},
    {"teams-for-linux", slack},
    {"com.github.ismaelmartinez.teams_for_linux", slack},

    // Personal messaging.
    {"com.google.android.apps.messaging", messaging},
    {"com.samsung.android.messaging", messaging},
    {"com.android.mms", messaging},
    {"com.apple.ichat", messaging},
    {"com.apple.mobilesms", messaging},
    {"com.whatsapp", messaging},
    {"com.whatsapp.w4b", messaging},
    {"net.whatsapp.whatsapp", messaging},
    {"org.thoughtcrime.securesms", messaging},
    {"org.whispersystems.signal-desktop", messaging},
    {"org.telegram.messenger", messaging},
    {"org.telegram.desktop", messaging}, // also the desktop id of Telegram's Linux build
    {"ru.keepcoder.telegram", messaging},
    {"com.facebook.orca", messaging},
    {"com.facebook.archon", messaging},
    {"com.hnc.discord", messaging},
    {"com.discord", messaging},
    {"web:web.whatsapp.com", messaging},
    {"web:web.telegram.org", messaging},
    {"web:messages.google.com", messaging},
    {"web:www.messenger.com", messaging},
    {"web:messenger.com", messaging},
    {"web:discord.com", messaging},
    {"telegramdesktop", messaging},
    {"telegram-desktop", messaging},
    {"signal-desktop", messaging},
    {"signal", messaging},
    {"org.signal.signal", messaging},
    {"discord", messaging},
    {"com.discordapp.discord", messaging},
    {"whatsapp-for-linux", messaging},
    {"com.github.eneshecan.whatsappforlinux", messaging},

    // AI assistants.
    {"com.openai.chatgpt", ai},
    {"com.openai.chat", ai},
    {"com.openai.codex", ai},
    {"com.anthropic.claude", ai},
    {"com.anthropic.claudefordesktop", ai},
    {"com.google.android.apps.bard", ai},
    {"ai.x.grok", ai},
    {"com.facebook.aura", ai},
    {"web:chatgpt.com", ai},
    {"web:chat.openai.com", ai},
    {"web:claude.ai", ai},
    {"web:gemini.google.com", ai},
    {"web:grok.com", ai},
    {"web:www.meta.ai", ai},
});
// clang-format on

} // namespace

std::span<const Entry> entries()
{
    // The span points into a constant array with static storage, so it stays valid for the whole
    // run and the caller owns nothing.
    return table;
}

// There is no prefix or host-suffix matching: "web:mail.google.com" is found, but the same text
// with a path after it gives "generic". An empty identity gives "generic" too, as no row is empty.
QString detect(const QString& identity)
{
    // Every text is in one category only, so a hash gives the answer a walk in order would.
    static const QHash<QString, QString> categories = [] {
        // Initialization of a function-local static runs once even when several threads make the
        // first call together; afterwards the hash is only read.
        QHash<QString, QString> out;
        // insert replaces the value of a key that is already there, so a repeated identity would
        // silently take the category of its last row.
        for (const Entry& entry : table)
            out.insert(QString::fromLatin1(entry.identity), QString::fromLatin1(entry.category));
        return out;
    }();
    // Only the incoming text is lower-cased, not the rows, so a row with a capital letter could
    // never match. For example, " Com.Slack " becomes "com.slack" and yields "slack".
    return categories.value(Text::lowercased(Text::trimmed(identity)), QStringLiteral("generic"));
}

} // namespace WritingDestinations
