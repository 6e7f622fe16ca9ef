// The Windows access decisions, over security descriptors laid out as the
// system gives them: which file the runner may write, and when a converted
// file, with the data file's owner or another, still gives everybody the
// access they had.
#include "dacl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace {

using Blob = std::vector<unsigned char>;

// Appends the low size bytes of value, lowest first, as the integers in Windows ACLs and SIDs are
// laid out. The shift binds looser than the product, so it is value >> (8 * i): 0x001F01FF in 4
// bytes becomes FF 01 1F 00. Higher bytes are dropped without notice, and size must not exceed 4,
// since a shift by 32 is undefined.
void put_le(Blob* blob, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i)
        blob->push_back(static_cast<unsigned char>(value >> 8 * i));
}

// S-1-authority-sub-sub-...
Blob sid(unsigned char authority, std::initializer_list<std::uint32_t> subs) {
    // Revision 1, the count of sub-authorities, then the authority in six bytes. Those six are
    // big-endian, unlike the rest, so a small authority sits in the last of them. Each
    // sub-authority adds 4 bytes: FORMER_OWNER takes 8 + 5 * 4 = 28 bytes, USERS 8 + 2 * 4 = 16.
    Blob blob = {1, static_cast<unsigned char>(subs.size()), 0, 0, 0, 0, 0, authority};
    for (std::uint32_t sub : subs)
        put_le(&blob, sub, 4);
    return blob;
}

// Differs from RUNNER in the last sub-authority alone, so a comparison that stops short of the
// whole SID would take the two accounts for one.
const Blob FORMER_OWNER = sid(5, {21, 1, 2, 3, 1001});
const Blob RUNNER = sid(5, {21, 1, 2, 3, 1002});
const Blob USERS = sid(5, {32, 545});
const Blob ADMINISTRATORS = sid(5, {32, 544});
// Where an entry in effect names this SID, Windows applies that entry to the owner in place of the
// READ_CONTROL and WRITE_DAC an owner otherwise holds without any entry.
const Blob OWNER_RIGHTS = sid(3, {4});
// A placeholder: when an entry naming it is inherited, the system puts the new object's owner in
// its place. Two files made in the same folder by different users can thus get different entries.
const Blob CREATOR_OWNER = sid(3, {0});

// The type byte of an entry. A callback entry can carry a condition after its SID, so its mask and
// SID alone do not tell whom it lets in.
constexpr std::uint8_t ALLOW = 0, DENY = 1, CALLBACK_ALLOW = 9;
// An inherit-only entry is there for children and plays no part in access to the object that
// carries it. INHERITED merely records where an entry came from and does not alter what it grants.
constexpr std::uint8_t INHERITED = 0x10, INHERIT_ONLY = 0x08 | 0x01; // and object inherit
constexpr std::uint32_t FULL_CONTROL = 0x001F01FF;
constexpr std::uint32_t MODIFY = 0x001301BF; // everything but WRITE_DAC and WRITE_OWNER
constexpr std::uint32_t READ = 0x00120089;
// The single right on which the denials below turn. MODIFY and FULL_CONTROL contain it, READ does
// not.
constexpr std::uint32_t WRITE_DATA = FILE_RIGHT_WRITE_DATA;
// Generic bits stand for sets of file rights and have to be mapped before masks can be compared.
// For files, generic all becomes 0x001F01FF and generic write 0x00120116.
constexpr std::uint32_t GENERIC_ALL_RIGHT = 0x10000000, GENERIC_WRITE_RIGHT = 0x40000000;

// One access entry before it is laid out as bytes. It holds its own copy of the SID, so a table
// row can be built from temporaries.
struct Entry {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t mask;
    Blob sid;
};

