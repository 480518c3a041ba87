/*
 * Checks what a pass puts on the wire and how it takes the service's answers, down to a process
 * killed in the middle of a save. SetUp points the service address and the trusted certificate at
 * a local fake and gives it standing answers; a test overrides the next one with once(). Then
 * failure() runs a pass and returns its sentence, empty on success, and the fake's request log
 * shows what arrived. The last test runs passes in a separate helper process, which inherits the
 * same environment.
 */
#include "sync/WorkspaceSync.h"

#include "WorkspaceFixture.h"
#include "service/HostedError.h"
#include "support/FakeHostedService.h"
#include "support/TaskRunner.h"
#include "support/Wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <csignal>

using Reply = FakeHostedService::Reply;

// Workspace requests over real HTTPS to the loopback stand-in of the web service, through the
// build's service base URL and CA hooks.
class WorkspaceRequestsTest : public WorkspaceFixture
{
protected:
    void SetUp() override
    {
        qputenv("ONDREL_SERVICE_BASE_URL", fake.baseUrl().toString().toUtf8());
        qputenv("ONDREL_SERVICE_CA_FILE", fake.caFile().toUtf8());
        fake.on("workspace-read",
                FakeHostedService::json(200, {{"revision", 3}, {"records", QJsonArray{}}}));
        // Every save is accepted as sent, at version 1.
        fake.respond("workspace-save", [](const FakeHostedService::Request& r) {
            QJsonObject record = r.body.value("record").toObject();
            record.insert("version", 1);
            return FakeHostedService::json(200, {{"record", record}});
        });
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so values left set would point later tests
        // at a fake that is gone.
        qunsetenv("ONDREL_SERVICE_BASE_URL");
        qunsetenv("ONDREL_SERVICE_CA_FILE");
    }

    QString failure()
    {
        try {
            TaskRunner::run(sync().sync("acct-1", token));
        } catch (const WorkspaceSync::SyncError& e) {
            return e.message;
        }
        return QString();
    }

    FakeHostedService fake;
    const QString token = FakeHostedService::sessionToken('w');
};

TEST_F(WorkspaceRequestsTest, EveryRequestNamesThePassAccountWithTheBearerAndNoCookie)
{
    // The answer offers a cookie and names another account. The save that follows must ignore both
    // and still name the account the pass was started with.
    fake.once(
        "workspace-read",
        Reply{200, R"({"revision":3,"records":[],"accountId":"x"})", {{"Set-Cookie", "s=1"}}});
    // A chosen style gives the pass something to save, so there is a second request to check.
    defaults->setString("dictationStyle", "casual");
    EXPECT_EQ(failure(), QString());
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2); // the read, then the settings record
    for (const auto& r : requests) {
        EXPECT_EQ(r.path, "account");
        EXPECT_EQ(r.body.value("accountId"), "acct-1");
        EXPECT_EQ(r.authorization, "Bearer " + token.toUtf8());
        EXPECT_EQ(r.contentType, "application/json");
        EXPECT_TRUE(r.cookie.isEmpty());
    }
    // The body is the canonical form: what the hash of a record is made from.
    EXPECT_TRUE(
        requests[1].rawBody.startsWith(R"({"accountId":"acct-1","action":"workspace-save")"));
}

// Each row ends at the read, and the next one starts a new pass on the same object, so a failed
// pass must leave it usable. An error in the body counts even with status 200. A message from the
// service is shown as it is, and an answer without a readable one gives the general sentence.
TEST_F(WorkspaceRequestsTest, AnswersThatEndAPass)
{
    struct Row
    {
        const char* name;
        Reply reply;
        QString sentence;
    };
    const QString unavailable = "Account saving is unavailable. Your local work is kept.";
    const std::vector<Row> table{
        {"account changed, even with 200",
         FakeHostedService::json(200, {{"error", "account_changed"}, {"revision", 1}}),
         "The signed-in account changed. Open Account and refresh before saving again."},
        {"503 with a message", FakeHostedService::json(503, {{"message", "Down for a minute."}}),
         "Down for a minute."},
        {"503 without one", FakeHostedService::raw(503, "<html>"), unavailable},
        {"a redirect is not followed", Reply{302, "{}", {}, 0, false, false, true}, unavailable},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        fake.once("workspace-read", row.reply);
        EXPECT_EQ(failure(), row.sentence);
    }
    EXPECT_EQ(fake.neverHits(), 0);
}

