// The ACL arithmetic: lists read and written as Linux stores them, and the
// list a file takes when the runner cannot keep its owner, under which
// nobody's access changes but the runner's.
#include "access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Found by argument-dependent lookup, beside AclEntry.
bool operator==(const AclEntry& a, const AclEntry& b) {
    return a.tag == b.tag && a.perm == b.perm && a.id == b.id;
}

// GoogleTest finds this the same way and uses it when an expectation on a list fails; without it
// the entries would be printed as raw bytes.
void PrintTo(const AclEntry& entry, std::ostream* out) {
    *out << "{" << entry.tag << ", " << entry.perm << ", " << entry.id << "}";
}

namespace {

using Entries = std::vector<AclEntry>;

// Nothing here checks the length of `entries` against the room in `Acl`, so a caller must pass a
// list that fits. The braces below set the count to zero, which the loop relies on for its first
// index.
Acl make_acl(const Entries& entries) {
    Acl acl{};
    for (const AclEntry& entry : entries)
        acl.entries[acl.count++] = entry;
    return acl;
}

// Copies up to `count` and no further: `source` and `result` are reused from case to case, and
// what an earlier, longer list left behind the count must not enter a comparison.
Entries entries_of(const Acl& acl) {
    return Entries(acl.entries, acl.entries + acl.count);
}

constexpr std::uint16_t R = ACL_READ, W = ACL_WRITE, X = ACL_EXECUTE;
// The id of an entry that names nobody. In the stored form it is four bytes of 0xff, as the owner,
// group, mask and other entries of `STORED` show.
constexpr std::uint32_t NO = ACL_NO_ID;

// The lists of this file are large: one at a time, outside the stack.
Acl source, result;

// user::rw-, user:2002:rw-, group::r--, mask::rw-, other::--- as the
// attribute holds it.
const unsigned char STORED[] = {
    0x02, 0x00, 0x00, 0x00,                         // version 2
    0x01, 0x00, 0x06, 0x00, 0xff, 0xff, 0xff, 0xff, // owner
    0x02, 0x00, 0x06, 0x00, 0xd2, 0x07, 0x00, 0x00, // user 2002
    0x04, 0x00, 0x04, 0x00, 0xff, 0xff, 0xff, 0xff, // group
    0x10, 0x00, 0x06, 0x00, 0xff, 0xff, 0xff, 0xff, // mask
    0x20, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, // other
};

TEST(AclTest, ReadsAndWritesTheStoredForm) {
    // Four bytes of header and five entries of eight bytes make 44. The numbers lie low byte
    // first: 0xd2, 0x07 is 0x07d2, or 2002. A failure ends the test here, since the rest reads
    // `source`.
    ASSERT_TRUE(decode_acl(STORED, sizeof STORED, &source));
    EXPECT_EQ(entries_of(source), (Entries{{ACL_USER_OBJ, R | W, NO},
                                           {ACL_USER, R | W, 2002},
                                           {ACL_GROUP_OBJ, R, NO},
                                           {ACL_MASK, R | W, NO},
                                           {ACL_OTHER, 0, NO}}));
    static unsigned char written[ATTRIBUTE_VALUE_SIZE];
    // The size has to be right before the bytes are compared, because the comparison below takes
    // its length from `STORED` and not from what was written.
    ASSERT_EQ(encode_acl(source, written), sizeof STORED);
    EXPECT_EQ(std::vector<unsigned char>(written, written + sizeof STORED),
              std::vector<unsigned char>(STORED, STORED + sizeof STORED));
    // With a mask in the list, the middle digit is the mask and not the group's entry: owner rw-,
    // mask rw-, other --- give 0660, where the group's own r-- would have given 0640.
    EXPECT_EQ(permission_bits(source), 0660u);
}

TEST(AclTest, RefusesWhatIsNotAWholeAccessList) {
    struct Case {
        const char* what;
        Entries entries;
    };
    const Case cases[] = {
        {"no other entry", {{ACL_USER_OBJ, R, NO}, {ACL_GROUP_OBJ, R, NO}}},
        {"a named user without a mask",
         {{ACL_USER_OBJ, R, NO}, {ACL_USER, R, 5}, {ACL_GROUP_OBJ, R, NO}, {ACL_OTHER, 0, NO}}},
        {"out of order", {{ACL_GROUP_OBJ, R, NO}, {ACL_USER_OBJ, R, NO}, {ACL_OTHER, 0, NO}}},
        {"two owners",
         {{ACL_USER_OBJ, R, NO},
          {ACL_USER_OBJ, R, NO},
          {ACL_GROUP_OBJ, R, NO},
          {ACL_OTHER, 0, NO}}},
        {"a right beyond rwx", {{ACL_USER_OBJ, 8, NO}, {ACL_GROUP_OBJ, R, NO}, {ACL_OTHER, 0, NO}}},
        {"an unknown tag",
         {{ACL_USER_OBJ, R, NO}, {0x03, R, 1}, {ACL_GROUP_OBJ, R, NO}, {ACL_OTHER, 0, NO}}},
    };
    // Static for the same reason as the lists: it has room for the largest attribute value.
    static unsigned char bytes[ATTRIBUTE_VALUE_SIZE];
    for (const Case& c : cases) {
        source = make_acl(c.entries);
        // The malformed list is turned into bytes by the encoder itself, so a case tests the rule
        // it names as long as `encode_acl` writes entries as they stand and leaves judging them to
        // `decode_acl`.
        std::size_t size = encode_acl(source, bytes);
        EXPECT_FALSE(decode_acl(bytes, size, &result)) << c.what;
    }
    // 43 bytes: the last entry has seven of its eight, so the length is no longer a header and
    // whole entries.
    EXPECT_FALSE(decode_acl(STORED, sizeof STORED - 1, &result)) << "cut short";
    EXPECT_FALSE(decode_acl(STORED, 2, &result)) << "no header";
    unsigned char version_1[sizeof STORED];
    std::copy(STORED, STORED + sizeof STORED, version_1);
    // The version is stored low byte first, so this one byte turns 2 into 1. The entries stay
    // valid, which leaves the version as the one ground for refusal.
    version_1[0] = 1;
    EXPECT_FALSE(decode_acl(version_1, sizeof version_1, &result)) << "version 1";
}

TEST(AclTest, PermissionBitsAndTheirList) {
    // 0466 gives the owner less than the others, and 0000 gives nobody anything: the digits have
    // to come back as they were, with no order among them assumed.
    for (std::uint32_t mode : {0000u, 0600u, 0640u, 0755u, 0777u, 0466u}) {
        acl_of_mode(mode, &source);
        // Three entries means no mask, so the group digit read back below comes from the group's
        // own entry.
        EXPECT_EQ(source.count, 3u);
        EXPECT_EQ(permission_bits(source), mode);
    }
}

// Cases worked by hand: the owner's rights pass to a named entry, the
// runner's own entry goes, everything in the group class is cut to the old
// mask, and the new mask is their union.
TEST(AclTest, HandsTheFileOverKeepingEveryonesRights) {
    struct Case {
        const char* what;
        Entries source;
        // In order: the former owner's id, the runner's id, and whether the runner could execute
        // the file before.
        OwnerChange change;
        Entries expected;
    };
    // Why the cut matters, in the third case: user 2004 has rwx under a mask of rw-, so in effect
    // rw-. The former owner's rwx entry widens the mask to rwx, and 2004 would gain execution if
    // its entry had not been cut to rw- first. In the last case the old entry for user 10 was
    // never consulted, as the owner's entry comes first; kept as it was, it would leave that user
    // with reading alone.
    const Case cases[] = {
        {"permission bits alone, 0664",
         {{ACL_USER_OBJ, R | W, NO}, {ACL_GROUP_OBJ, R | W, NO}, {ACL_OTHER, R, NO}},
         {2002, 2001, false},
         {{ACL_USER_OBJ, R | W, NO},
          {ACL_USER, R | W, 2002},
          {ACL_GROUP_OBJ, R | W, NO},
          {ACL_MASK, R | W, NO},
          {ACL_OTHER, R, NO}}},
        {"the runner's own entry goes, the former owner's takes its place in order",
         {{ACL_USER_OBJ, R | W, NO},
          {ACL_USER, R | W, 2002},
          {ACL_USER, R, 3000},
          {ACL_GROUP_OBJ, R, NO},
          {ACL_MASK, R | W, NO},
          {ACL_OTHER, 0, NO}},
         {2001, 2002, false},
         {{ACL_USER_OBJ, R | W, NO},
          {ACL_USER, R | W, 2001},
          {ACL_USER, R, 3000},
          {ACL_GROUP_OBJ, R, NO},
          {ACL_MASK, R | W, NO},
          {ACL_OTHER, 0, NO}}},
        {"entries beyond the old mask are cut to it",
         {{ACL_USER_OBJ, R | W | X, NO},
          {ACL_USER, R | W | X, 2004},
          {ACL_GROUP_OBJ, R | W, NO},
          {ACL_GROUP, R | W | X, 4000},
          {ACL_MASK, R | W, NO},
          {ACL_OTHER, 0, NO}},
         {2002, 2001, false},
         {{ACL_USER_OBJ, R | W, NO},
          {ACL_USER, R | W | X, 2002},
          {ACL_USER, R | W, 2004},
          {ACL_GROUP_OBJ, R | W, NO},
          {ACL_GROUP, R | W, 4000},
          {ACL_MASK, R | W | X, NO},
          {ACL_OTHER, 0, NO}}},
        {"a runner who could execute it may still; a stale entry of the former owner goes",
         {{ACL_USER_OBJ, R | W | X, NO},
          {ACL_USER, R, 10},
          {ACL_GROUP_OBJ, R | X, NO},
          {ACL_MASK, R | X, NO},
          {ACL_OTHER, R | X, NO}},
         {10, 20, true},
         {{ACL_USER_OBJ, R | W | X, NO},
          {ACL_USER, R | W | X, 10},
          {ACL_GROUP_OBJ, R | X, NO},
          {ACL_MASK, R | W | X, NO},
          {ACL_OTHER, R | X, NO}}},
    };
    for (const Case& c : cases) {
        source = make_acl(c.source);
        // `result` is compared only after a success; a refused hand-over ends the test instead of
        // comparing whatever the case before left there.
        ASSERT_TRUE(hand_over_acl(source, c.change, &result)) << c.what;
        EXPECT_EQ(entries_of(result), c.expected) << c.what;
    }
}

TEST(AclTest, AListWithNoRoomForTheFormerOwnerIsRefused) {
    // Builds a list of `named_users` + 4 entries: the owner, the named users, the group, the mask
    // and the others, in the order a valid list needs. The mask is there from the start, so a
    // hand-over has no need to add one.
    auto fill = [](std::uint32_t named_users) {
        source.count = 0;
        source.entries[source.count++] = {ACL_USER_OBJ, R | W, NO};
        for (std::uint32_t id = 1; id <= named_users; ++id)
            source.entries[source.count++] = {ACL_USER, R, id};
        source.entries[source.count++] = {ACL_GROUP_OBJ, R, NO};
        source.entries[source.count++] = {ACL_MASK, R, NO};
        source.entries[source.count++] = {ACL_OTHER, 0, NO};
    };
    // As long a list as an attribute can hold has no room for one entry more.
    fill(ACL_ENTRY_LIMIT - 4);
    // Neither id is among the named users, which are numbered from 1. Had the runner or the former
    // owner an entry already, its removal would free a place and the list would fit after all.
    EXPECT_FALSE(hand_over_acl(source, {100000, 100001, false}, &result));
    fill(ACL_ENTRY_LIMIT - 5);
    EXPECT_TRUE(hand_over_acl(source, {100000, 100001, false}, &result));
    // One place was free, and the former owner's entry takes it.
    EXPECT_EQ(result.count, ACL_ENTRY_LIMIT);
}

// The rights the system grants `uid`, a member of `groups`, on a file of
// `owner` and `owning_group` with this list: each right asked for alone.
std::uint16_t rights(const Acl& acl, std::uint32_t owner, std::uint32_t owning_group,
                     std::uint32_t uid, const std::vector<std::uint32_t>& groups) {
    // Without a mask entry all three rights stay set, so cutting by it changes nothing. The mask
    // is looked up in a pass of its own because it stands after the entries it cuts.
    std::uint16_t mask = R | W | X;
    for (std::size_t i = 0; i < acl.count; ++i)
        if (acl.entries[i].tag == ACL_MASK) mask = acl.entries[i].perm;
    auto is_member = [&](std::uint32_t group) {
        return std::find(groups.begin(), groups.end(), group) != groups.end();
    };
    std::uint16_t group_rights = 0;
    // Kept apart from the rights themselves: a matching group entry that grants nothing still bars
    // the asker from the entry for the others.
    bool group_matched = false;
    for (std::size_t i = 0; i < acl.count; ++i) {
        const AclEntry& e = acl.entries[i];
        // The first match decides, so this depends on the order of the list: the owner before
        // named users, and those before groups. The owner's entry is not cut by the mask; a named
        // user's is.
        if (e.tag == ACL_USER_OBJ && uid == owner) return e.perm;
        if (e.tag == ACL_USER && e.id == uid) return e.perm & mask;
        if ((e.tag == ACL_GROUP_OBJ && is_member(owning_group)) ||
            (e.tag == ACL_GROUP && is_member(e.id))) {
            group_matched = true;
            // A union is right because each right is asked for alone. Where one group grants
            // reading and another writing, each request succeeds, though Linux would refuse a
            // single open for both, as no one entry holds the two.
            group_rights |= e.perm & mask;
        }
        if (e.tag == ACL_OTHER && !group_matched) return e.perm;
    }
    return group_rights;
}

// Random lists over a few users and groups: whoever asks, in whatever
// groups, has the same rights after as before, but for the runner, who may
// read and write, and execute where it could before.
TEST(AclTest, NobodyButTheRunnerGainsOrLoses) {
    constexpr std::uint32_t OWNING_GROUP = 50;
    const std::vector<std::uint32_t> users = {1, 2, 3, 4};
    const std::vector<std::vector<std::uint32_t>> group_sets = {{},   {OWNING_GROUP},     {51},
                                                                {52}, {OWNING_GROUP, 51}, {51, 52}};
    // A fixed seed: the generator's sequence is laid down by the C++ standard, so the round named
    // in a failure can be run again.
    std::mt19937 random(14);
    auto any_rights = [&] { return static_cast<std::uint16_t>(random() % 8); };
    for (int round = 0; round < 2000; ++round) {
        source.count = 0;
        source.entries[source.count++] = {ACL_USER_OBJ, any_rights(), NO};
        bool named = false;
        for (std::uint32_t user : users)
            if (random() % 2) {
                source.entries[source.count++] = {ACL_USER, any_rights(), user};
                named = true;
            }
        source.entries[source.count++] = {ACL_GROUP_OBJ, any_rights(), NO};
        for (std::uint32_t group : {51u, 52u})
            if (random() % 2) {
                source.entries[source.count++] = {ACL_GROUP, any_rights(), group};
                named = true;
            }
        // A list with a named entry needs a mask to be valid; one without may have it or not, and
        // both kinds are drawn.
        if (named || random() % 2) source.entries[source.count++] = {ACL_MASK, any_rights(), NO};
        source.entries[source.count++] = {ACL_OTHER, any_rights(), NO};
        const std::uint32_t old_owner = users[random() % users.size()];
        std::uint32_t runner = users[random() % users.size()];
        // Moves to the next user, and from the last back to the first: owner 2 gives runner 3,
        // owner 4 gives runner 1. The runner thus differs from the owner and is still one of the
        // four.
        if (runner == old_owner) runner = old_owner % users.size() + 1;
        const std::vector<std::uint32_t>& runner_groups = group_sets[random() % group_sets.size()];
        // Taken from the list before the change and with one set of groups for the runner, which
        // stands for the process that makes the change.
        bool could_execute = (rights(source, old_owner, OWNING_GROUP, runner, runner_groups) & X);
        ASSERT_TRUE(hand_over_acl(source, {old_owner, runner, could_execute}, &result));

        static unsigned char bytes[ATTRIBUTE_VALUE_SIZE];
        // The encoding is finished before the decoder starts to overwrite `result`. The
        // comparisons below then use the list as it would be read back from the file.
        ASSERT_TRUE(decode_acl(bytes, encode_acl(result, bytes), &result)) << "well formed";
        for (std::uint32_t user : users)
            for (const std::vector<std::uint32_t>& groups : group_sets) {
                std::uint16_t before = rights(source, old_owner, OWNING_GROUP, user, groups);
                std::uint16_t after = rights(result, runner, OWNING_GROUP, user, groups);
                // As the new owner, the runner meets the owner's entry first, so its groups no
                // longer matter and one expected value holds for all the sets.
                if (user == runner) before = R | W | (could_execute ? X : 0);
                ASSERT_EQ(after, before)
                    << "round " << round << ", user " << user << ", " << groups.size() << " groups";
            }
    }
}

// A file whose group cannot be kept: allowed where every member of either
// group has the same rights after as before.
TEST(AclTest, AGroupChangesOnlyWhereNobodysAccessDoes) {
    struct Case {
        const char* what;
        Entries acl;
        std::uint32_t mode_bits; // beyond the permission bits
        bool allowed;
    };
    // Two cases traced for someone who is in the new group. Under 0646 they had rw- as one of the
    // others and would be left with r--. With group 4000 granting nothing, a member of it was held
    // to no rights, and the new group would add reading; where 4000 grants rw-, adding r-- changes
    // nothing.
    const Case cases[] = {
        {"0644: the group has what everybody has",
         {{ACL_USER_OBJ, R | W, NO}, {ACL_GROUP_OBJ, R, NO}, {ACL_OTHER, R, NO}},
         0,
         true},
        {"0600", {{ACL_USER_OBJ, R | W, NO}, {ACL_GROUP_OBJ, 0, NO}, {ACL_OTHER, 0, NO}}, 0, true},
        {"0640: the new group would gain reading",
         {{ACL_USER_OBJ, R | W, NO}, {ACL_GROUP_OBJ, R, NO}, {ACL_OTHER, 0, NO}},
         0,
         false},
        {"0646: the new group would lose writing",
         {{ACL_USER_OBJ, R | W, NO}, {ACL_GROUP_OBJ, R, NO}, {ACL_OTHER, R | W, NO}},
         0,
         false},
        {"0644 set-group-ID: it would run as the new group",
         {{ACL_USER_OBJ, R | W, NO}, {ACL_GROUP_OBJ, R, NO}, {ACL_OTHER, R, NO}},
         02000,
         false},
        {"named users do not look at the group",
         {{ACL_USER_OBJ, R | W, NO},
          {ACL_USER, R | W, 2002},
          {ACL_GROUP_OBJ, R, NO},
          {ACL_MASK, R | W, NO},
          {ACL_OTHER, R, NO}},
         0,
         true},
        {"the group's entry as the mask cuts it",
         {{ACL_USER_OBJ, R | W, NO},
          {ACL_USER, R, 2002},
          {ACL_GROUP_OBJ, R | W, NO},
          {ACL_MASK, R, NO},
          {ACL_OTHER, R, NO}},
         0,
         true},
        {"a named group that grants less: a member in the new group too would gain",
         {{ACL_USER_OBJ, R | W, NO},
          {ACL_GROUP_OBJ, R, NO},
          {ACL_GROUP, 0, 4000},
          {ACL_MASK, R, NO},
          {ACL_OTHER, R, NO}},
         0,
         false},
        {"a named group that grants as much or more",
         {{ACL_USER_OBJ, R | W, NO},
          {ACL_GROUP_OBJ, R, NO},
          {ACL_GROUP, R | W, 4000},
          {ACL_MASK, R | W, NO},
          {ACL_OTHER, R, NO}},
         0,
         true},
    };
    for (const Case& c : cases) {
        source = make_acl(c.acl);
        // The whole mode is passed, because the set-group-ID bit forbids a change that the list
        // alone would allow.
        EXPECT_EQ(group_change_keeps_access(source, permission_bits(source) | c.mode_bits),
                  c.allowed)
            << c.what;
    }
}

// The group entry's rights as the mask, if any, cuts them.
std::uint16_t rights_of_group(const Acl& acl) {
    std::uint16_t group = 0, mask = R | W | X;
    for (std::size_t i = 0; i < acl.count; ++i) {
        if (acl.entries[i].tag == ACL_GROUP_OBJ) group = acl.entries[i].perm;
        if (acl.entries[i].tag == ACL_MASK) mask = acl.entries[i].perm;
    }
    return group & mask;
}

// Random lists, asked of every user in every combination of the two owning
// groups and the named ones: allowed exactly where nobody's rights differ.
TEST(AclTest, AGroupChangeIsAllowedExactlyWhereNobodysRightsDiffer) {
    constexpr std::uint32_t OLD_GROUP = 50, NEW_GROUP = 53, OWNER = 1;
    const std::vector<std::uint32_t> groups_known = {OLD_GROUP, NEW_GROUP, 51, 52};
    std::vector<std::vector<std::uint32_t>> group_sets;
    // Each bit of `subset` stands for one group of `groups_known`, which gives all 16
    // combinations: 5, binary 0101, is groups 50 and 51. The empty set is among them, for users
    // whom no group entry matches.
    for (unsigned subset = 0; subset < 1u << groups_known.size(); ++subset) {
        group_sets.emplace_back();
        for (std::size_t i = 0; i < groups_known.size(); ++i)
            if (subset >> i & 1) group_sets.back().push_back(groups_known[i]);
    }
    std::mt19937 random(23);
    auto any_rights = [&] { return static_cast<std::uint16_t>(random() % 8); };
    int allowed = 0;
    for (int round = 0; round < 3000; ++round) {
        source.count = 0;
        source.entries[source.count++] = {ACL_USER_OBJ, any_rights(), NO};
        bool named = random() % 2 != 0;
        if (named) source.entries[source.count++] = {ACL_USER, any_rights(), 2};
        source.entries[source.count++] = {ACL_GROUP_OBJ, any_rights(), NO};
        for (std::uint32_t group : {51u, 52u})
            if (random() % 3 == 0) {
                source.entries[source.count++] = {ACL_GROUP, any_rights(), group};
                named = true;
            }
        // The mask has to be in the list before `rights_of_group` reads it just below, or the
        // rights drawn for the others would match the uncut entry.
        if (named || random() % 2) source.entries[source.count++] = {ACL_MASK, any_rights(), NO};
        // Equal rights for the group and the others in about half the lists.
        const std::uint16_t other = random() % 2 ? any_rights() : rights_of_group(source);
        source.entries[source.count++] = {ACL_OTHER, other, NO};
        bool differs = false;
        // One user for each way into the list: 1 is the owner, 2 has a named entry in about half
        // the lists, and 3 is matched by groups or as one of the others.
        for (std::uint32_t user : {1u, 2u, 3u})
            for (const std::vector<std::uint32_t>& groups : group_sets)
                differs = differs || rights(source, OWNER, OLD_GROUP, user, groups) !=
                                         rights(source, OWNER, NEW_GROUP, user, groups);
        const bool decided = group_change_keeps_access(source, permission_bits(source));
        allowed += decided;
        // Compared both ways: a change wrongly allowed fails here, and so does one refused without
        // need.
        ASSERT_EQ(decided, !differs) << "round " << round;

        // Where the owner cannot be kept either: the list handed over to
        // the runner decides alike, and under it with the new group nobody
        // but the runner has other rights than before.
        constexpr std::uint32_t RUNNER = 3;
        // User 3 has no entry and is asked about without groups, so this is the execute right of
        // the others.
        const bool could_execute = rights(source, OWNER, OLD_GROUP, RUNNER, {}) & X;
        ASSERT_TRUE(hand_over_acl(source, {OWNER, RUNNER, could_execute}, &result));
        // The hand-over may add or widen the mask, but it cuts the entries to the old one first,
        // so the group's effective rights, and with them the decision, stay the same.
        ASSERT_EQ(group_change_keeps_access(result, permission_bits(result)), decided)
            << "round " << round;
        if (!decided) continue;
        // User 3 is left out as the runner, whose rights do change. User 1, no longer the owner,
        // now gets its rights through its named entry.
        for (std::uint32_t user : {1u, 2u})
            for (const std::vector<std::uint32_t>& groups : group_sets)
                ASSERT_EQ(rights(result, RUNNER, NEW_GROUP, user, groups),
                          rights(source, OWNER, OLD_GROUP, user, groups))
                    << "round " << round << ", user " << user;
    }
    // The comparison after a hand-over is skipped for refused lists, so a run in which hardly any
    // were allowed would pass without having tested it.
    EXPECT_GT(allowed, 100) << "too few lists allowed to show anything";
}

} // namespace