Blob ace_bytes(const Entry& entry) {
    Blob blob = {entry.type, entry.flags};
    // The size field counts the whole entry: 4 bytes of header, 4 of mask, then the SID. An entry
    // for FORMER_OWNER is 8 + 28 = 36 bytes, one for USERS 8 + 16 = 24.
    put_le(&blob, static_cast<std::uint32_t>(8 + entry.sid.size()), 2);
    put_le(&blob, entry.mask, 4);
    blob.insert(blob.end(), entry.sid.begin(), entry.sid.end());
    return blob;
}

// Lays the entries out in the order given, which matters because the first entry to decide a right
// wins. The body is built first, since the header before it states the total size. With no entries
// the result is still an 8-byte header, which keeps an empty DACL apart from NO_DACL.
Blob acl(const std::vector<Entry>& entries, unsigned char revision = 2) {
    Blob body;
    for (const Entry& entry : entries) {
        Blob ace = ace_bytes(entry);
        body.insert(body.end(), ace.begin(), ace.end());
    }
    Blob blob = {revision, 0};
    // The size includes this 8-byte header, so acl({OWNER_FULL}) states 8 + 36 = 44, exactly the
    // length of the blob.
    put_le(&blob, static_cast<std::uint32_t>(8 + body.size()), 2);
    put_le(&blob, static_cast<std::uint32_t>(entries.size()), 2);
    put_le(&blob, 0, 2);
    blob.insert(blob.end(), body.begin(), body.end());
    return blob;
}

// Hands on the blob's own pointer and length, so pass a blob that outlives the use of the result,
// never a temporary. The tests pass constants, locals and members of table rows.
Bytes bytes(const Blob& blob) {
    return {blob.data(), blob.size()};
}

const Blob NO_DACL; // a descriptor without a DACL: everybody's

Security security(const Blob& owner, const Blob& dacl, bool dacl_protected = false) {
    // The absent DACL is spelled out as a null pointer, because data() of an empty vector need not
    // be null. The two cases are opposites: without a DACL everybody has full access, with an
    // empty one nobody is granted anything.
    return {bytes(owner), dacl.empty() ? Bytes{nullptr, 0} : bytes(dacl), dacl_protected};
}

// These entries copy the SIDs above, and objects in one file are initialized in the order they are
// defined. Moved above the SIDs, they would copy blobs not yet filled.
const Entry OWNER_FULL = {ALLOW, 0, FULL_CONTROL, FORMER_OWNER};
const Entry USERS_MODIFY = {ALLOW, 0, MODIFY, USERS};
const Entry ADMINISTRATORS_FULL = {ALLOW, INHERITED, FULL_CONTROL, ADMINISTRATORS};

struct Case {
    const char* what;
    Blob data_dacl;
    Blob converted_dacl; // as the system made it for the converted file
    // Stands for the system's answer on what the runner could do to the data file. It is given
    // apart from the DACL, so a row can vary one and hold the other still.
    std::uint32_t runner_rights;
    bool kept;
};

