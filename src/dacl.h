// Windows security descriptors as the tool judges them: whether the runner
// may write a data file, and whether a converted file, as the system made
// it, gives everybody the access the data file gave: the same rights to
// each user, or, where it cannot keep the data file's owner, the same
// entries as far as can be shown. The
// owner's SID and the DACL are read in the layout the system gives them.
// Pure code, built on every platform: no file is touched here.
#pragma once

#include <cstddef>
#include <cstdint>

// The access rights of a file that the decisions look at.
inline constexpr std::uint32_t FILE_RIGHT_WRITE_DATA = 0x00000002;
inline constexpr std::uint32_t FILE_RIGHT_READ_CONTROL = 0x00020000;
inline constexpr std::uint32_t FILE_RIGHT_WRITE_DAC = 0x00040000;

// What a file's owner may do whatever its DACL grants or denies, unless an
// OWNER RIGHTS entry says otherwise: read and change the DACL.
inline constexpr std::uint32_t OWNER_IMPLICIT_RIGHTS =
    FILE_RIGHT_READ_CONTROL | FILE_RIGHT_WRITE_DAC;

// A SID or an ACL as the system lays it out in memory (little-endian).
struct Bytes {
    const unsigned char* data;
    std::size_t size;
};

// A file's owner and DACL; a DACL whose `data` is nullptr is none at all,
// under which everybody may do everything. A protected DACL takes no entries
// from the folder (SE_DACL_PROTECTED); an unprotected one takes the entries
// the folder passes on, now and whenever they change.
struct Security {
    Bytes owner;
    Bytes dacl;
    bool dacl_protected;
};

// The user the tool runs as, and the rights the system granted it on the
// data file (what an access check with MAXIMUM_ALLOWED gives).
struct Runner {
    Bytes sid;
    std::uint32_t rights;
};

// Whether a runner granted `rights` on a file may write its data: where it
// may not, the file is never replaced.
bool may_write_data(std::uint32_t rights);

// Whether the converted file (`converted`, as the system made it) leaves
// everybody the access the data file (`data`) gave, now and as the folder's
// entries change: its DACL is protected where the data file's was, and,
// with the same owner, gives every user, whatever groups it is in, each
// right alike, in whatever form the system keeps the entries (merged or
// split, generic rights or the specific ones they stand for, marked
// inherited or not, in any order that changes nobody's access). So a
// folder that passes on entries that grant or deny other rights than the
// data file had taken from where it was made refuses it. Entries of a kind
// this code does not judge must be the same, byte for byte. With another
// owner, as owner_change_keeps_access says. Where this cannot be shown,
// false: the data file is refused.
bool conversion_keeps_access(const Security& data, const Security& converted, const Runner& runner);

// Whether the converted file (`converted`, owned by someone other than the
// data file's owner, as the system made it) leaves everybody the access the
// data file (`data`) gave. The owner's implicit rights pass from the former
// owner to the new one; nobody gains or loses only where the DACL holds the
// same entries in the same order (the entries a directory passes on to the
// new owner are the former owner's), names no owner-dependent SID (OWNER
// RIGHTS, CREATOR OWNER and their kin), holds no entry of a kind this code
// does not judge, grants the former owner READ_CONTROL and WRITE_DAC by an
// entry of its own before any entry denies them to anyone, and the new owner
// had them: the runner by the system's check, or anyone by such an entry.
// Where this cannot be shown, false: the data file is refused. A file
// without a DACL, before and after, is everybody's.
bool owner_change_keeps_access(const Security& data, const Security& converted,
                               const Runner& runner);
