#include "platform/OwnGroup.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using OwnGroup::Account;
using OwnGroup::Group;

// A group is the user's alone only when everything the account databases say about it agrees.
TEST(OwnGroup, APrivateGroupIsNamedAsTheUserAndHasNoOtherMember)
{
    const Account ada{"ada", 1000, 1000};
    const Account bob{"bob", 1001, 1001};
    const struct
    {
        const char* name;
        std::vector<Account> accounts;
        std::vector<Group> groups;
        bool isPrivate;
    } cases[] = {
        {"the user's own group", {ada, bob}, {{"ada", 1000, {}}, {"bob", 1001, {}}}, true},
        {"the user listed in it", {ada}, {{"ada", 1000, {"ada"}}}, true},
        {"named otherwise", {ada}, {{"staff", 1000, {}}}, false},
        {"another member", {ada, bob}, {{"ada", 1000, {"ada", "bob"}}}, false},
        {"another entry with the same id and a member",
         {ada, bob},
         {{"ada", 1000, {}}, {"ada-too", 1000, {"bob"}}},
         false},
        {"another account's primary group too",
         {ada, {"eve", 1002, 1000}},
         {{"ada", 1000, {}}},
         false},
        {"the same account under another name",
         {ada, {"ada2", 1000, 1000}},
         {{"ada", 1000, {}}},
         true},
        {"no such group", {ada}, {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OwnGroup::isPrivate(1000, ada, c.accounts, c.groups), c.isPrivate) << c.name;
    // Not the user's primary group, even when named after them.
    EXPECT_FALSE(OwnGroup::isPrivate(1001, ada, {ada}, {{"ada", 1001, {}}}));
}

// The same decision from this system's real databases.
TEST(OwnGroup, TheSystemsDatabasesDecide)
{
    const gid_t primary = ::getegid();
    const group* own = ::getgrgid(primary);
    ASSERT_NE(own, nullptr);
    if (::geteuid() == 0 && own->gr_mem[0] == nullptr) {
        EXPECT_TRUE(OwnGroup::isOwnPrivateGroup(primary)); // "root", alone in it
    }
    const group* nogroup = ::getgrnam("nogroup");
    if (nogroup && nogroup->gr_gid != primary) {
        EXPECT_FALSE(OwnGroup::isOwnPrivateGroup(nogroup->gr_gid));
    }
}
