// The service as the program starts it, its pages used in a real browser (headless Chromium
// through WebDriver), and a dictation through the engine chosen there.
#include "LocalServiceFixture.h"

#include "service/ConnectionStore.h"
#include "support/BrowserForm.h"
#include "support/FakeOutsideService.h"

#include <unistd.h>

namespace {

// Runs `start` with the root folder as the working folder, as an autostart does.
template <class F> auto fromRootFolder(F start)
{
    const QString here = QDir::currentPath();
    EXPECT_EQ(::chdir("/"), 0);
    auto result = start();
    EXPECT_TRUE(QDir::setCurrent(here));
    return result;
}

// A sign-in approved on its page, as the browser would post it; the new session.
QString signedIn(HostedClient& client)
{
    const QString verifier = *DesktopSignIn::randomVerifier();
    const DesktopSignInStart start =
        TaskRunner::run(client.desktopStart(DesktopSignIn::challenge(verifier), "desk"));
    httplib::Client browser("127.0.0.1", start.authURL.port());
    const auto page =
        browser.Get((start.authURL.path() + "?" + start.authURL.query()).toStdString());
    static const QRegularExpression field(QStringLiteral("name=\"token\" value=\"([^\"]+)\""));
    const QString token = field.match(QString::fromStdString(page ? page->body : "")).captured(1);
    const auto res = browser.Post(
        "/signin",
        httplib::Params{{"poll", QUrlQuery(start.authURL).queryItemValue("poll").toStdString()},
                        {"token", token.toStdString()},
                        {"decision", "approve"}});
    EXPECT_TRUE(res && res->status == 200);
    const DesktopClaim claim = TaskRunner::run(client.desktopClaim(start.pollId, verifier));
    EXPECT_EQ(claim.kind, DesktopClaim::Kind::signedIn);
    return claim.session;
}

// Stops the service started in a test, forgets the key it kept and the folders it was given.
void endService(const LocalServiceEndpoint& endpoint, ConnectionStore& connections,
                const QString& item = OutsideSpeechService::keyItem)
{
    ::kill(pid_t(endpoint.processId), SIGTERM);
    connections.remove(item);
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_STATE_HOME");
}

HostedDictationRequest shortDictation()
{
    HostedDictationRequest request;
    request.audio = QByteArray("RIFF") + QByteArray(400, '\0');
    request.mediaType = "audio/wav";
    request.language = "en";
    request.cleanupMode = "light";
    request.writingSurface = "generic";
    return request;
}

} // namespace

TEST(BrowserPages, ApproveAndSaveInABrowserThenTheServiceStartedFromRootTranscribes)
{
    QTemporaryDir home;
    const LocalService::Options options = serviceIn(home);
    ConnectionStore connections;
    connections.save(QStringLiteral("gsk_from_keyring"), OutsideSpeechService::keyItem);
    FakeOutsideService outside(FakeOutsideService::Scheme::http);
    outside.on("transcriptions", FakeOutsideService::transcript("Meet me at noon"));
    outside.on("completions", FakeOutsideService::chatText("Meet me at noon."));

    const auto endpoint = fromRootFolder([&] { return LocalService::ensureRunningNow(options); });
    ASSERT_TRUE(endpoint);
    const QString file = options.endpointFile;
    HostedBearer bearer = HostedBearer::none();
    HostedClient client(
        nullptr, [file] { return LocalServiceEndpoint::read(file); }, [&] { return bearer; });

    // The sign-in page's button, pressed in the browser, signs in.
    const QString verifier = *DesktopSignIn::randomVerifier();
    const DesktopSignInStart start =
        TaskRunner::run(client.desktopStart(DesktopSignIn::challenge(verifier), "desk"));
    BrowserForm::Session browser;
    const QString approved = browser.use(start.authURL, {QStringLiteral("click:Continue")});
    EXPECT_TRUE(approved.startsWith("Signed in\n")) << approved.toStdString();
    const DesktopClaim claim = TaskRunner::run(client.desktopClaim(start.pollId, verifier));
    ASSERT_EQ(claim.kind, DesktopClaim::Kind::signedIn);
    bearer = HostedBearer::withToken(claim.session);

    // The settings page's Save, in the browser, chooses the engine on this computer's loopback.
    const QString saved =
        browser.use(endpoint->pageURL("/settings"),
                    {QStringLiteral("check:engine=outside"),
                     QStringLiteral("fill:baseURL=") + outside.baseUrl().toString(),
                     QStringLiteral("click:Save")});
    EXPECT_TRUE(saved.startsWith("Saved\n")) << saved.toStdString();

    // Started from the root folder, the service still finds its clean-up scripts.
    EXPECT_EQ(TaskRunner::run(client.dictate(shortDictation())).transcript, "Meet me at noon.");
    ASSERT_GE(outside.requests().size(), 1);
    EXPECT_EQ(outside.requests().first().header("authorization"), "Bearer gsk_from_keyring");

    endService(*endpoint, connections);
}

