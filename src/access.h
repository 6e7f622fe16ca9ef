// Access control lists as Linux keeps them in a file's attribute
// "system.posix_acl_access", and the list a converted file takes when the
// runner cannot keep its owner. Pure code: no file is touched here.
#pragma once

#include <cstddef>
#include <cstdint>

// Entry tags; a list holds its entries in this order, named ones by number.
inline constexpr std::uint16_t ACL_USER_OBJ = 0x01;  // the owner
inline constexpr std::uint16_t ACL_USER = 0x02;      // a named user
inline constexpr std::uint16_t ACL_GROUP_OBJ = 0x04; // the owning group
inline constexpr std::uint16_t ACL_GROUP = 0x08;     // a named group
inline constexpr std::uint16_t ACL_MASK = 0x10;  // the most a named entry or the group may grant
inline constexpr std::uint16_t ACL_OTHER = 0x20; // everybody else

inline constexpr std::uint16_t ACL_READ = 4;
inline constexpr std::uint16_t ACL_WRITE = 2;
inline constexpr std::uint16_t ACL_EXECUTE = 1;

// The id of an entry that names nobody (the owner, group, mask and other).
inline constexpr std::uint32_t ACL_NO_ID = 0xFFFFFFFF;

// The largest value an extended attribute can have on Linux: no list or
// attribute of a file can be larger.
inline constexpr std::size_t ATTRIBUTE_VALUE_SIZE = 65536;
inline constexpr std::size_t ACL_HEADER_SIZE = 4;
inline constexpr std::size_t ACL_ENTRY_SIZE = 8;
inline constexpr std::size_t ACL_ENTRY_LIMIT =
    (ATTRIBUTE_VALUE_SIZE - ACL_HEADER_SIZE) / ACL_ENTRY_SIZE;

struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};

struct Acl {
    std::size_t count;
    AclEntry entries[ACL_ENTRY_LIMIT];
};

// Reads an attribute's value: a 4-byte version (2), then 8 bytes per entry,
// all little-endian. False unless it is a whole, well-formed access list
// (owner, group and other once each, in order, and a mask where any entry
// is named).
bool decode_acl(const unsigned char* bytes, std::size_t size, Acl* acl);

// Writes `acl` as an attribute's value into `bytes` (ATTRIBUTE_VALUE_SIZE
// bytes) and returns its size.
std::size_t encode_acl(const Acl& acl, unsigned char* bytes);

// The list the permission bits of `mode` stand for: owner, group, other.
void acl_of_mode(std::uint32_t mode, Acl* acl);

// The permission bits a file with this list shows: the owner's, the mask's
// (or the group's where there is no mask) and the others'.
std::uint32_t permission_bits(const Acl& acl);

// A converted file whose owner passes from `old_owner` to `runner`.
struct OwnerChange {
    std::uint32_t old_owner;
    std::uint32_t runner;
    bool runner_may_execute; // the runner could execute the file before
};

// The list that keeps everybody's access to the file as it was although its
// owner changes: the runner, now owner, may read and write (and execute
// where it could before); the former owner keeps its rights as a named
// user; every named entry and the group are first cut down to the old mask,
// and the new mask is what they grant together, so that nobody gains by
// the wider mask; the runner's own named entry goes. False when the list
// would not fit into an attribute.
bool hand_over_acl(const Acl& source, const OwnerChange& change, Acl* result);

// Whether a file may pass from its group to another one without anybody
// gaining or losing access, whoever is a member of either: the owner's and
// named users' entries do not look at the group; a member of the new group
// who is in no other listed group gets the group entry (cut to the mask) in
// place of the others' rights, and a member of the old one loses it for
// them, so the two must be equal; a member of a named group gets what its
// named groups and the group entry grant together, so the group entry must
// grant nothing beyond any named group's. A set-group-ID bit in `mode` would
// run the file as the new group: never.
bool group_change_keeps_access(const Acl& acl, std::uint32_t mode);
