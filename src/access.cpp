/*
 * Converts access control lists between their attribute bytes and an array of entries, derives
 * them from mode bits and back, and works out what a change of owner or group does to them.
 * Decoding tests tags, order and rights; the other functions repeat no such test. hand_over_acl
 * builds its result in one pass over the source, so it needs the order that decode_acl enforces
 * and acl_of_mode produces. Nothing is kept between calls, and callers provide the storage.
 */
#include "access.h"

#include "little-endian.h"

namespace {

constexpr std::uint32_t ACL_VERSION = 2;
constexpr std::uint16_t ALL_RIGHTS = ACL_READ | ACL_WRITE | ACL_EXECUTE;
constexpr std::uint32_t OWNER_SHIFT = 6;
constexpr std::uint32_t GROUP_SHIFT = 3;
constexpr std::uint32_t SET_GROUP_ID = 02000;

bool is_named(std::uint16_t tag) {
    return tag == ACL_USER || tag == ACL_GROUP;
}

// Tags that appear exactly once (or, for the mask, at most once).
bool is_single(std::uint16_t tag) {
    return !is_named(tag);
}

bool is_known_tag(std::uint16_t tag) {
    return tag == ACL_USER_OBJ || tag == ACL_USER || tag == ACL_GROUP_OBJ || tag == ACL_GROUP ||
           tag == ACL_MASK || tag == ACL_OTHER;
}

// The entries come in the order of their tags, single ones once, and a
// named entry needs a mask.
bool is_well_formed(const Acl& acl) {
    std::uint16_t seen = 0;
    std::uint16_t previous = 0;
    for (std::size_t i = 0; i < acl.count; ++i) {
        const AclEntry& entry = acl.entries[i];
        if (!is_known_tag(entry.tag) || entry.tag < previous || (entry.perm & ~ALL_RIGHTS) != 0)
            return false;
        // Each tag is a bit of its own, so `seen` catches a repeated single entry, which the order
        // test above lets through because equal neighbours pass it.
        if (is_single(entry.tag) && (seen & entry.tag) != 0) return false;
        seen |= entry.tag;
        previous = entry.tag;
    }
    constexpr std::uint16_t REQUIRED = ACL_USER_OBJ | ACL_GROUP_OBJ | ACL_OTHER;
    bool any_named = (seen & (ACL_USER | ACL_GROUP)) != 0;
    return (seen & REQUIRED) == REQUIRED && (!any_named || (seen & ACL_MASK) != 0);
}

// The rights of the first entry with `tag`, or `otherwise`.
std::uint16_t rights_of(const Acl& acl, std::uint16_t tag, std::uint16_t otherwise) {
    for (std::size_t i = 0; i < acl.count; ++i)
        if (acl.entries[i].tag == tag) return acl.entries[i].perm;
    return otherwise;
}

bool append(Acl* acl, std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    if (acl->count == ACL_ENTRY_LIMIT) return false;
    acl->entries[acl->count++] = AclEntry{tag, perm, id};
    return true;
}

} // namespace

bool decode_acl(const unsigned char* bytes, std::size_t size, Acl* acl) {
    // The first test must come first: it keeps the unsigned subtraction from wrapping and read_le
    // from reading past a short value. The upper limit on the size keeps the count within
    // ACL_ENTRY_LIMIT.
    if (size < ACL_HEADER_SIZE || (size - ACL_HEADER_SIZE) % ACL_ENTRY_SIZE != 0 ||
        size > ATTRIBUTE_VALUE_SIZE || read_le(bytes, 4) != ACL_VERSION)
        return false;
    acl->count = (size - ACL_HEADER_SIZE) / ACL_ENTRY_SIZE;
    for (std::size_t i = 0; i < acl->count; ++i) {
        const unsigned char* entry = bytes + ACL_HEADER_SIZE + i * ACL_ENTRY_SIZE;
        acl->entries[i] =
            AclEntry{static_cast<std::uint16_t>(read_le(entry, 2)),
                     static_cast<std::uint16_t>(read_le(entry + 2, 2)), read_le(entry + 4, 4)};
    }
    // A refused list has already overwritten `acl`, so its contents count only when this returns
    // true.
    return is_well_formed(*acl);
}

std::size_t encode_acl(const Acl& acl, unsigned char* bytes) {
    write_le(ACL_VERSION, bytes, 4);
    for (std::size_t i = 0; i < acl.count; ++i) {
        unsigned char* entry = bytes + ACL_HEADER_SIZE + i * ACL_ENTRY_SIZE;
        write_le(acl.entries[i].tag, entry, 2);
        write_le(acl.entries[i].perm, entry + 2, 2);
        write_le(acl.entries[i].id, entry + 4, 4);
    }
    return ACL_HEADER_SIZE + acl.count * ACL_ENTRY_SIZE;
}