// The runner owns the converted file; the former owner owned the data file.
TEST(DaclTest, AnOwnerChangeIsAllowedOnlyWhereNobodyGainsOrLoses) {
    const Blob usual = acl({OWNER_FULL, USERS_MODIFY, ADMINISTRATORS_FULL});
    // An owner may read and change the DACL without any entry. The former owner loses that and the
    // new one gains it, so a row is kept only where both had these rights anyway. MODIFY,
    // 0x001301BF, holds READ_CONTROL (0x00020000) but not WRITE_DAC (0x00040000), so a former
    // owner with MODIFY alone would lose a right. A denial counts only if it comes before the
    // allowance and names one of these two rights.
    const Case cases[] = {
        {"the former owner and the runner could read and change the DACL", usual, usual,
         FULL_CONTROL, true},
        {"the runner could not change the DACL, and would gain that", usual, usual, MODIFY, false},
        {"the runner could not read the DACL", usual, usual,
         FULL_CONTROL & ~FILE_RIGHT_READ_CONTROL, false},
        {"the former owner changed the DACL as owner alone",
         acl({{ALLOW, 0, MODIFY, FORMER_OWNER}, USERS_MODIFY}),
         acl({{ALLOW, 0, MODIFY, FORMER_OWNER}, USERS_MODIFY}), FULL_CONTROL, false},
        {"the former owner may read the file and its DACL, as owner alone may change it",
         acl({{ALLOW, 0, READ, FORMER_OWNER}}), acl({{ALLOW, 0, READ, FORMER_OWNER}}), FULL_CONTROL,
         false},
        {"the former owner's rights come from a group it may have left",
         acl({{ALLOW, 0, FULL_CONTROL, USERS}}), acl({{ALLOW, 0, FULL_CONTROL, USERS}}),
         FULL_CONTROL, false},
        {"an entry before the former owner's denies WRITE_DAC to a group it may be in",
         acl({{DENY, 0, FILE_RIGHT_WRITE_DAC, USERS}, OWNER_FULL}),
         acl({{DENY, 0, FILE_RIGHT_WRITE_DAC, USERS}, OWNER_FULL}), FULL_CONTROL, false},
        {"a denial after the former owner's entry takes nothing from it",
         acl({OWNER_FULL, {DENY, 0, FILE_RIGHT_WRITE_DAC, USERS}}),
         acl({OWNER_FULL, {DENY, 0, FILE_RIGHT_WRITE_DAC, USERS}}), FULL_CONTROL, true},
        {"a denial of other rights before it takes nothing from it",
         acl({{DENY, 0, WRITE_DATA, USERS}, OWNER_FULL}),
         acl({{DENY, 0, WRITE_DATA, USERS}, OWNER_FULL}), FULL_CONTROL, true},
        {"generic full control is full control", acl({{ALLOW, 0, GENERIC_ALL_RIGHT, FORMER_OWNER}}),
         acl({{ALLOW, 0, GENERIC_ALL_RIGHT, FORMER_OWNER}}), FULL_CONTROL, true},
        {"generic write holds READ_CONTROL but not WRITE_DAC",
         acl({{ALLOW, 0, GENERIC_WRITE_RIGHT, FORMER_OWNER}}),
         acl({{ALLOW, 0, GENERIC_WRITE_RIGHT, FORMER_OWNER}}), FULL_CONTROL, false},
        {"OWNER RIGHTS: the new owner would take the owner's entry",
         acl({OWNER_FULL, {ALLOW, 0, READ, OWNER_RIGHTS}}),
         acl({OWNER_FULL, {ALLOW, 0, READ, OWNER_RIGHTS}}), FULL_CONTROL, false},
        {"CREATOR OWNER in effect", acl({OWNER_FULL, {ALLOW, 0, READ, CREATOR_OWNER}}),
         acl({OWNER_FULL, {ALLOW, 0, READ, CREATOR_OWNER}}), FULL_CONTROL, false},
        {"CREATOR OWNER passed on only, with no effect on the file",
         acl({OWNER_FULL, {ALLOW, INHERIT_ONLY, FULL_CONTROL, CREATOR_OWNER}}),
         acl({OWNER_FULL, {ALLOW, INHERIT_ONLY, FULL_CONTROL, CREATOR_OWNER}}), FULL_CONTROL, true},
        {"the directory's CREATOR OWNER entry now names the runner",
         acl({{ALLOW, INHERITED, FULL_CONTROL, FORMER_OWNER}, USERS_MODIFY}),
         acl({{ALLOW, INHERITED, FULL_CONTROL, RUNNER}, USERS_MODIFY}), FULL_CONTROL, false},
        {"the directory passes on other entries than the data file has", usual,
         acl({OWNER_FULL, USERS_MODIFY}), FULL_CONTROL, false},
        {"the same entries in another order", usual,
         acl({USERS_MODIFY, OWNER_FULL, ADMINISTRATORS_FULL}), FULL_CONTROL, false},
        {"the same entries under another revision of the list", usual,
         acl({OWNER_FULL, USERS_MODIFY, ADMINISTRATORS_FULL}, 4), FULL_CONTROL, true},
        {"an entry of a kind not judged here", acl({OWNER_FULL, {CALLBACK_ALLOW, 0, READ, USERS}}),
         acl({OWNER_FULL, {CALLBACK_ALLOW, 0, READ, USERS}}), FULL_CONTROL, false},
        {"an empty DACL: only the owner may read and change it", acl({}), acl({}), FULL_CONTROL,
         false},
        {"no DACL, everybody's before and after", NO_DACL, NO_DACL, 0, true},
        {"no DACL before, one after", NO_DACL, usual, FULL_CONTROL, false},
        {"a DACL before, none after", usual, NO_DACL, FULL_CONTROL, false},
    };
    for (const Case& c : cases) {
        // Most rows give FULL_CONTROL, so that a refusal there must come from the owners or the
        // DACLs and not from the runner's rights.
        Runner runner{bytes(RUNNER), c.runner_rights};
        EXPECT_EQ(owner_change_keeps_access(security(FORMER_OWNER, c.data_dacl),
                                            security(RUNNER, c.converted_dacl), runner),
                  c.kept)
            << c.what;
    }
}

