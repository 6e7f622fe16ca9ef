// NFSv4 ACLs: lists read and written as an NFSv4 mount shows them, and which
// lists a converted file may take as they stand, by whether its owner is
// kept.
#include "nfs4-acl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// An entry in the tests' own form, in host byte order. The length of who is not a field: stored()
// derives it from the string when it writes the entry out.
struct Ace {
    std::uint32_t type;
    std::uint32_t flags;
    std::uint32_t rights;
    std::string who;
};

using Bytes = std::vector<unsigned char>;

constexpr std::uint32_t ALLOW = NFS4_ACE_ALLOWED, DENY = NFS4_ACE_DENIED;
// W is two bits, so R | W sets three. With OWNER_EXTRAS added, the first entry of NAMED_ENTRY
// comes to 0x160187.
constexpr std::uint32_t R = NFS4_READ_DATA, W = NFS4_WRITE_DATA | NFS4_APPEND_DATA,
                        X = NFS4_EXECUTE;
// What a server grants beside the content: to read the attributes and the
// list, to synchronize, and to the owner alone, to write the attributes and
// the list.
constexpr std::uint32_t EXTRAS = 0x80 | 0x20000 | 0x100000;
constexpr std::uint32_t OWNER_EXTRAS = EXTRAS | 0x100 | 0x40000;
// Marks the who as a group. NAMED_ENTRY leaves it off its GROUP@ entry while the cases further
// down set it, so both spellings are covered.
constexpr std::uint32_t IDENTIFIER_GROUP = 0x40;

// Appends the value high byte first, whatever the host's byte order: 0x00160187 becomes 00 16 01
// 87.
void put_word(std::uint32_t value, Bytes* bytes) {
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes->push_back(static_cast<unsigned char>(value >> shift));
}

// The attribute's value for `aces`, written out byte by byte.
Bytes stored(const std::vector<Ace>& aces) {
    Bytes bytes;
    put_word(static_cast<std::uint32_t>(aces.size()), &bytes);
    for (const Ace& ace : aces) {
        put_word(ace.type, &bytes);
        put_word(ace.flags, &bytes);
        put_word(ace.rights, &bytes);
        // The size counts the name alone, without the padding that follows it.
        put_word(static_cast<std::uint32_t>(ace.who.size()), &bytes);
        // Everything before the name is whole 4-byte words, so the name alone decides the padding:
        // "EVERYONE@" has 9 bytes and gets 3 zeros, "1002" gets none.
        bytes.insert(bytes.end(), ace.who.begin(), ace.who.end());
        while (bytes.size() % 4 != 0)
            bytes.push_back(0);
    }
    return bytes;
}

// The lists of this file are large: one at a time, outside the stack.
Nfs4Acl acl;

// u1:u1 0640 with user:1002:rw, as a Linux server exporting a tmpfs shows
// it, and the bytes its NFSv4.2 client gave.
const std::vector<Ace> NAMED_ENTRY = {
    {ALLOW, 0, R | W | OWNER_EXTRAS, "OWNER@"},
    {ALLOW, 0, R | W | EXTRAS, "1002"},
    {ALLOW, 0, R | EXTRAS, "GROUP@"},
    {ALLOW, 0, EXTRAS, "EVERYONE@"},
};
// After the count of 4, the lines alternate between an entry's four words (type, flags, rights,
// size of the who) and its who, padded to a multiple of 4.
const char NAMED_ENTRY_HEX[] = "00000004"
                               "00000000000000000016018700000006"
                               "4f574e4552400000"
                               "00000000000000000012008700000004"
                               "31303032"
                               "00000000000000000012008100000006"
                               "47524f5550400000"
                               "00000000000000000012008000000009"
                               "45564552594f4e4540000000";

// Takes two digits at a time; an odd digit at the end would be dropped.
Bytes from_hex(const char* hex) {
    Bytes bytes;
    for (; hex[0] && hex[1]; hex += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(hex, 2), nullptr, 16)));
    return bytes;
}