// The outside service's key is stored, replaced and removed on the settings page in a browser:
// the service writes it to the keyring item the program reads, the page shows only whether one is
// stored and whether the engine refused it (also when the browser goes Back to it after a Save),
// and a Save without the page's own token and origin stores nothing.
TEST(BrowserPages, TheKeyIsStoredReplacedAndRemovedOnTheSettingsPage)
{
    QTemporaryDir home;
    const LocalService::Options options = serviceIn(home);
    // The item the program reads the key from.
    const QString item = QStringLiteral("groq");
    ConnectionStore connections;
    connections.remove(item);
    const auto stored = [&] { return connections.lookup(item, false); };
    FakeOutsideService outside(FakeOutsideService::Scheme::http);
    outside.on("transcriptions", FakeOutsideService::transcript("Meet me at noon"));
    outside.on("completions", FakeOutsideService::chatText("Meet me at noon."));

    const auto endpoint = LocalService::ensureRunningNow(options);
    ASSERT_TRUE(endpoint);
    const QString file = options.endpointFile;
    HostedBearer bearer = HostedBearer::none();
    HostedClient client(
        nullptr, [file] { return LocalServiceEndpoint::read(file); }, [&] { return bearer; });
    bearer = HostedBearer::withToken(signedIn(client));
    const QUrl settings = endpoint->pageURL("/settings");
    const auto pageText = [&] {
        httplib::Client browser("127.0.0.1", settings.port());
        const auto res = browser.Get("/settings");
        return res ? QString::fromStdString(res->body) : QString();
    };

    const QString typed = QStringLiteral("gsk_typed_in_the_page_0123456789");
    BrowserForm::Session browser;
    const QString saved =
        browser.use(settings, {QStringLiteral("check:engine=outside"),
                               QStringLiteral("fill:baseURL=") + outside.baseUrl().toString(),
                               QStringLiteral("fill:key=") + typed, QStringLiteral("click:Save")});
    EXPECT_TRUE(saved.startsWith("Saved\n")) << saved.toStdString();
    EXPECT_FALSE(saved.contains(typed));
    EXPECT_EQ(stored(), CredentialLookup::value(typed));
    EXPECT_EQ(TaskRunner::run(client.me()).engineProblem, std::nullopt);
    EXPECT_EQ(TaskRunner::run(client.dictate(shortDictation())).transcript, "Meet me at noon.");
    ASSERT_GE(outside.requests().size(), 1);
    EXPECT_EQ(outside.requests().first().header("authorization"), "Bearer " + typed.toUtf8());
    QString page = pageText();
    EXPECT_TRUE(page.contains("A key is stored. Enter another one to replace it."))
        << page.toStdString();
    EXPECT_FALSE(page.contains(typed));

    // Back shows the page as it is now: an empty field, both stored, and a Save from it keeps the
    // key and says so.
    const QString back = browser.use({}, {QStringLiteral("back"), QStringLiteral("value:key")});
    EXPECT_TRUE(back.startsWith("Speech engine\n")) << back.toStdString();
    EXPECT_TRUE(back.contains("\nvalue of key: \n")) << back.toStdString();
    EXPECT_TRUE(back.contains("The outside speech service is chosen, and its key is stored in your "
                              "keyring.\n"))
        << back.toStdString();
    EXPECT_TRUE(back.contains("A key is stored. Enter another one to replace it."))
        << back.toStdString();
    const QString kept = browser.use({}, {QStringLiteral("click:Save")});
    EXPECT_TRUE(kept.startsWith("Saved\nSaved\nThe speech engine is saved, and the key already "
                                "stored in your keyring is kept."))
        << kept.toStdString();
    EXPECT_EQ(stored(), CredentialLookup::value(typed));

    // The engine refuses it: the page and the check say so until another key is stored.
    const QString rejected = OutsideSpeechService::rejectedKeyMessage;
    outside.on("transcriptions", FakeOutsideService::json(401, {}));
    EXPECT_EQ(TaskRunner::errorOf<HostedError>(client.dictate(shortDictation())),
              HostedError::unavailable(rejected));
    EXPECT_EQ(TaskRunner::run(client.me()).engineProblem, rejected);
    page = pageText();
    EXPECT_TRUE(page.contains("A key is stored, and the outside service refused it the last time "
                              "it was used: enter another one."))
        << page.toStdString();

    // Saves that are not the page's own store nothing: another site's, a made-up token, and a
    // key that would break the header it travels in.
    const auto post = [&](const std::string& origin, const QString& token, const QString& key) {
        httplib::Client browser("127.0.0.1", settings.port());
        browser.set_follow_location(true);
        httplib::Headers headers;
        if (!origin.empty())
            headers.emplace("Origin", origin);
        const auto res =
            browser.Post("/settings", headers,
                         httplib::Params{{"token", token.toStdString()},
                                         {"engine", "outside"},
                                         {"baseURL", outside.baseUrl().toString().toStdString()},
                                         {"key", key.toStdString()}});
        return res ? res->status : 0;
    };
    static const QRegularExpression tokenField(QStringLiteral("name=\"token\" value=\"([^\"]+)\""));
    const struct
    {
        const char* why;
        std::string origin;
        bool ownToken;
        QString key;
        int status;
    } refused[] = {
        {"another site", "http://example.com", true, "gsk_planted", 403},
        {"a made-up token", "", false, "gsk_planted", 400},
        {"a line break in the key", "", true, "gsk_a\r\nX-Injected: 1", 400},
        {"a space in the key", "", true, "gsk_a b", 400},
    };
    for (const auto& c : refused) {
        const QString token =
            c.ownToken ? tokenField.match(pageText()).captured(1) : QStringLiteral("made-up");
        EXPECT_EQ(post(c.origin, token, c.key), c.status) << c.why;
        EXPECT_EQ(stored(), CredentialLookup::value(typed)) << c.why;
    }

    // Replaced: the new key is the one sent, and the refusal is over.
    const QString second = QStringLiteral("gsk_second_key_9876543210");
    const QString replaced =
        browser.use(settings, {QStringLiteral("fill:key=") + second, QStringLiteral("click:Save")});
    EXPECT_TRUE(replaced.startsWith("Saved\n")) << replaced.toStdString();
    EXPECT_EQ(stored(), CredentialLookup::value(second));
    EXPECT_EQ(TaskRunner::run(client.me()).engineProblem, std::nullopt);
    outside.on("transcriptions", FakeOutsideService::transcript("Meet me at noon"));
    TaskRunner::run(client.dictate(shortDictation()));
    EXPECT_EQ(outside.requests().last().header("authorization"), "Bearer " + second.toUtf8());

    // Removed: nothing is stored, and the service says what to do.
    const QString removed = browser.use(settings, {QStringLiteral("click:Remove the stored key")});
    EXPECT_TRUE(removed.startsWith("Saved\n")) << removed.toStdString();
    EXPECT_EQ(stored(), CredentialLookup::missing());
    EXPECT_EQ(TaskRunner::run(client.me()).engineProblem, OutsideSpeechService::connectMessage);
    page = pageText();
    EXPECT_TRUE(page.contains("No key is stored.")) << page.toStdString();
    EXPECT_FALSE(page.contains("Remove the stored key"));

    endService(*endpoint, connections, item);
}