// Inherited, and in no data DACL below: it plays the entry that a folder adds to a converted file.
const Entry STAFF_MODIFY = {ALLOW, INHERITED, MODIFY, sid(5, {21, 1, 2, 3, 1100})};
const Entry USERS_READ = {ALLOW, INHERITED, READ, USERS};
const Entry USERS_DENIED_WRITE = {DENY, 0, WRITE_DATA, USERS};
const Entry ADMINISTRATORS_DENIED_WRITE = {DENY, 0, WRITE_DATA, ADMINISTRATORS};

// Protection stops a DACL from taking entries from its folder. Rows that differ in it expect a
// refusal even where the entries match, because later changes to the folder would reach one file
// and not the other.
struct Conversion {
    const char* what;
    Blob data_dacl;
    Blob converted_dacl; // as the system made it, the folder's entries taken anew
    bool data_protected;
    bool converted_protected;
    bool kept;
};

// With the data file's owner, the converted file must hold the same entries
// with the same effect: a file moved in from another folder keeps the
// entries it took there, which the folder it is in now may not pass on.
TEST(DaclTest, WithTheSameOwnerTheEntriesMustHaveTheSameEffect) {
    const Blob usual = acl({OWNER_FULL, USERS_MODIFY, ADMINISTRATORS_FULL});
    // Order matters only across a denial. With USERS_DENIED_WRITE first, USERS_MODIFY gives
    // everything but writing; swapped, the allowance is met first and users can write. Allowances
    // among themselves, or denials among themselves, may change places. Callback entries pass only
    // when the list is the same, since their effect cannot be worked out to compare them in
    // another order.
    const Conversion conversions[] = {
        {"the same entries", usual, usual, false, false, true},
        {"the same entries under another revision of the list", usual,
         acl({OWNER_FULL, USERS_MODIFY, ADMINISTRATORS_FULL}, 4), false, false, true},
        {"entries that all allow, in another order", usual,
         acl({ADMINISTRATORS_FULL, OWNER_FULL, USERS_MODIFY}), false, false, true},
        {"denials one after the other, in another order",
         acl({USERS_DENIED_WRITE, ADMINISTRATORS_DENIED_WRITE, OWNER_FULL}),
         acl({ADMINISTRATORS_DENIED_WRITE, USERS_DENIED_WRITE, OWNER_FULL}), false, false, true},
        {"a denial moved after what it denied: users could write",
         acl({USERS_DENIED_WRITE, USERS_MODIFY}), acl({USERS_MODIFY, USERS_DENIED_WRITE}), false,
         false, false},
        {"entries moved across a denial", acl({OWNER_FULL, USERS_DENIED_WRITE, USERS_MODIFY}),
         acl({USERS_MODIFY, USERS_DENIED_WRITE, OWNER_FULL}), false, false, false},
        {"an inherited entry that differs: the folder passes on users' reading",
         acl({OWNER_FULL, {ALLOW, INHERITED, MODIFY, USERS}}), acl({OWNER_FULL, USERS_READ}), false,
         false, false},
        {"an extra inherited entry from the folder: staff may now modify it",
         acl({OWNER_FULL, ADMINISTRATORS_FULL}),
         acl({OWNER_FULL, ADMINISTRATORS_FULL, STAFF_MODIFY}), false, false, false},
        {"an inherited entry the folder does not pass on: users lose reading",
         acl({OWNER_FULL, USERS_READ}), acl({OWNER_FULL}), false, false, false},
        {"entries of a kind not judged here, in another order",
         acl({{CALLBACK_ALLOW, 0, READ, USERS}, {CALLBACK_ALLOW, 0, READ, ADMINISTRATORS}}),
         acl({{CALLBACK_ALLOW, 0, READ, ADMINISTRATORS}, {CALLBACK_ALLOW, 0, READ, USERS}}), false,
         false, false},
        {"the same entries of a kind not judged here",
         acl({OWNER_FULL, {CALLBACK_ALLOW, 0, READ, USERS}}),
         acl({OWNER_FULL, {CALLBACK_ALLOW, 0, READ, USERS}}), false, false, true},
        {"protected, both", usual, usual, true, true, true},
        {"protected, now open to the folder's entries", usual, usual, true, false, false},
        {"open to the folder's entries, now protected", usual, usual, false, true, false},
        {"an empty DACL, both", acl({}), acl({}), false, false, true},
        {"no DACL, both", NO_DACL, NO_DACL, false, false, true},
        {"no DACL before, the folder's entries after", NO_DACL, acl({ADMINISTRATORS_FULL}), false,
         false, false},
        {"a DACL before, none after", usual, NO_DACL, false, false, false},
    };
    const Runner runner{bytes(RUNNER), FULL_CONTROL};
    // Both sides carry FORMER_OWNER, so no owner's right changes hands and the DACLs and
    // protection flags alone decide.
    for (const Conversion& c : conversions)
        EXPECT_EQ(conversion_keeps_access(
                      security(FORMER_OWNER, c.data_dacl, c.data_protected),
                      security(FORMER_OWNER, c.converted_dacl, c.converted_protected), runner),
                  c.kept)
            << c.what;
}