// The service on this computer that could not start ends the pass with its own reason, which
// the account saving status shows.
TEST_F(WorkspaceRequestsTest, AServiceThatCouldNotStartEndsThePassWithItsReason)
{
    // A sync object of its own is needed to pass in an endpoint source that throws. The fake is
    // still set in the environment, so the empty request log at the end shows that the pass did
    // not fall back to it.
    WorkspaceSync refused(*defaults, recordings, notesRoot(), lock,
                          []() -> std::optional<LocalServiceEndpoint> {
                              throw HostedError::offline("Could not use the folder “/home/u/.local"
                                                         "/share/Kelvane”: it is a link.");
                          });
    try {
        TaskRunner::run(refused.sync("acct-1", token));
        ADD_FAILURE() << "the pass went on";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Ondrel’s web service didn’t start: Could not use the folder "
                               "“/home/u/.local/share/Kelvane”: it is a link.");
    }
    EXPECT_TRUE(fake.requests().isEmpty());
}

TEST_F(WorkspaceRequestsTest, ALargeLibraryReadIsNotCutAtTheUsualAnswerCap)
{
    Reply large = FakeHostedService::json(200, {{"revision", 1}, {"records", QJsonArray{}}});
    // This pads the answer to 20 MiB, 20,971,520 bytes. One read can carry a whole library, so it
    // needs more room than other answers.
    large.padTo = 20 * 1024 * 1024;
    fake.once("workspace-read", large);
    EXPECT_EQ(failure(), QString());
}

TEST_F(WorkspaceRequestsTest, AReadAnsweredWithConflictStillMerges)
{
    const QString word = newId();
    // Status 409 does not end the pass when the body has a revision and records. They are merged
    // like those of a 200, and revision 9 is stored for the next read.
    fake.once(
        "workspace-read",
        FakeHostedService::json(
            409, {{"revision", 9},
                  {"records",
                   QJsonArray{QJsonObject{
                       {"id", word}, {"kind", "word"}, {"title", "Zanzibar"}, {"version", 4}}}}}));
    EXPECT_EQ(failure(), QString());
    ASSERT_EQ(sync().data.dictionaryEntries().size(), 1u);
    EXPECT_EQ(sync().data.dictionaryEntries()[0].spelling, "Zanzibar");
    const QJsonObject state =
        QJsonDocument::fromJson(defaults->data("workspaceStateV1.acct-1").value_or("")).object();
    EXPECT_EQ(state.value("revision"), 9);
}

TEST_F(WorkspaceRequestsTest, ASaveLostToAKillIsSentFirstWithItsOwnMutationId)
{
    const QString settings = folder.filePath("Config");
    const QStringList args{settings, notesRoot(), "acct-1", token};
    // A chosen style: the settings record is the one to save.
    Defaults::open(settings, "ondrel")->setString("dictationStyle", "casual");
    // The save reaches the service but gets no answer, which holds the helper at the point where
    // its outbox must already be stored. The hang applies once, so the second helper's save is
    // answered.
    Reply hanging;
    hanging.hang = true;
    fake.once("workspace-save", hanging);
    QProcess first;
    first.start(WORKSPACE_PASS_HELPER, args);
    ASSERT_TRUE(first.waitForStarted());
    const auto saves = [this] {
        QList<FakeHostedService::Request> out;
        for (const auto& r : fake.requests())
            if (r.action == "workspace-save")
                out << r;
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return !saves().isEmpty(); }, 20000));
    // SIGKILL leaves the process no chance to write anything more. The second helper can repeat
    // this id only if the first one had put the outbox on disk before sending the request.
    const QJsonValue lost = saves().first().body.value("mutationId");
    ::kill(pid_t(first.processId()), SIGKILL);
    ASSERT_TRUE(first.waitForFinished());
    fake.releaseHangs();

    // Requests up to here belong to the first helper, and skipping them makes index 0 the second
    // helper's first request.
    const int before = fake.requestCount();
    QProcess second;
    second.start(WORKSPACE_PASS_HELPER, args);
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    const auto requests = fake.requests().mid(before);
    ASSERT_GE(requests.size(), 2);
    EXPECT_EQ(requests[0].action, "workspace-save");
    EXPECT_EQ(requests[0].body.value("mutationId"), lost);
    EXPECT_EQ(requests[1].action, "workspace-read");
}