// The key field is no password of a login form: Chromium with its password manager on offers to
// keep nothing after a Save, and once it has quit no file of its profile holds the key (no form
// body kept for a reload or a restored session, no form state), whether the Save stored the key
// or changed nothing.
TEST(BrowserPages, TheSettingsPageGivesTheBrowserNoKeyToKeep)
{
    QTemporaryDir home;
    const LocalService::Options options = serviceIn(home);
    ConnectionStore connections;
    connections.remove(OutsideSpeechService::keyItem);
    const auto endpoint = LocalService::ensureRunningNow(options);
    ASSERT_TRUE(endpoint);
    // A folder in the engine file's place: that Save changes nothing.
    const QString engineFile = home.filePath("data/Kelvane/service/engine.json");

    const struct
    {
        const char* why;
        bool engineFileBlocked;
        const char* shows;
    } cases[] = {
        {"stored", false, "Saved\nThe speech engine and the key are saved."},
        {"nothing changed", true, "Nothing was changed: neither the speech engine nor the key"},
    };
    const auto typed = [](const auto& c) {
        return QStringLiteral("gsk_typed_in_the_page_%1").arg(c.why).replace(' ', '_');
    };
    QStringList watch{QStringLiteral("watch:passwords")};
    for (const auto& c : cases)
        watch.append(QStringLiteral("search:") + typed(c));
    // One browser for both Saves: its profile is searched once it has quit.
    BrowserForm::Session browser(watch);
    for (const auto& c : cases) {
        if (c.engineFileBlocked) {
            ASSERT_TRUE(QDir().mkpath(engineFile + "/inside"));
        }
        const QString shown =
            browser.use(endpoint->pageURL("/settings"),
                        {QStringLiteral("check:engine=outside"),
                         QStringLiteral("fill:baseURL=https://speech.example"),
                         QStringLiteral("fill:key=") + typed(c), QStringLiteral("click:Save")});
        EXPECT_TRUE(shown.contains(c.shows)) << c.why << ": " << shown.toStdString();
        EXPECT_TRUE(shown.contains("\npassword prompt: none\n"))
            << c.why << ": " << shown.toStdString();
        EXPECT_FALSE(shown.contains(typed(c))) << c.why << ": " << shown.toStdString();
        EXPECT_EQ(connections.lookup(OutsideSpeechService::keyItem, false),
                  c.engineFileBlocked ? CredentialLookup::missing()
                                      : CredentialLookup::value(typed(c)))
            << c.why;
        connections.remove(OutsideSpeechService::keyItem);
        QFile::remove(engineFile);
        QDir(engineFile).removeRecursively();
    }
    const QString left = browser.quit();
    const QString remembered = left.section('\n', 0, 0);
    EXPECT_TRUE(remembered.startsWith("remembered: ")) << left.toStdString();
    for (const auto& c : cases) {
        EXPECT_FALSE(remembered.contains(typed(c))) << c.why << ": " << left.toStdString();
        EXPECT_TRUE(left.contains("\nprofile files holding " + typed(c) + ": none\n"))
            << c.why << ": " << left.toStdString();
    }

    endService(*endpoint, connections);
}