const Entry EVERYONE_READ = {ALLOW, 0, READ | 0x20, sid(1, {0})}; // and execute
// Takes WRITE_DAC from whoever owns the file. An ordinary entry for the owner's own SID could not
// do that, as the owner's implicit right would remain.
const Entry OWNER_RIGHTS_DENIED_WRITE_DAC = {DENY, 0, FILE_RIGHT_WRITE_DAC, OWNER_RIGHTS};

// Leaves out the protection flags, which stay false on both sides, and kept must hold in both
// directions.
struct SameOwner {
    const char* what;
    Blob data_dacl;
    Blob converted_dacl;
    bool kept;
};

// A file system may keep a DACL in another form than it was given: the
// converted file is judged by what each user may do, not by the bytes.
TEST(DaclTest, WithTheSameOwnerADaclIsJudgedByWhoMayDoWhat) {
    const Blob usual = acl({OWNER_FULL, USERS_MODIFY, ADMINISTRATORS_FULL});
    const Blob everyone = sid(1, {0});
    const Entry OWNER_MODIFY = {ALLOW, 0, MODIFY, FORMER_OWNER};
    // The mask is 0x000C0040. It shares no bit with MODIFY, and the two together make 0x001F01FF
    // again, so the split entry grants exactly what OWNER_FULL does.
    const Entry OWNER_THE_REST = {ALLOW, 0, FULL_CONTROL & ~MODIFY, FORMER_OWNER};
    // Equal access means that, for every possible user and set of groups, the first entry to
    // decide each right decides it alike. Generic read with execute maps to 0x001200A9, the same
    // as READ | 0x20. A denial with no allowance of its right after it can go, since what nothing
    // allows is refused anyway. A denial of USERS may not cross OWNER_FULL, because the former
    // owner may be one of the users.
    const SameOwner cases[] = {
        // The same access, in another form.
        {"one entry split in two", acl({OWNER_FULL, USERS_MODIFY}),
         acl({OWNER_MODIFY, OWNER_THE_REST, USERS_MODIFY}), true},
        {"two entries merged in one", acl({OWNER_MODIFY, OWNER_THE_REST, USERS_MODIFY}),
         acl({OWNER_FULL, USERS_MODIFY}), true},
        {"an entry twice in place of once", acl({OWNER_FULL, OWNER_FULL, USERS_MODIFY}),
         acl({OWNER_FULL, USERS_MODIFY, USERS_MODIFY}), true},
        {"generic rights in place of the specific ones",
         acl({OWNER_FULL, {ALLOW, 0, 0x80000000 | 0x20000000, USERS}}),
         acl({{ALLOW, 0, GENERIC_ALL_RIGHT, FORMER_OWNER}, {ALLOW, 0, READ | 0x20, USERS}}), true},
        {"an entry of its own now marked inherited", acl({OWNER_FULL, {ALLOW, 0, READ, USERS}}),
         acl({OWNER_FULL, USERS_READ}), true},
        {"inherited entries now marked its own", usual,
         acl({OWNER_FULL, USERS_MODIFY, {ALLOW, 0, FULL_CONTROL, ADMINISTRATORS}}), true},
        {"allowances and denials of different rights in another order",
         acl({USERS_DENIED_WRITE, {ALLOW, 0, READ, ADMINISTRATORS}, OWNER_FULL}),
         acl({{ALLOW, 0, READ, ADMINISTRATORS}, USERS_DENIED_WRITE, OWNER_FULL}), true},
        {"a denial after every allowance of its right, left out",
         acl({OWNER_FULL, USERS_DENIED_WRITE}), acl({OWNER_FULL}), true},
        {"an entry passed on only, left out",
         acl({OWNER_FULL, {ALLOW, INHERIT_ONLY, FULL_CONTROL, USERS}}), acl({OWNER_FULL}), true},
        {"only denials, or nothing: nobody may do anything", acl({USERS_DENIED_WRITE}), acl({}),
         true},
        // Other access.
        {"everyone may now write: a world-writable folder under Wine",
         acl({OWNER_FULL, EVERYONE_READ}), acl({OWNER_FULL, {ALLOW, 0, MODIFY, everyone}}), false},
        {"users may now only read", acl({OWNER_FULL, USERS_MODIFY}), acl({OWNER_FULL, USERS_READ}),
         false},
        {"generic write in place of read", acl({OWNER_FULL, {ALLOW, 0, READ, USERS}}),
         acl({OWNER_FULL, {ALLOW, 0, GENERIC_WRITE_RIGHT, USERS}}), false},
        {"a denial left out: users may write", acl({USERS_DENIED_WRITE, USERS_MODIFY}),
         acl({USERS_MODIFY}), false},
        {"a denial of a group moved after its member's allowance",
         acl({USERS_DENIED_WRITE, OWNER_FULL}), acl({OWNER_FULL, USERS_DENIED_WRITE}), false},
        {"a group's allowance moved before another group's denial",
         acl({ADMINISTRATORS_DENIED_WRITE, USERS_MODIFY}),
         acl({USERS_MODIFY, ADMINISTRATORS_DENIED_WRITE}), false},
        {"an entry passed on only, now acting",
         acl({OWNER_FULL, {ALLOW, INHERIT_ONLY, FULL_CONTROL, USERS}}),
         acl({OWNER_FULL, {ALLOW, 0, FULL_CONTROL, USERS}}), false},
        {"OWNER RIGHTS now named: the owner loses changing the DACL",
         acl({{ALLOW, 0, READ, FORMER_OWNER}}),
         acl({{ALLOW, 0, READ, FORMER_OWNER}, OWNER_RIGHTS_DENIED_WRITE_DAC}), false},
        {"OWNER RIGHTS no longer named", acl({OWNER_FULL, {ALLOW, 0, READ, OWNER_RIGHTS}}),
         acl({OWNER_FULL}), false},
    };
    const Runner runner{bytes(RUNNER), FULL_CONTROL};
    for (const SameOwner& c : cases) {
        EXPECT_EQ(conversion_keeps_access(security(FORMER_OWNER, c.data_dacl),
                                          security(FORMER_OWNER, c.converted_dacl), runner),
                  c.kept)
            << c.what;
        // Sameness has no direction, so each pair is judged again with the sides swapped. A check
        // that looked for gains alone would refuse a dropped denial one way and let it through the
        // other, where users lose writing.
        EXPECT_EQ(conversion_keeps_access(security(FORMER_OWNER, c.converted_dacl),
                                          security(FORMER_OWNER, c.data_dacl), runner),
                  c.kept)
            << c.what << ", the other way";
    }
}

