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
    const QString approved = BrowserForm::use(start.authURL, {QStringLiteral("click:Continue")});
    EXPECT_TRUE(approved.startsWith("Signed in\n")) << approved.toStdString();
    const DesktopClaim claim = TaskRunner::run(client.desktopClaim(start.pollId, verifier));
    ASSERT_EQ(claim.kind, DesktopClaim::Kind::signedIn);
    bearer = HostedBearer::withToken(claim.session);

    // The settings page's Save, in the browser, chooses the engine on this computer's loopback.
    const QString saved =
        BrowserForm::use(endpoint->pageURL("/settings"),
                         {QStringLiteral("check:engine=outside"),
                          QStringLiteral("fill:baseURL=") + outside.baseUrl().toString(),
                          QStringLiteral("click:Save")});
    EXPECT_TRUE(saved.startsWith("Saved\n")) << saved.toStdString();

    // Started from the root folder, the service still finds its clean-up scripts.
    HostedDictationRequest request;
    request.audio = QByteArray("RIFF") + QByteArray(400, '\0');
    request.mediaType = "audio/wav";
    request.language = "en";
    request.cleanupMode = "light";
    request.writingSurface = "generic";
    EXPECT_EQ(TaskRunner::run(client.dictate(request)).transcript, "Meet me at noon.");
    ASSERT_GE(outside.requests().size(), 1);
    EXPECT_EQ(outside.requests().first().header("authorization"), "Bearer gsk_from_keyring");

    ::kill(pid_t(endpoint->processId), SIGTERM);
    connections.remove(OutsideSpeechService::keyItem);
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
}
