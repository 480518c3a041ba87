/*
 * Pins the table that sorts app identifiers and "web:" hosts into writing categories, and the
 * lookup that reads it. The expected rows are a second copy of the table, so a deliberate change
 * there has to be made here as well, in the same order, along with the category's count. The first
 * test walks the table itself and feeds each identity back through the lookup; the second gives
 * the lookup texts as they might arrive, including near misses that must fall back to "generic".
 */
#include "records/WritingDestinations.h"
#include "records/WritingSurface.h"

#include <QHash>
#include <QSet>

#include <gtest/gtest.h>

namespace {

using WritingDestinations::detect;

// Every row of the table by category, in order.
const std::pair<const char*, QStringList> expectedRows[] = {
    {"email",
     {"com.google.android.gm",
      "com.microsoft.office.outlook",
      "com.samsung.android.email.provider",
      "ch.protonmail.android",
      "com.readdle.spark",
      "com.apple.mail",
      "com.microsoft.outlook",
      "com.readdle.smartemail-macos",
      "web:mail.google.com",
      "web:outlook.live.com",
      "web:outlook.office.com",
      "web:outlook.office365.com",
      "web:mail.yahoo.com",
      "web:mail.proton.me",
      "thunderbird",
      "org.mozilla.thunderbird",
      "net.thunderbird.thunderbird",
      "org.gnome.evolution",
      "evolution",
      "org.gnome.geary",
      "geary",
      "org.kde.kmail2",
      "kmail",
      "mailspring",
      "com.getmailspring.mailspring"}},
    {"slack",
     {"com.slack", "com.tinyspeck.slackmacgap", "com.microsoft.teams", "com.microsoft.teams2",
      "com.google.android.apps.dynamite", "web:app.slack.com", "web:teams.microsoft.com",
      "web:teams.live.com", "web:teams.cloud.microsoft", "web:chat.google.com", "slack",
      "com.slack.slack", "teams", "microsoft teams - preview", "teams-for-linux",
      "com.github.ismaelmartinez.teams_for_linux"}},
    {"messaging",
     {"com.google.android.apps.messaging",
      "com.samsung.android.messaging",
      "com.android.mms",
      "com.apple.ichat",
      "com.apple.mobilesms",
      "com.whatsapp",
      "com.whatsapp.w4b",
      "net.whatsapp.whatsapp",
      "org.thoughtcrime.securesms",
      "org.whispersystems.signal-desktop",
      "org.telegram.messenger",
      "org.telegram.desktop",
      "ru.keepcoder.telegram",
      "com.facebook.orca",
      "com.facebook.archon",
      "com.hnc.discord",
      "com.discord",
      "web:web.whatsapp.com",
      "web:web.telegram.org",
      "web:messages.google.com",
      "web:www.messenger.com",
      "web:messenger.com",
      "web:discord.com",
      "telegramdesktop",
      "telegram-desktop",
      "signal-desktop",
      "signal",
      "org.signal.signal",
      "discord",
      "com.discordapp.discord",
      "whatsapp-for-linux",
      "com.github.eneshecan.whatsappforlinux"}},
    {"ai",
     {"com.openai.chatgpt", "com.openai.chat", "com.openai.codex", "com.anthropic.claude",
      "com.anthropic.claudefordesktop", "com.google.android.apps.bard", "ai.x.grok",
      "com.facebook.aura", "web:chatgpt.com", "web:chat.openai.com", "web:claude.ai",
      "web:gemini.google.com", "web:grok.com", "web:www.meta.ai"}},
};

TEST(WritingDestinations, EveryTextOnceInOneCategoryStoredInLowerCase)
{
    // Shared by all categories, so an identity listed under two of them fails at its second
    // appearance.
    QSet<QString> seen;
    QHash<QString, int> counts;
    for (const auto& entry : WritingDestinations::entries()) {
        const QString identity = QString::fromLatin1(entry.identity);
        EXPECT_FALSE(seen.contains(identity)) << entry.identity;
        seen.insert(identity);
        // The lookup lower-cases and trims what it is given, so an entry stored with a capital or
        // an outer blank could not be matched.
        EXPECT_EQ(identity, identity.toLower()) << entry.identity;
        EXPECT_EQ(identity, identity.trimmed()) << entry.identity;
        EXPECT_EQ(detect(identity), QString::fromLatin1(entry.category)) << entry.identity;
        // A category in the table must also be a raw value of WritingSurface; a misspelt one would
        // give no surface.
        EXPECT_TRUE(fromRaw<WritingSurface>(detect(identity))) << entry.identity;
        ++counts[QString::fromLatin1(entry.category)];
    }
    // The mobile and macOS identifiers and the web clients, plus the Linux builds: every row
    // pinned, so losing or moving one fails.
    EXPECT_EQ(counts.value("email"), 25);
    EXPECT_EQ(counts.value("slack"), 16);
    EXPECT_EQ(counts.value("messaging"), 32);
    EXPECT_EQ(counts.value("ai"), 14);
    // Catches a fifth category, which the four counts above would miss. Reading them with value()
    // adds no key, so the size reflects the table alone.
    EXPECT_EQ(counts.size(), 4);
    QHash<QString, QStringList> rows;
    for (const auto& entry : WritingDestinations::entries())
        rows[QString::fromLatin1(entry.category)].append(QString::fromLatin1(entry.identity));
    // List equality depends on order, so two swapped rows fail even though the counts still agree.
    // A category missing from the table gives an empty list and fails too.
    for (const auto& [category, identities] : expectedRows)
        EXPECT_EQ(rows.value(QString::fromLatin1(category)), identities) << category;
}

TEST(WritingDestinations, DetectMatchesWholeTrimmedLowerCasedTexts)
{
    // Only the whole text counts: "  COM.Apple.Mail\n" becomes "com.apple.mail" and gives "email",
    // while a further part before or after it, as in "x.com.apple.mail", gives "generic". Web
    // entries are just as strict: a trailing slash, a path or a missing "web:" prefix prevents the
    // match.
    const std::pair<const char*, const char*> cases[] = {
        {"", "generic"},
        {"  \n ", "generic"},
        {"  COM.Apple.Mail\n", "email"},
        {"com.apple.mail.compose", "generic"},
        {"x.com.apple.mail", "generic"},
        {"com.microsoft.teams2", "slack"},
        {"com.google.android.apps.dynamite", "slack"},
        {"web:chat.google.com", "slack"},
        {"web:messages.google.com", "messaging"},
        {"web:gemini.google.com", "ai"},
        {"com.apple.mobilesms", "messaging"},
        {"org.whispersystems.signal-desktop", "messaging"},
        {"WEB:WEB.WHATSAPP.COM", "messaging"},
        {"web:www.web.whatsapp.com", "generic"},
        {"web:www.messenger.com", "messaging"},
        {"web:messenger.com", "messaging"},
        {"web:mail.google.com/", "generic"},
        {"web:mail.google.com/mail/u/0", "generic"},
        {"mail.google.com", "generic"},
        {"web:", "generic"},
        // Linux builds by desktop-file id and WM_CLASS.
        {"org.gnome.Evolution", "email"},
        {"Thunderbird", "email"},
        {"org.telegram.desktop", "messaging"},
        {"TelegramDesktop", "messaging"},
        {"signal-desktop", "messaging"},
        {"discord", "messaging"},
        {"Slack", "slack"},
        {"teams-for-linux", "slack"},
        {"slack.desktop", "generic"},
        {"org.gnome.TextEditor", "generic"},
    };
    for (const auto& [identity, category] : cases)
        EXPECT_EQ(detect(QString::fromUtf8(identity)), QString::fromLatin1(category)) << identity;
    // "generic" is the fallback text and no WritingSurface value, so callers converting the result
    // must expect an empty optional.
    EXPECT_EQ(fromRaw<WritingSurface>(detect("generic")), std::nullopt);
}

} // namespace