// With another owner, the owner's rights are judged as well, and the entries
// must be the same in the same order; protection must not change either.
TEST(DaclTest, WithAnotherOwnerTheOwnersRightsAreJudgedToo) {
    const Blob usual = acl({OWNER_FULL, USERS_MODIFY, ADMINISTRATORS_FULL});
    // The last row has identical DACLs yet must fail: READ, 0x00120089, lacks WRITE_DAC, so the
    // former owner could change the DACL only by owning the file. With the owner unchanged,
    // identical lists like these would pass.
    const Conversion conversions[] = {
        {"the same entries", usual, usual, false, false, true},
        {"the same entries, protected", usual, usual, true, true, true},
        {"protected, now open to the folder's entries", usual, usual, true, false, false},
        {"an extra inherited entry from the folder", usual,
         acl({OWNER_FULL, USERS_MODIFY, ADMINISTRATORS_FULL, STAFF_MODIFY}), false, false, false},
        {"the former owner could not change the DACL as owner",
         acl({{ALLOW, 0, READ, FORMER_OWNER}}), acl({{ALLOW, 0, READ, FORMER_OWNER}}), false, false,
         false},
    };
    const Runner runner{bytes(RUNNER), FULL_CONTROL};
    // Calls the same function as the tests with an unchanged owner, but with RUNNER on the
    // converted side, so it has to notice the differing owners by itself.
    for (const Conversion& c : conversions)
        EXPECT_EQ(conversion_keeps_access(security(FORMER_OWNER, c.data_dacl, c.data_protected),
                                          security(RUNNER, c.converted_dacl, c.converted_protected),
                                          runner),
                  c.kept)
            << c.what;
}

