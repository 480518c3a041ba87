#include "LocalServiceFixture.h"

#include "platform/Defaults.h"
#include "service/AccountModel.h"
#include "service/AccountTestSupport.h"
#include "service/MemoryCredentials.h"
#include "support/Wait.h"

using namespace AccountTest;

// The account model signs in against the local service; its page opener acts as the browser,
// approving on the plain-http page that only the local service may hand out.
TEST_F(LocalServiceTest, TheAccountModelSignsInThroughTheLocalPage)
{
    auto keyring = std::make_shared<MemoryCredentials>();
    HostedTokenStore tokens(CredentialBackend::memory(keyring), [](auto) {});
    const QString file = endpointFile();
    HostedClient local(
        nullptr, [file] { return LocalServiceEndpoint::read(file); }, tokens.credentialsProvider());
    const std::unique_ptr<Defaults> defaults = Defaults::inMemory();
    VirtualClock clock;
    QList<QUrl> opened;
    AccountModel model(
        local, tokens, *defaults, clock.clock(),
        [&](const QUrl& page) {
            opened.append(page);
            submitPage(page, QStringLiteral("approve"));
            return true;
        },
        [] { return QStringLiteral("desk"); });
    model.signIn();
    ASSERT_TRUE(waitUntil([&] { return !model.isSigningIn(); }, 20000));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first().scheme(), "http");
    ASSERT_TRUE(model.state().isSignedIn());
    EXPECT_EQ(model.state().sidebarTitle(), "Ondrel account");
    EXPECT_EQ(TaskRunner::run(local.me()), *model.state().view);
}
