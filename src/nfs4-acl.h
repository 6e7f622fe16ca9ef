// Access control lists as an NFSv4 mount shows them, in a file's attribute
// "system.nfs4_acl": the server's own list of entries, each allowing or
// denying rights to the owner, the owning group, everybody, or a user or
// group by name. Pure code: no file is touched here.
#pragma once

#include "access.h"

#include <cstddef>
#include <cstdint>

// Entry types.
inline constexpr std::uint32_t NFS4_ACE_ALLOWED = 0;
inline constexpr std::uint32_t NFS4_ACE_DENIED = 1;
inline constexpr std::uint32_t NFS4_ACE_AUDIT = 2;
inline constexpr std::uint32_t NFS4_ACE_ALARM = 3;

// The flag of an entry that passes to new files and directories alone and
// does not apply to the file that holds it.
inline constexpr std::uint32_t NFS4_ACE_INHERIT_ONLY = 0x8;

// The rights to a file's content.
inline constexpr std::uint32_t NFS4_READ_DATA = 0x1;
inline constexpr std::uint32_t NFS4_WRITE_DATA = 0x2;
inline constexpr std::uint32_t NFS4_APPEND_DATA = 0x4;
inline constexpr std::uint32_t NFS4_EXECUTE = 0x20;

// An entry takes at least its type, flags, rights and the length of its
// `who`, 4 bytes each; the list starts with the count of its entries.
inline constexpr std::size_t NFS4_WORD_SIZE = 4;
inline constexpr std::size_t NFS4_ACE_MIN_SIZE = 4 * NFS4_WORD_SIZE;
inline constexpr std::size_t NFS4_ACE_LIMIT =
    (ATTRIBUTE_VALUE_SIZE - NFS4_WORD_SIZE) / NFS4_ACE_MIN_SIZE;

// One entry. Its `who` ("OWNER@", "GROUP@", "EVERYONE@", or a user or group
// by name or number) is `who_size` bytes of the list's `whos` from
// `who_start`.
struct Nfs4Ace {
    std::uint32_t type;
    std::uint32_t flags;
    std::uint32_t rights;
    std::uint32_t who_start;
    std::uint32_t who_size;
};

struct Nfs4Acl {
    std::size_t count;
    Nfs4Ace aces[NFS4_ACE_LIMIT];
    char whos[ATTRIBUTE_VALUE_SIZE];
};

// Reads an attribute's value: the count of entries, then for each its type,
// flags, rights and `who` (a length and as many bytes, padded to a multiple
// of 4), all big-endian 32-bit words. False unless it is exactly a whole
// list of entries of the four known types.
bool decode_nfs4_acl(const unsigned char* bytes, std::size_t size, Nfs4Acl* acl);

// Writes `acl` as an attribute's value into `bytes` (ATTRIBUTE_VALUE_SIZE
// bytes) and returns its size.
std::size_t encode_nfs4_acl(const Nfs4Acl& acl, unsigned char* bytes);

// Whether a converted file may take the data file's list as it stands, so
// that nobody gains or loses access: always where the owner and the group
// are kept. Where the owner passes to the runner, only a list that names
// nobody and grants the owner, the members of the group and everybody else
// the same rights to the content: there the owner's rights are nobody's
// alone, and moving them to the runner changes nothing. Where only the
// group passes to the runner's, only a list that names nobody and in which
// membership of the group changes nobody's rights (0644, 0600). Any other
// list would have to give the former owner or group an entry of its own,
// which a server may map to rights of its own making: such a file is
// refused.
bool nfs4_acl_carries_over(const Nfs4Acl& acl, bool owner_changes, bool group_changes);
