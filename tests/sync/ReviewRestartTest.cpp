// A program killed in the middle of an upload goes on where it stopped at its next start.
#include "support/FakeHostedService.h"
#include "support/FileChecks.h"
#include "support/Wait.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <map>

namespace {

// Kills a helper program in mid-upload and starts it again on the same archive folder. Pieces go
// out one after another, so at most one can have been sent without its answer being recorded, and
// only that one may be repeated.
TEST(ReviewRestart, AKillDuringAnUploadResendsAtMostThePieceInFlight)
{
    FakeHostedService fake;
    FakeHostedService::Reply slow = FakeHostedService::json(200, QJsonObject{{"saved", true}});
    // Seven pieces at 150 ms each take about a second, which leaves room for the kill before the
    // commit.
    slow.delayMs = 150;
    fake.on("chunk", slow);
    fake.on("commit", FakeHostedService::json(200, QJsonObject{{"saved", true}}));
    QTemporaryDir dir;
    const QString audio = dir.filePath("audio.m4a");
    QByteArray content(12'000'000, Qt::Uninitialized);
    // Pieces start 2,000,000 bytes apart. Without the second term the first, third and fifth would
    // be identical and share a digest; with it the six begin with the bytes 0, 129, 2, 131, 4 and
    // 133.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char((i * 7 + i / 2'000'000) & 0xff);
    ASSERT_TRUE(FileChecks::writeFile(audio, content));
    const QStringList arguments{dir.filePath("archive"), fake.baseUrl().toString(), fake.caFile(),
                                audio, FakeHostedService::sessionToken('k')};
    const auto chunkRequests = [&] {
        std::map<QString, int> sent;
        for (const auto& r : fake.requests())
            if (r.action == QLatin1String("chunk"))
                ++sent[r.body.value("hash").toString()];
        return sent;
    };

    QProcess first;
    first.start(QStringLiteral(REVIEW_UPLOAD_HELPER), arguments);
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return chunkRequests().size() >= 3; }, 20000));
    ::kill(pid_t(first.processId()), SIGKILL);
    ASSERT_TRUE(first.waitForFinished());
    // The totals agree only if every request so far was a piece with a digest of its own.
    EXPECT_EQ(fake.requestCount(), int(chunkRequests().size())); // no commit yet

    QProcess second;
    second.start(QStringLiteral(REVIEW_UPLOAD_HELPER), arguments);
    ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, 30000));
    EXPECT_TRUE(second.readAllStandardOutput().contains("Uploaded "));
    EXPECT_EQ(second.exitCode(), 0);

    const std::map<QString, int> sent = chunkRequests();
    EXPECT_EQ(sent.size(), 7u); // the record and six pieces of audio
    int repeated = 0;
    for (const auto& [digest, count] : sent) {
        EXPECT_LE(count, 2) << digest.toStdString();
        // Adds up the extra sends over all pieces.
        repeated += count - 1;
    }
    EXPECT_LE(repeated, 1);
    int commits = 0;
    for (const auto& r : fake.requests())
        commits += r.action == QLatin1String("commit") ? 1 : 0;
    EXPECT_EQ(commits, 1);
    EXPECT_TRUE(QDir(dir.filePath("archive/acct-k/outbox")).entryList(QDir::Files).isEmpty());
}

} // namespace
