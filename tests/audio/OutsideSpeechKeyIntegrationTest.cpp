/*
 * Stores a key in the keyring with secret-tool and checks that the provider built on
 * ConnectionStore reads it back. Storing and clearing share one attribute list, so both act on the
 * same entry. The steps run in order: clear, look up nothing, store, look up once, look up from
 * several threads, clear again. An entry the user already had under these attributes is gone
 * afterwards.
 */
#include "audio/OutsideSpeechService.h"
#include "service/ConnectionStore.h"

#include <QProcess>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

namespace {

// secret-tool with the attributes the README tells users to store the key under.
bool secretTool(const QStringList& arguments, const QByteArray& input = {})
{
    QProcess tool;
    tool.start("secret-tool", arguments);
    if (!tool.waitForStarted(5000))
        return false;
    tool.write(input);
    // The secret goes in on standard input, and closing the channel marks its end.
    tool.closeWriteChannel();
    return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit &&
           tool.exitCode() == 0;
}

const QStringList attributes = {"service", "Kelvane Personal Connections", "account", "groq"};

} // namespace

TEST(OutsideSpeechKeyIntegrationTest, KeyStoredByHandIsReadFromTheKeyring)
{
    ConnectionStore store;
    const OutsideSpeechService::KeyProvider key = OutsideSpeechService::keyFromKeyring(store);
    // The result is ignored here: the empty lookup below is what counts.
    secretTool(QStringList{"clear"} + attributes);
    EXPECT_EQ(key(), std::nullopt);

    ASSERT_TRUE(secretTool(QStringList{"store", "--label=Ondrel Groq key"} + attributes,
                           "gsk_from-the-readme"))
        << "secret-tool could not store the key";
    EXPECT_EQ(key(), std::optional<QString>("gsk_from-the-readme"));
    // Three parts in flight ask at once; the store serves one call at a time.
    std::vector<QFuture<std::optional<QString>>> together;
    for (int i = 0; i < 3; ++i)
        together.push_back(QtConcurrent::run(key));
    for (auto& answer : together)
        EXPECT_EQ(answer.result(), std::optional<QString>("gsk_from-the-readme"));

    ASSERT_TRUE(secretTool(QStringList{"clear"} + attributes));
    EXPECT_EQ(key(), std::nullopt);
}
