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

// Entries one after the other whose order among themselves changes nothing:
// all allow, or all deny, as the access check grants a right at the first
// entry that allows it unless an earlier one denied it. An entry of any
// other kind is a run by itself.
struct Run {
    AceCursor first; // at its first entry
    std::size_t count;
    std::uint8_t type;
};

bool may_move_within_run(std::uint8_t type) {
    return type == ACE_ALLOW || type == ACE_DENY;
}

// Reads the next run and moves past it; false as next_ace is.
bool next_run(AceCursor* cursor, Run* run, bool* whole) {
    const AceCursor first = *cursor;
    Ace ace;
    if (!next_ace(cursor, &ace, whole)) return false;
    *run = Run{first, 1, ace.type};
    if (!may_move_within_run(ace.type)) return true;
    for (AceCursor ahead = *cursor; next_ace(&ahead, &ace, whole) && ace.type == run->type;
         ++run->count)
        *cursor = ahead;
    return true;
}

// How many entries of a run are `entry`, byte for byte.
std::size_t occurrences(const Run& run, Bytes entry) {
    AceCursor cursor = run.first;
    std::size_t found = 0;
    Ace ace;
    bool whole = false;
    for (std::size_t i = 0; i < run.count && next_ace(&cursor, &ace, &whole); ++i)
        found += same_bytes(ace.bytes, entry) ? 1 : 0;
    return found;
}

// Whether two runs hold the same entries, each as often: every entry of `a`
// is as often in `b` as in `a`, and they hold as many. The square of a run's
// length, without memory to sort in; the system's own lists reach here only
// where they differ in order, and runs are short.
bool same_run(const Run& a, const Run& b) {
    if (a.type != b.type || a.count != b.count) return false;
    AceCursor cursor = a.first;
    Ace ace;
    bool whole = false;
    for (std::size_t i = 0; i < a.count && next_ace(&cursor, &ace, &whole); ++i)
        if (occurrences(a, ace.bytes) != occurrences(b, ace.bytes)) return false;
    return true;
}

// Whether two DACLs, every entry whole, grant and deny the same: the same
// runs in the same order, each with the same entries.
bool same_effect(Bytes before, Bytes after) {
    Bytes before_entries, after_entries;
    if (!entry_bytes(before, &before_entries) || !entry_bytes(after, &after_entries)) return false;
    if (same_bytes(before_entries, after_entries)) return true;
    AceCursor a, b;
    if (!start_entries(before, &a) || !start_entries(after, &b)) return false;
    Run run_a{}, run_b{};
    bool whole_a = false, whole_b = false;
    for (;;) {
        const bool more_a = next_run(&a, &run_a, &whole_a);
        const bool more_b = next_run(&b, &run_b, &whole_b);
        if (!more_a || !more_b) return !more_a && !more_b && whole_a && whole_b;
        if (!same_run(run_a, run_b)) return false;
    }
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
