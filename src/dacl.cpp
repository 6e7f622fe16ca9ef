#include "dacl.h"

#include "little-endian.h"

#include <cstring>

namespace {

constexpr std::size_t ACL_HEADER_BYTES = 8;
constexpr std::size_t ACE_HEADER_BYTES = 4;
constexpr std::size_t ACE_MASK_BYTES = 4;
constexpr std::size_t SID_HEADER_BYTES = 8;
constexpr std::size_t SID_SUB_AUTHORITY_LIMIT = 15;
constexpr std::size_t SID_SUB_AUTHORITY_BYTES = 4;
constexpr std::uint8_t SID_REVISION = 1;
constexpr std::uint8_t ACL_REVISION_PLAIN = 2;
constexpr std::uint8_t ACL_REVISION_OBJECTS = 4;

// The entry kinds this code judges; any other (object, callback or
// conditional entries) may depend on what it cannot see.
constexpr std::uint8_t ACE_ALLOW = 0;
constexpr std::uint8_t ACE_DENY = 1;
// An entry only passed on to new files, with no effect on this one.
constexpr std::uint8_t ACE_INHERIT_ONLY = 0x08;

// The SIDs that stand for whoever owns the file, or created it, all of the
// creator authority: OWNER RIGHTS (S-1-3-4), CREATOR OWNER (S-1-3-0), ...
constexpr unsigned char CREATOR_AUTHORITY[6] = {0, 0, 0, 0, 0, 3};

// Generic rights an entry may hold, and the file rights each stands for.
struct GenericRight {
    std::uint32_t generic;
    std::uint32_t file_rights;
};
constexpr GenericRight FILE_GENERIC_RIGHTS[] = {
    {0x80000000, 0x00120089}, // GENERIC_READ: FILE_GENERIC_READ
    {0x40000000, 0x00120116}, // GENERIC_WRITE: FILE_GENERIC_WRITE
    {0x20000000, 0x001200A0}, // GENERIC_EXECUTE: FILE_GENERIC_EXECUTE
    {0x10000000, 0x001F01FF}, // GENERIC_ALL: FILE_ALL_ACCESS
};

bool is_sid(Bytes sid) {
    return sid.data != nullptr && sid.size >= SID_HEADER_BYTES && sid.data[0] == SID_REVISION &&
           sid.data[1] <= SID_SUB_AUTHORITY_LIMIT &&
           sid.size == SID_HEADER_BYTES + SID_SUB_AUTHORITY_BYTES * sid.data[1];
}

bool same_bytes(Bytes a, Bytes b) {
    return a.size == b.size && std::memcmp(a.data, b.data, a.size) == 0;
}

bool stands_for_owner(Bytes sid) {
    return is_sid(sid) &&
           std::memcmp(sid.data + 2, CREATOR_AUTHORITY, sizeof CREATOR_AUTHORITY) == 0;
}

std::uint32_t file_rights(std::uint32_t mask) {
    for (const GenericRight& right : FILE_GENERIC_RIGHTS)
        if (mask & right.generic) mask = (mask & ~right.generic) | right.file_rights;
    return mask;
}

struct Ace {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t mask; // of an allowing or denying entry
    Bytes sid;          // of an allowing or denying entry
    Bytes bytes;        // the whole entry
};

// The entries of an ACL, one after the other.
struct AceCursor {
    Bytes entries; // what the header says they fill, at most
    std::size_t left;
    std::size_t at;
};

// The cursor on a DACL's first entry; false unless the header is whole.
bool start_entries(Bytes acl, AceCursor* cursor) {
    if (acl.size < ACL_HEADER_BYTES) return false;
    const std::uint8_t revision = acl.data[0];
    const std::size_t declared = read_le(acl.data + 2, 2);
    if ((revision != ACL_REVISION_PLAIN && revision != ACL_REVISION_OBJECTS) ||
        declared < ACL_HEADER_BYTES || declared > acl.size)
        return false;
    *cursor = AceCursor{{acl.data, declared}, read_le(acl.data + 4, 2), ACL_HEADER_BYTES};
    return true;
}

// Reads the next entry and moves past it. False at the end, or at an entry
// that does not fit or whose SID is malformed: `*whole` tells which.
bool next_ace(AceCursor* cursor, Ace* ace, bool* whole) {
    *whole = cursor->left == 0;
    if (*whole) return false;
    const std::size_t room = cursor->entries.size - cursor->at;
    const unsigned char* bytes = cursor->entries.data + cursor->at;
    if (room < ACE_HEADER_BYTES) return false;
    const std::size_t size = read_le(bytes + 2, 2);
    if (size < ACE_HEADER_BYTES || size > room || size % 4 != 0) return false;
    *ace = Ace{bytes[0], bytes[1], 0, {nullptr, 0}, {bytes, size}};
    if (ace->type == ACE_ALLOW || ace->type == ACE_DENY) {
        const std::size_t sid_at = ACE_HEADER_BYTES + ACE_MASK_BYTES;
        if (size < sid_at + SID_HEADER_BYTES) return false;
        ace->mask = read_le(bytes + ACE_HEADER_BYTES, 4);
        ace->sid = {bytes + sid_at, SID_HEADER_BYTES + SID_SUB_AUTHORITY_BYTES * bytes[sid_at + 1]};
        if (ace->sid.size > size - sid_at || !is_sid(ace->sid)) return false;
    }
    cursor->at += size;
    --cursor->left;
    return true;
}

// The bytes all entries of a DACL take, when every entry is whole.
bool entry_bytes(Bytes acl, Bytes* entries) {
    AceCursor cursor;
    if (!start_entries(acl, &cursor)) return false;
    Ace ace;
    bool whole = false;
    while (next_ace(&cursor, &ace, &whole)) {
    }
    *entries = {acl.data + ACL_HEADER_BYTES, cursor.at - ACL_HEADER_BYTES};
    return whole;
}

// Whether the entries surely grant `sid` the `wanted` rights, whatever
// groups it belongs to: an entry of its own grants each before any entry
// denies it to anyone. False too where an entry in effect names an
// owner-dependent SID or is of a kind this code does not judge.
bool entries_grant(Bytes acl, Bytes sid, std::uint32_t wanted) {
    AceCursor cursor;
    if (!start_entries(acl, &cursor)) return false;
    std::uint32_t undecided = wanted;
    Ace ace;
    bool whole = false;
    while (next_ace(&cursor, &ace, &whole)) {
        if ((ace.flags & ACE_INHERIT_ONLY) != 0) continue;
        if (ace.type != ACE_ALLOW && ace.type != ACE_DENY) return false;
        if (stands_for_owner(ace.sid)) return false;
        const std::uint32_t rights = file_rights(ace.mask);
        if (ace.type == ACE_DENY && (rights & undecided) != 0) return false;
        if (ace.type == ACE_ALLOW && same_bytes(ace.sid, sid)) undecided &= ~rights;
    }
    return whole && undecided == 0;
}

// How many allowing or denying entries a DACL may hold for its effect to be
// judged; one longer passes only byte for byte.
constexpr std::size_t JUDGED_ENTRIES_LIMIT = 64;

// The entries of a DACL that act on the file itself, their rights mapped
// from generic to specific; inherit-only entries are left out.
struct Acting {
    Ace ace[JUDGED_ENTRIES_LIMIT];
    std::size_t count;
    bool names_owner_rights; // OWNER RIGHTS takes the owner's implicit rights away
};

constexpr unsigned char OWNER_RIGHTS_SID[] = {1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0};

// False where an acting entry is of a kind this code does not judge, or
// there are too many, or the list is not whole.
bool acting_entries(Bytes acl, Acting* acting) {
    AceCursor cursor;
    if (!start_entries(acl, &cursor)) return false;
    acting->count = 0;
    acting->names_owner_rights = false;
    Ace ace;
    bool whole = false;
    while (next_ace(&cursor, &ace, &whole)) {
        if ((ace.flags & ACE_INHERIT_ONLY) != 0) continue;
        if (ace.type != ACE_ALLOW && ace.type != ACE_DENY) return false;
        if (acting->count == JUDGED_ENTRIES_LIMIT) return false;
        ace.mask = file_rights(ace.mask);
        acting->names_owner_rights |=
            same_bytes(ace.sid, {OWNER_RIGHTS_SID, sizeof OWNER_RIGHTS_SID});
        acting->ace[acting->count++] = ace;
    }
    return whole;
}

// The entry that decides whether `sid` has the right `bit` by its own
// entries: the first that names it with that right, or `count` for none.
std::size_t deciding(const Acting& acting, Bytes sid, std::uint32_t bit) {
    std::size_t at = 0;
    while (at < acting.count &&
           ((acting.ace[at].mask & bit) == 0 || !same_bytes(acting.ace[at].sid, sid)))
        ++at;
    return at;
}

bool allows(const Acting& acting, std::size_t at) {
    return at < acting.count && acting.ace[at].type == ACE_ALLOW;
}

// Whether `denier` is denied the right before `granted`'s allowance of it.
bool denied_first(const Acting& acting, std::size_t denier, std::size_t granted) {
    return denier < granted && denier < acting.count && acting.ace[denier].type == ACE_DENY;
}

// The SID of the `i`th entry of two lists, one after the other.
Bytes trustee(const Acting& a, const Acting& b, std::size_t i) {
    return i < a.count ? a.ace[i].sid : b.ace[i - a.count].sid;
}

// Whether two lists give every user the right `bit` alike. The access check
// grants a right at the first entry that names one of the user's SIDs with
// it, where that entry allows it. So a user has it where one of its SIDs
// is first named with it by an allowing entry, and none of its SIDs is
// first named with it by a denying entry before that. A user may hold any
// set of the SIDs named: the lists agree for every user where they allow
// the right first to the same SIDs, and put each SID's denial of it before
// the same SIDs' allowances.
bool same_right(const Acting& a, const Acting& b, std::uint32_t bit) {
    const std::size_t trustees = a.count + b.count;
    for (std::size_t i = 0; i < trustees; ++i) {
        const Bytes sid = trustee(a, b, i);
        const std::size_t in_a = deciding(a, sid, bit), in_b = deciding(b, sid, bit);
        if (allows(a, in_a) != allows(b, in_b)) return false;
        if (!allows(a, in_a)) continue;
        for (std::size_t j = 0; j < trustees; ++j) {
            const Bytes other = trustee(a, b, j);
            if (denied_first(a, deciding(a, other, bit), in_a) !=
                denied_first(b, deciding(b, other, bit), in_b))
                return false;
        }
    }
    return true;
}

// Whether two DACLs, every entry whole, grant and deny everybody the same
// rights on the file, for the same owner: whatever the form the system
// keeps them in, entries merged or split, generic rights or the specific
// ones they stand for, marked inherited or not, in any order that changes
// nobody's access. Entries of other kinds pass only byte for byte.
bool same_effect(Bytes before, Bytes after) {
    Bytes before_entries, after_entries;
    if (!entry_bytes(before, &before_entries) || !entry_bytes(after, &after_entries)) return false;
    if (same_bytes(before_entries, after_entries)) return true;
    Acting a, b;
    if (!acting_entries(before, &a) || !acting_entries(after, &b) ||
        a.names_owner_rights != b.names_owner_rights)
        return false;
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1)
        if (!same_right(a, b, bit)) return false;
    return true;
}

} // namespace