// A Save whose engine file cannot be written changes nothing, the key in the keyring included,
// and says so; the same Save goes through once the file can be written.
TEST(BrowserPages, ASaveThatCannotWriteTheEngineFileChangesNothing)
{
    QTemporaryDir home;
    const LocalService::Options options = serviceIn(home);
    ConnectionStore connections;
    const QString earlier = QStringLiteral("gsk_earlier_key_0123456789");
    connections.save(earlier, OutsideSpeechService::keyItem);
    const auto endpoint = LocalService::ensureRunningNow(options);
    ASSERT_TRUE(endpoint);
    const auto stored = [&] { return connections.lookup(OutsideSpeechService::keyItem, false); };
    // A folder in the engine file's place: the file cannot be put there.
    const QString engineFile = home.filePath("data/Kelvane/service/engine.json");
    ASSERT_TRUE(QDir().mkpath(engineFile + "/inside"));

    httplib::Client browser("127.0.0.1", endpoint->pagePort);
    browser.set_follow_location(true);
    const auto save = [&] {
        const auto page = browser.Get("/settings");
        static const QRegularExpression field(QStringLiteral("name=\"token\" value=\"([^\"]+)\""));
        const QString token =
            field.match(QString::fromStdString(page ? page->body : "")).captured(1);
        return browser.Post("/settings", httplib::Params{{"token", token.toStdString()},
                                                         {"engine", "outside"},
                                                         {"baseURL", "https://speech.example"},
                                                         {"key", "gsk_new_key_9876543210"}});
    };
    auto res = save();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_TRUE(QString::fromStdString(res->body).contains(
        "Nothing was changed: neither the speech engine nor the key in your "
        "keyring."))
        << res->body;
    EXPECT_EQ(stored(), CredentialLookup::value(earlier));

    ASSERT_TRUE(QDir(engineFile).removeRecursively());
    res = save();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(
        QString::fromStdString(res->body).contains("The speech engine and the key are saved."));
    EXPECT_EQ(stored(), CredentialLookup::value(QStringLiteral("gsk_new_key_9876543210")));
    EXPECT_TRUE(QFileInfo(engineFile).isFile());

    endService(*endpoint, connections);
}