// A new owner other than the runner (a group the system makes the owner of
// the runner's new files) had the owner's rights only where an entry of its
// own gave them: the runner's check says nothing of the group's members.
TEST(DaclTest, ANewOwnerOtherThanTheRunnerNeedsAnEntryOfItsOwn) {
    // Nothing here names ADMINISTRATORS, so as owner the group would newly gain READ_CONTROL and
    // WRITE_DAC. The runner's FULL_CONTROL below must not make up for that.
    const Blob without = acl({OWNER_FULL, USERS_MODIFY});
    const Blob with = acl({OWNER_FULL, {ALLOW, 0, FULL_CONTROL, ADMINISTRATORS}});
    const Runner runner{bytes(RUNNER), FULL_CONTROL};
    EXPECT_FALSE(owner_change_keeps_access(security(FORMER_OWNER, without),
                                           security(ADMINISTRATORS, without), runner));
    EXPECT_TRUE(owner_change_keeps_access(security(FORMER_OWNER, with),
                                          security(ADMINISTRATORS, with), runner));
    // The runner, too, without the system's check.
    const Blob runner_full = acl({OWNER_FULL, {ALLOW, 0, FULL_CONTROL, RUNNER}});
    // With rights of 0 the system's check proves nothing, so the DACL's own entry for RUNNER has
    // to carry the proof.
    EXPECT_TRUE(owner_change_keeps_access(security(FORMER_OWNER, runner_full),
                                          security(RUNNER, runner_full), Runner{bytes(RUNNER), 0}));
}