TEST(Nfs4AclTest, ReadsAndWritesTheStoredForm) {
    const Bytes bytes = from_hex(NAMED_ENTRY_HEX);
    // Checks the helper against a client's real bytes first, since the other tests build their
    // lists with stored().
    ASSERT_EQ(stored(NAMED_ENTRY), bytes);
    ASSERT_TRUE(decode_nfs4_acl(bytes.data(), bytes.size(), &acl));
    // Must stop the test on a mismatch: the loop runs to acl.count and indexes NAMED_ENTRY with
    // it.
    ASSERT_EQ(acl.count, NAMED_ENTRY.size());
    for (std::size_t i = 0; i < acl.count; ++i) {
        const Nfs4Ace& ace = acl.aces[i];
        EXPECT_EQ(ace.type, NAMED_ENTRY[i].type) << i;
        EXPECT_EQ(ace.flags, NAMED_ENTRY[i].flags) << i;
        EXPECT_EQ(ace.rights, NAMED_ENTRY[i].rights) << i;
        // The names sit together in acl.whos; each entry finds its own by start and size.
        EXPECT_EQ(std::string(acl.whos + ace.who_start, ace.who_size), NAMED_ENTRY[i].who) << i;
    }
    static unsigned char written[ATTRIBUTE_VALUE_SIZE];
    // encode_nfs4_acl returns the length it wrote, which gives the end of the range. It runs
    // before Bytes copies the buffer, so the copy sees the new contents.
    EXPECT_EQ(Bytes(written, written + encode_nfs4_acl(acl, written)), bytes);

    // A list without entries is its count word alone, four zero bytes. It is valid, unlike a value
    // of no bytes at all, which the next test expects to be refused.
    const Bytes empty = stored({});
    ASSERT_TRUE(decode_nfs4_acl(empty.data(), empty.size(), &acl));
    EXPECT_EQ(acl.count, 0u);
    EXPECT_EQ(encode_nfs4_acl(acl, written), 4u);
}

TEST(Nfs4AclTest, RefusesWhatIsNotAWholeList) {
    const Bytes whole = stored(NAMED_ENTRY);
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes more_counted = whole, who_past_the_end = whole, trailing = whole;
    // The low byte of the count: 7 entries claimed where 4 are held.
    more_counted[3] = 7;
    // Past the count (4 bytes) and the type, flags and rights (12), the low byte of the size word.
    // It claims 200 bytes in a value of 100.
    who_past_the_end[4 + 12 + 3] = 200; // the first entry's who
    trailing.push_back(0);
    // Each case breaks one thing. The cut at 12 bytes falls before the first entry's rights; the
    // cut at 26 keeps all of "OWNER@" but not its two bytes of padding.
    const Case cases[] = {
        {"nothing", {}},
        {"cut short", Bytes(whole.begin(), whole.end() - 1)},
        {"cut in an entry", Bytes(whole.begin(), whole.begin() + 12)},
        {"cut in the padding of a who", Bytes(whole.begin(), whole.begin() + 4 + 16 + 6)},
        {"more entries counted than held", more_counted},
        {"a who longer than the list", who_past_the_end},
        {"bytes after the last entry", trailing},
        {"an unknown type", stored({{4, 0, R, "EVERYONE@"}})},
        {"a count no list can hold", {0xff, 0xff, 0xff, 0xff}},
    };
    // For the empty case data() may be null, so the size has to be looked at before any byte is
    // read.
    for (const Case& c : cases)
        EXPECT_FALSE(decode_nfs4_acl(c.bytes.data(), c.bytes.size(), &acl)) << c.what;
}

