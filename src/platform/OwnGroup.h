#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Many systems give each user a group of their own, and a umask that lets that group write: an
// entry such a group may change is still no one else's to change.
namespace OwnGroup {

struct Account
{
    std::string name;
    uid_t uid = 0;
    gid_t primaryGroup = 0;
};

struct Group
{
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members;
};

// Whether `gid` is the private group of `user`: the group's name (its first entry in `groups`) is
// the user's name, it is the user's primary group, no entry for it lists another member, and no
// other account in `accounts` has it as primary group.
bool isPrivate(gid_t gid, const Account& user, const std::vector<Account>& accounts,
               const std::vector<Group>& groups);

// The same for this process's user (the effective one), from the system's account and group
// databases as they are now; they are read on every call.
bool isOwnPrivateGroup(gid_t gid);

} // namespace OwnGroup