// Lists and SIDs that are not whole are never taken for proof.
TEST(DaclTest, AMalformedDescriptorIsNoProof) {
    const Blob good = acl({OWNER_FULL});
    const Runner runner{bytes(RUNNER), FULL_CONTROL};
    // Shows that the intact list is accepted, so each refusal below comes from its one damaged
    // field. ASSERT ends the test here on failure, as the later checks would then mean nothing.
    ASSERT_TRUE(
        owner_change_keeps_access(security(FORMER_OWNER, good), security(RUNNER, good), runner));
    struct Broken {
        const char* what;
        Blob dacl;
    };
    // Six of the eight header bytes: the size and count can still be read, but the header is not
    // complete.
    Blob short_header(good.begin(), good.begin() + 6);
    Blob count_too_high = good;
    // The low byte of the entry count, raised from 1 to 2 while the 44 bytes hold a single entry.
    // Reading the second would start right at the end.
    count_too_high[4] = 2;
    Blob entry_past_end = good;
    // Past the 8-byte list header, offset 2 is the low byte of the entry's size. It goes from 36
    // to 64, more than the whole list of 44 bytes.
    entry_past_end[8 + 2] = 0x40; // the first entry's size
    Blob sid_too_long = good;
    // Skips the list header, then the entry's header and mask, then the SID's revision. Nine
    // sub-authorities would need 8 + 9 * 4 = 44 bytes, where the entry has 28 left for its SID.
    sid_too_long[8 + 8 + 1] = 9; // its SID claims 9 sub-authorities
    Blob declared_past_end = good;
    // States 48 bytes where 44 are given. The sum fits in one byte, so the high byte of the size
    // can stay 0.
    declared_past_end[2] = static_cast<unsigned char>(good.size() + 4);
    const Broken broken[] = {
        {"a header cut short", short_header},
        {"more entries counted than there are", count_too_high},
        {"an entry larger than the list", entry_past_end},
        {"a SID longer than its entry", sid_too_long},
        {"a list larger than its bytes", declared_past_end},
    };
    for (const Broken& b : broken) {
        // Both sides get the same damaged bytes, so comparing them would find no difference. The
        // refusal has to come from checking the structure.
        EXPECT_FALSE(owner_change_keeps_access(security(FORMER_OWNER, b.dacl),
                                               security(RUNNER, b.dacl), runner))
            << b.what;
        EXPECT_FALSE(conversion_keeps_access(security(FORMER_OWNER, b.dacl),
                                             security(FORMER_OWNER, b.dacl), runner))
            << b.what << ", with the same owner";
    }
    // Claims two sub-authorities, which takes 16 bytes, but has 12 and so holds only one.
    const Blob bad_owner = {1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0};
    EXPECT_FALSE(
        owner_change_keeps_access(security(bad_owner, good), security(RUNNER, good), runner));
    // The damaged owner is the same on both sides, and the match must not count as an unchanged
    // owner.
    EXPECT_FALSE(
        conversion_keeps_access(security(bad_owner, good), security(bad_owner, good), runner));
}

TEST(DaclTest, OnlyTheRightToWriteDataLetsAFileBeReplaced) {
    struct Row {
        std::uint32_t rights;
        bool writable;
    };
    // Write data has to be among the rights: generic write's set contains it, while append alone
    // does not, since appending cannot change the bytes already in the file.
    const Row rows[] = {
        {FULL_CONTROL, true}, {MODIFY, true},      {0x00120116, true}, // generic write's rights
        {READ, false},        {0x00000004, false},                     // append alone
        {0, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(may_write_data(row.rights), row.writable) << std::hex << row.rights;
}

} // namespace