bool may_write_data(std::uint32_t rights) {
    return (rights & FILE_RIGHT_WRITE_DATA) != 0;
}

bool conversion_keeps_access(const Security& data, const Security& converted,
                             const Runner& runner) {
    if (data.dacl_protected != converted.dacl_protected) return false;
    if (!is_sid(data.owner) || !is_sid(converted.owner)) return false;
    if (!same_bytes(data.owner, converted.owner))
        return owner_change_keeps_access(data, converted, runner);
    if (data.dacl.data == nullptr || converted.dacl.data == nullptr)
        return data.dacl.data == nullptr && converted.dacl.data == nullptr;
    return same_effect(data.dacl, converted.dacl);
}

bool owner_change_keeps_access(const Security& data, const Security& converted,
                               const Runner& runner) {
    if (data.dacl.data == nullptr || converted.dacl.data == nullptr)
        return data.dacl.data == nullptr && converted.dacl.data == nullptr;
    Bytes before, after;
    if (!is_sid(data.owner) || !is_sid(converted.owner) || !entry_bytes(data.dacl, &before) ||
        !entry_bytes(converted.dacl, &after) || before.size != after.size ||
        std::memcmp(before.data, after.data, before.size) != 0)
        return false;
    const bool runner_had_them = is_sid(runner.sid) && same_bytes(runner.sid, converted.owner) &&
                                 (runner.rights & OWNER_IMPLICIT_RIGHTS) == OWNER_IMPLICIT_RIGHTS;
    // Checked for the former owner first: it also rules out the entries this
    // code cannot judge, for everyone.
    return entries_grant(data.dacl, data.owner, OWNER_IMPLICIT_RIGHTS) &&
           (runner_had_them || entries_grant(data.dacl, converted.owner, OWNER_IMPLICIT_RIGHTS));
}
