// GLib's headers come before Qt's, whose "signals" keyword would break them.
#include "GLibHandles.h"
#include <libsecret/secret.h>

#include "support/TestEnvironment.h"

#include <QUuid>
#include <gtest/gtest.h>
#include <optional>

namespace {

const SecretSchema* testSchema()
{
    static const SecretSchema schema = [] {
        SecretSchema made{}; // the reserved fields stay zero
        made.name = "org.ondrel.test.Secret";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &schema;
}

struct SecretFree
{
    void operator()(gchar* secret) const { secret_password_free(secret); }
};
using Secret = std::unique_ptr<gchar, SecretFree>;

class KeyringIntegrationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (TestEnvironment::require("DBUS_SESSION_BUS_ADDRESS").isEmpty() ||
            TestEnvironment::require("ONDREL_TEST_KEYRING_PASSWORD").isEmpty())
            GTEST_SKIP_("no keyring"); // stops the test body; the failure is already recorded
        m_ready = true;
    }
    void TearDown() override
    {
        if (m_ready) {
            for (const char* account : {"first", "second"})
                clear(account);
        }
    }

    void store(const char* account, const std::string& value)
    {
        GError* error = nullptr;
        const gboolean stored = secret_password_store_sync(
            testSchema(), SECRET_COLLECTION_DEFAULT, "Ondrel test secret", value.c_str(), nullptr,
            &error, "service", service.c_str(), "account", account, nullptr);
        EXPECT_EQ(takeError(error), "");
        EXPECT_TRUE(stored);
    }
    // The stored value, or nothing when no item matches.
    std::optional<std::string> lookup(const char* account)
    {
        GError* error = nullptr;
        const Secret secret(secret_password_lookup_sync(testSchema(), nullptr, &error, "service",
                                                        service.c_str(), "account", account,
                                                        nullptr));
        EXPECT_EQ(takeError(error), "");
        if (!secret)
            return std::nullopt;
        return std::string(secret.get());
    }
    bool clear(const char* account)
    {
        GError* error = nullptr;
        const gboolean removed = secret_password_clear_sync(
            testSchema(), nullptr, &error, "service", service.c_str(), "account", account, nullptr);
        EXPECT_EQ(takeError(error), "");
        return removed;
    }

    // A service name of this run's own, so a keyring shared with another run cannot answer.
    const std::string service =
        "ondrel-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();

private:
    bool m_ready = false;
};

TEST_F(KeyringIntegrationTest, DefaultCollectionIsUnlockedWithoutAPrompt)
{
    GError* error = nullptr;
    const GObjectPtr<SecretService> secretService(
        secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
    ASSERT_EQ(takeError(error), "");
    const GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        secretService.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    ASSERT_EQ(takeError(error), "");
    ASSERT_TRUE(collection) << "the keyring has no default collection";
    EXPECT_FALSE(secret_collection_get_locked(collection.get()));
}

TEST_F(KeyringIntegrationTest, StoresReadsBackAndClearsBySchemaAttributes)
{
    // Text outside ASCII and a second account under the same service show that the value comes
    // back whole and that the attributes, not the schema alone, pick the item.
    const std::string first = "sk-first \xC3\xA9\xE2\x82\xAC " + service;
    store("first", first);
    store("second", "sk-second");

    EXPECT_EQ(lookup("first"), first);
    EXPECT_EQ(lookup("second"), "sk-second");

    store("first", "sk-replaced");
    EXPECT_EQ(lookup("first"), "sk-replaced") << "storing again replaces the item";

    EXPECT_TRUE(clear("first"));
    EXPECT_EQ(lookup("first"), std::nullopt);
    EXPECT_FALSE(clear("first")) << "nothing is left to clear";
    EXPECT_EQ(lookup("second"), "sk-second") << "clearing one account leaves the other";
}

} // namespace