TEST(Nfs4AclTest, AChangeOfOwnerOrGroupKeepsOnlyAListWhereItChangesNobodysRights) {
    struct Case {
        const char* what;
        std::vector<Ace> aces;
        // Expected whether or not the group changes along with the owner.
        bool carried_when_owner_changes;
        // Expected when the owner stays and the group alone changes.
        bool carried_when_group_changes;
    };
    // Entries are weighed in order and the first to decide a right settles it. With 0644, a former
    // owner would fall back to EVERYONE@ and lose W, so a change of owner is refused; the group
    // has only what EVERYONE@ grants, so its change is accepted. Rights beside the content, such
    // as OWNER_EXTRAS, do not count against a list. A named user or group refuses either change,
    // even in an entry that is only inherited.
    const Case cases[] = {
        {"a named user", NAMED_ENTRY, false, false},
        {"a named group",
         {{ALLOW, 0, R | W, "OWNER@"},
          {ALLOW, IDENTIFIER_GROUP, R | W, "GROUP@"},
          {ALLOW, IDENTIFIER_GROUP, R | W, "staff@example.org"},
          {ALLOW, 0, R | W, "EVERYONE@"}},
         false,
         false},
        {"0640", {{ALLOW, 0, R | W, "OWNER@"}, {ALLOW, 0, R, "GROUP@"}}, false, false},
        {"0666 with the owner's own rights to its attributes",
         {{ALLOW, 0, R | W | OWNER_EXTRAS, "OWNER@"},
          {ALLOW, IDENTIFIER_GROUP, R | W, "GROUP@"},
          {ALLOW, 0, R | W, "EVERYONE@"}},
         true,
         true},
        {"0777 granted to everybody alone", {{ALLOW, 0, R | W | X, "EVERYONE@"}}, true, true},
        {"0644", {{ALLOW, 0, R | W, "OWNER@"}, {ALLOW, 0, R, "EVERYONE@"}}, false, true},
        {"the group denied what everybody else may",
         {{DENY, IDENTIFIER_GROUP, W, "GROUP@"}, {ALLOW, 0, R | W, "EVERYONE@"}},
         false,
         false},
        {"the owner denied what everybody else may",
         {{DENY, 0, W, "OWNER@"}, {ALLOW, 0, R | W, "EVERYONE@"}},
         false,
         true},
        {"the owner denied, as a member of the group, what it may otherwise",
         {{DENY, IDENTIFIER_GROUP, W, "GROUP@"}, {ALLOW, 0, R | W, "OWNER@"}},
         false,
         false},
        {"a denial after everybody was allowed decides nothing",
         {{ALLOW, 0, R | W, "EVERYONE@"}, {DENY, 0, W, "OWNER@"}},
         true,
         true},
        {"an entry that passes to new files alone",
         {{ALLOW, NFS4_ACE_INHERIT_ONLY, R | W, "OWNER@"}, {ALLOW, 0, R, "EVERYONE@"}},
         true,
         true},
        {"an entry that passes to new files alone, naming a user",
         {{ALLOW, NFS4_ACE_INHERIT_ONLY, R | W, "1002"}, {ALLOW, 0, R, "EVERYONE@"}},
         false,
         false},
        {"an audit entry grants nothing",
         {{NFS4_ACE_AUDIT, 0, R | W, "OWNER@"}, {ALLOW, 0, R, "EVERYONE@"}},
         true,
         true},
        {"nobody granted anything", {}, true, true},
    };
    for (const Case& c : cases) {
        const Bytes bytes = stored(c.aces);
        // Stops here on failure, as the checks below would otherwise judge whatever the shared acl
        // then held.
        ASSERT_TRUE(decode_nfs4_acl(bytes.data(), bytes.size(), &acl)) << c.what;
        // With owner and group both kept, any of these lists may stand, named entries included.
        EXPECT_TRUE(nfs4_acl_carries_over(acl, false, false)) << c.what;
        EXPECT_EQ(nfs4_acl_carries_over(acl, true, false), c.carried_when_owner_changes) << c.what;
        // One column serves both calls: no list here survives a change of owner but not one of
        // group.
        EXPECT_EQ(nfs4_acl_carries_over(acl, true, true), c.carried_when_owner_changes) << c.what;
        EXPECT_EQ(nfs4_acl_carries_over(acl, false, true), c.carried_when_group_changes) << c.what;
    }
}

} // namespace