// Mode 0640 gives owner 6, group 4 and other 0; bits above the lowest nine are dropped.
void acl_of_mode(std::uint32_t mode, Acl* acl) {
    acl->count = 3;
    acl->entries[0] = {ACL_USER_OBJ, static_cast<std::uint16_t>(mode >> OWNER_SHIFT & ALL_RIGHTS),
                       ACL_NO_ID};
    acl->entries[1] = {ACL_GROUP_OBJ, static_cast<std::uint16_t>(mode >> GROUP_SHIFT & ALL_RIGHTS),
                       ACL_NO_ID};
    acl->entries[2] = {ACL_OTHER, static_cast<std::uint16_t>(mode & ALL_RIGHTS), ACL_NO_ID};
}

std::uint32_t permission_bits(const Acl& acl) {
    // With group entry 7 and mask 5 the group digit is 5; without a mask it is 7.
    std::uint32_t group = rights_of(acl, ACL_MASK, rights_of(acl, ACL_GROUP_OBJ, 0));
    return std::uint32_t{rights_of(acl, ACL_USER_OBJ, 0)} << OWNER_SHIFT | group << GROUP_SHIFT |
           rights_of(acl, ACL_OTHER, 0);
}

bool hand_over_acl(const Acl& source, const OwnerChange& change, Acl* result) {
    // Without a mask, ALL_RIGHTS makes the cut below change nothing.
    const std::uint16_t old_mask = rights_of(source, ACL_MASK, ALL_RIGHTS);
    const std::uint16_t old_owner_rights = rights_of(source, ACL_USER_OBJ, 0);
    std::uint16_t runner_rights = ACL_READ | ACL_WRITE;
    if (change.runner_may_execute) runner_rights |= ACL_EXECUTE;
    // `source` is still read after this reset, so `result` must be a different object.
    result->count = 0;
    bool ok = append(result, ACL_USER_OBJ, runner_rights, ACL_NO_ID);
    bool old_owner_placed = false;
    std::uint16_t granted = 0; // what the named entries and the group grant together
    auto place_old_owner = [&] {
        old_owner_placed = true;
        granted |= old_owner_rights;
        return append(result, ACL_USER, old_owner_rights, change.old_owner);
    };
    for (std::size_t i = 0; i < source.count && ok; ++i) {
        const AclEntry& entry = source.entries[i];
        const std::uint16_t cut = entry.perm & old_mask;
        switch (entry.tag) {
        case ACL_USER:
            // The former owner's rights were those of the owner entry, and the
            // runner's are now.
            if (entry.id == change.old_owner || entry.id == change.runner) break;
            // Keeps named users ascending by id when the source's are: old owner 1000 among 500
            // and 1500 goes in just before 1500.
            if (!old_owner_placed && entry.id > change.old_owner) ok = place_old_owner();
            granted |= cut;
            ok = ok && append(result, ACL_USER, cut, entry.id);
            break;
        case ACL_GROUP_OBJ:
            // No named user had a higher id, so the old owner goes in here, the last place before
            // the group entry.
            if (!old_owner_placed) ok = place_old_owner();
            granted |= cut;
            ok = ok && append(result, ACL_GROUP_OBJ, cut, ACL_NO_ID);
            break;
        case ACL_GROUP:
            granted |= cut;
            // The loop runs only while `ok` is true, so plain assignment hides no earlier failure.
            ok = append(result, ACL_GROUP, cut, entry.id);
            break;
        case ACL_OTHER:
            // `granted` is complete by now, as the other entry comes last. An entry of 7 under old
            // mask 5 was stored as 5, so a new mask of 7 gives it nothing back.
            ok = append(result, ACL_MASK, granted, ACL_NO_ID) &&
                 append(result, ACL_OTHER, entry.perm, ACL_NO_ID);
            break;
        default: // the owner, written first; the mask, written anew
            break;
        }
    }
    return ok;
}

bool group_change_keeps_access(const Acl& acl, std::uint32_t mode) {
    if ((mode & SET_GROUP_ID) != 0) return false;
    const std::uint16_t mask = rights_of(acl, ACL_MASK, ALL_RIGHTS);
    const std::uint16_t group = rights_of(acl, ACL_GROUP_OBJ, 0) & mask;
    if (group != rights_of(acl, ACL_OTHER, 0)) return false;
    // `group` is already within the mask, so the named groups' uncut rights suffice: group 5
    // against a named group's 4 leaves 1, and the answer is false.
    for (std::size_t i = 0; i < acl.count; ++i)
        if (acl.entries[i].tag == ACL_GROUP && (group & ~acl.entries[i].perm) != 0) return false;
    return true;
}
