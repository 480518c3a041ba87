/*
 * Decides whether a group belongs to one user alone. isPrivate is the rule itself, working only on
 * the lists it is given; isOwnPrivateGroup fills those lists from the system's databases for the
 * effective user and passes them on. Two lookups by id come first, so the full enumeration runs
 * only for the user's primary group.
 */
#include "platform/OwnGroup.h"

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OwnGroup {

bool isPrivate(gid_t gid, const Account& user, const std::vector<Account>& accounts,
               const std::vector<Group>& groups)
{
    if (user.primaryGroup != gid)
        return false;
    const auto named = std::find_if(groups.begin(), groups.end(),
                                    [gid](const Group& group) { return group.gid == gid; });
    if (named == groups.end() || named->name != user.name)
        return false;
    // Several entries may share one gid under different names, and a member of any of them has the
    // group's rights.
    for (const Group& group : groups) {
        if (group.gid != gid)
            continue;
        for (const std::string& member : group.members)
            if (member != user.name)
                return false;
    }
    // Compares uids, not names: a second account name with the user's own uid is the same user.
    return std::none_of(accounts.begin(), accounts.end(), [&](const Account& account) {
        return account.primaryGroup == gid && account.uid != user.uid;
    });
}

namespace {

Account accountFrom(const passwd& entry)
{
    // Copies the strings, which belong to the C library's buffer.
    return Account{entry.pw_name, entry.pw_uid, entry.pw_gid};
}

Group groupFrom(const group& entry)
{
    Group out{entry.gr_name, entry.gr_gid, {}};
    for (char** member = entry.gr_mem; member && *member; ++member)
        out.members.emplace_back(*member);
    return out;
}

// One entry by its id through a reentrant lookup (getpwuid_r, getgrgid_r), converted by `from`.
template <typename Entry, typename Id, typename Lookup, typename From>
auto lookUp(Lookup lookup, Id id, From from) -> std::optional<decltype(from(Entry{}))>
{
    std::vector<char> buffer(4096);
    for (;;) {
        Entry entry = {};
        Entry* found = nullptr;
        const int error = lookup(id, &entry, buffer.data(), buffer.size(), &found);
        // Doubles from 4096 bytes up to 1 MiB; ERANGE at that size counts as a failure.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // No error but a null `found` means there is no such entry.
        if (error != 0 || !found)
            return std::nullopt;
        // Converted while `buffer` is alive, as the entry's pointers lead into it.
        return from(*found);
    }
}

// The enumeration functions share one cursor in the C library.
std::mutex enumeration;

} // namespace

bool isOwnPrivateGroup(gid_t gid)
{
    const auto user = lookUp<passwd>(::getpwuid_r, ::geteuid(), accountFrom);
    // Only the user's primary group can be theirs alone; nothing else needs the databases read.
    if (!user || user->primaryGroup != gid)
        return false;
    const auto named = lookUp<group>(::getgrgid_r, gid, groupFrom);
    if (!named)
        return false;
    // The entry found by id goes first, since isPrivate takes the name from the first. The
    // enumeration may add it again, which changes nothing.
    std::vector<Group> groups{*named};
    std::vector<Account> accounts;
    {
        const std::lock_guard lock(enumeration);
        ::setgrent();
        while (const group* entry = ::getgrent())
            if (entry->gr_gid == gid)
                groups.push_back(groupFrom(*entry));
        ::endgrent();
        ::setpwent();
        while (const passwd* entry = ::getpwent())
            if (entry->pw_gid == gid)
                accounts.push_back(accountFrom(*entry));
        ::endpwent();
    }
    return isPrivate(gid, *user, accounts, groups);
}

} // namespace OwnGroup
