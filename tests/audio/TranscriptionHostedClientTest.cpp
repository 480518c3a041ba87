/*
 * Sends one long recording through the transcription service, the real hosted client and its HTTPS
 * transport to a local fake server, and checks both ends: the joined result and the requests the
 * server received. The answers are scripted before the call, one for each part, and the parts
 * folder must be empty afterwards.
 */
#include "audio/TranscriptionService.h"
#include "platform/HttpTransport.h"
#include "platform/PrivateFiles.h"
#include "service/HostedClient.h"
#include "support/AudioFixtures.h"
#include "support/FakeHostedService.h"
#include "support/TaskRunner.h"

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The whole way to the web service: a 150-second dictation through the real client, over
// HTTPS on loopback, to the fake service.
TEST(TranscriptionHostedClientTest, ALongDictationIsSentAsThreePartsAndJoined)
{
    FakeHostedService fake;
    HttpTransport::Options transport;
    transport.caFile = fake.caFile();
    HostedClient client(std::make_unique<HttpTransport>(transport), fake.baseUrl(), [] {
        return HostedBearer::withToken(FakeHostedService::sessionToken('t'));
    });

    // One part at a time, so the scripted answers meet the parts in order.
    QTemporaryDir dir;
    const QString parts = dir.filePath(QStringLiteral("runtime"));
    PrivateFiles::ensureFolder(parts);
    TranscriptionService::Options options;
    options.hosted = &client;
    options.partsFolder = parts;
    options.concurrentSections = 1;
    TranscriptionService service(options);

    const QStringList answers = {QStringLiteral("so the plan for today is"),
                                 QStringLiteral("plan for today is to ship the release"),
                                 QStringLiteral("ship the release on Friday.")};
    for (int i = 0; i < answers.size(); ++i) {
        // Neighbouring answers share the words at their seam, "plan for today is" and "ship the
        // release", which the joined text must have once. The remaining seconds go 900, 899, 898,
        // so the result shows that the last part's figure is the one reported.
        fake.once(QStringLiteral("dictate"),
                  FakeHostedService::json(
                      200, {{"transcript", answers[i]},
                            {"rawTranscript", answers[i]},
                            {"usage", QJsonObject{{"remaining",
                                                   QJsonObject{{"dictationSeconds", 900 - i}}}}}}));
    }

    const QString recording = dir.filePath(QStringLiteral("dictation.wav"));
    AudioFixtures::writeWave(recording, 150 * 32'000);
    TranscriptionService::Request request;
    request.fileURL = recording;
    request.style = DictationStyle::polished;
    request.appBundleID = QStringLiteral("org.mozilla.thunderbird");
    const TranscriptionResult result = TaskRunner::run(service.transcribe(request));

    EXPECT_EQ(result.transcript,
              QStringLiteral("so the plan for today is to ship the release on Friday."));
    ASSERT_TRUE(result.remaining);
    EXPECT_EQ(result.remaining->dictationSeconds, 898);

    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 3);
    // A part is 60 s, 1,920,000 data bytes at 32,000 a second. From the second part on it is led
    // by the 2 s before it, another 64,000 bytes. The third has the last 30 s plus those 2 s:
    // 1,024,000 bytes.
    const qsizetype dataBytes[] = {1'920'000, 1'984'000, 150 * 32'000 - 2 * 1'920'000 + 64'000};
    for (int i = 0; i < 3; ++i) {
        const QByteArray audio =
            QByteArray::fromBase64(sent[i].body.value("audioBase64").toString().toLatin1());
        EXPECT_EQ(audio.size(), 44 + dataBytes[i]);
        EXPECT_TRUE(audio.startsWith("RIFF"));
        EXPECT_EQ(sent[i].body.value("mediaType"), "audio/wav");
        EXPECT_EQ(sent[i].body.value("cleanupMode"), "polished");
        EXPECT_EQ(sent[i].body.value("writingSurface"), "email");
    }
    EXPECT_TRUE(QDir(parts).isEmpty()) << "no part is left behind";
}

} // namespace
