#include "records/WritingDestinations.h"
#include "records/WritingSurface.h"

#include <QHash>
#include <QSet>

#include <gtest/gtest.h>

namespace {

using WritingDestinations::detect;

TEST(WritingDestinations, EveryTextOnceInOneCategoryStoredInLowerCase)
{
    QSet<QString> seen;
    QHash<QString, int> counts;
    for (const auto& entry : WritingDestinations::entries()) {
        const QString identity = QString::fromLatin1(entry.identity);
        EXPECT_FALSE(seen.contains(identity)) << entry.identity;
        seen.insert(identity);
        EXPECT_EQ(identity, identity.toLower()) << entry.identity;
        EXPECT_EQ(identity, identity.trimmed()) << entry.identity;
        EXPECT_EQ(detect(identity), QString::fromLatin1(entry.category)) << entry.identity;
        EXPECT_TRUE(fromRaw<WritingSurface>(detect(identity))) << entry.identity;
        ++counts[QString::fromLatin1(entry.category)];
    }
    // The mobile and macOS identifiers and the web clients, plus the Linux builds.
    EXPECT_GE(counts.value("email"), 14);
    EXPECT_GE(counts.value("slack"), 10);
    EXPECT_GE(counts.value("messaging"), 23);
    EXPECT_GE(counts.value("ai"), 14);
    EXPECT_EQ(counts.size(), 4);
}

TEST(WritingDestinations, DetectMatchesWholeTrimmedLowerCasedTexts)
{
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
    EXPECT_EQ(fromRaw<WritingSurface>(detect("generic")), std::nullopt);
}

} // namespace
