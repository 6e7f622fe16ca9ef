// What a converted file keeps of its data file besides the content: owner,
// group, permission bits, access ACL (on an NFSv4 mount its NFSv4 ACL) and
// extended attributes, so that nobody gains or loses access by a
// conversion; where that cannot be done the data file is refused.
#include "platform.h"
#include "system.h"

#include "access.h"
#include "format.h"
#include "nfs4-acl.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr char ACL_ATTRIBUTE[] = "system.posix_acl_access";
constexpr uid_t UNCHANGED_OWNER = static_cast<uid_t>(-1);

// The names of a file's extended attributes, and one attribute's value.
char attribute_names[ATTRIBUTE_VALUE_SIZE];
unsigned char attribute_value[ATTRIBUTE_VALUE_SIZE];
Acl data_acl, converted_acl;

// Errors by which a file refuses an owner or an attribute to the runner, or
// its file system has no place for it. Anything else (no space, a device
// error) is a failure of the file written.
bool is_refusal(int error) {
    switch (error) {
    case EPERM:
    case EACCES:
    case EOPNOTSUPP:
    case EINVAL:
    case E2BIG:
    case ERANGE:
        return true;
    default:
        return false;
    }
}

// The failure of a refused owner, group, ACL or attribute that the converted
// file must have: the data file may not be converted.
Failure refused_or_failed(int error, const char* name) {
    return is_refusal(error) ? Failure{name, EACCES} : Failure{TEMP_FILE_NAME, error};
}

// Gives `temp` the data file's owner and group; where the runner may not
// give the file away, the group alone, and the runner owns the file. A group
// the runner is not a member of cannot be kept: the new file keeps the group
// it was made with, which keep_access allows only where nobody's access
// changes by it.
Failure keep_owner(int temp, const struct stat& made, const FileInfo& info, bool* owner_changes,
                   bool* group_changes) {
    // On a share, a change is a round trip to the server: made only if needed.
    if (made.st_uid == info.owner && made.st_gid == info.group) return NO_FAILURE;
    if (fchown(temp, info.owner, info.group) == 0) return NO_FAILURE;
    if (!is_refusal(errno)) return {TEMP_FILE_NAME, errno};
    if (fchown(temp, UNCHANGED_OWNER, info.group) != 0) {
        if (!is_refusal(errno)) return {TEMP_FILE_NAME, errno};
        *group_changes = true;
    }
    *owner_changes = info.owner != geteuid();
    return NO_FAILURE;
}

// Gives `temp` the data file's permission bits without an ACL, where the
// file system takes none from the tool: an ACL the new file took from its
// directory's default would grant what the data file does not.
Failure keep_bits_alone(int temp, const struct stat& made, mode_t mode) {
    if ((made.st_mode & PERMISSION_BITS) != mode && fchmod(temp, mode) != 0)
        return {TEMP_FILE_NAME, errno};
    if (fremovexattr(temp, ACL_ATTRIBUTE) != 0 && errno != ENODATA && errno != EOPNOTSUPP)
        return {TEMP_FILE_NAME, errno};
    return NO_FAILURE;
}

// Gives `temp` the data file's permission bits and access ACL. Where the
// owner changes, the ACL is rewritten so that everybody keeps the access
// they had (see hand_over_acl); a file system that cannot hold it refuses
// the conversion. Where the group changes, the file is refused unless that
// changes nobody's access (see group_change_keeps_access). A data file
// without an ACL has the one its bits make, which the file system stores as
// the bits alone, dropping any ACL the new file took from its directory: one
// call for both, where a share makes each a round trip. Set after the owner
// and group, which would clear set-ID bits, and before the other attributes.
Failure keep_access(int data, int temp, const struct stat& made, const FileInfo& info,
                    const char* name, bool owner_changes, bool group_changes) {
    mode_t mode = static_cast<mode_t>(info.permissions);
    ssize_t size = fgetxattr(data, ACL_ATTRIBUTE, attribute_value, sizeof attribute_value);
    // A file without one, or on a file system without them, has the ACL its bits make.
    if (size < 0 && errno != ENODATA && errno != EOPNOTSUPP) return {name, errno};
    const bool has_acl = size >= 0;
    if (!has_acl)
        acl_of_mode(mode, &data_acl);
    else if ((owner_changes || group_changes) &&
             !decode_acl(attribute_value, static_cast<std::size_t>(size), &data_acl))
        return {name, EACCES};
    const Acl* kept = &data_acl;
    if (owner_changes) {
        OwnerChange change{static_cast<std::uint32_t>(info.owner), geteuid(), info.executable};
        if (!hand_over_acl(data_acl, change, &converted_acl)) return {name, EACCES};
        kept = &converted_acl;
        // The former owner's set-user-ID bit is not the runner's to give.
        mode = (mode & ~(S_ISUID | ACCESSPERMS)) | permission_bits(converted_acl);
    }
    if (group_changes && !group_change_keeps_access(*kept, mode)) return {name, EACCES};
    if (owner_changes || !has_acl) size = static_cast<ssize_t>(encode_acl(*kept, attribute_value));
    if (fsetxattr(temp, ACL_ATTRIBUTE, attribute_value, static_cast<std::size_t>(size), 0) != 0)
        return has_acl || owner_changes ? refused_or_failed(errno, name)
                                        : keep_bits_alone(temp, made, mode);
    // The bits an ACL does not carry: set-user-ID, set-group-ID, sticky.
    if ((mode & ~ACCESSPERMS) != 0 && fchmod(temp, mode) != 0) return {TEMP_FILE_NAME, errno};
    return NO_FAILURE;
}

constexpr char NFS4_ACL_ATTRIBUTE[] = "system.nfs4_acl";
Nfs4Acl data_nfs4_acl;

// Gives `temp` the data file's NFSv4 ACL, where its file system keeps one
// (an NFSv4 mount; `*kept` is false where there is none): the server derives
// the permission bits from it, and a POSIX ACL is no attribute there. The
// list replaces the one the new file took from its directory. A list that
// cannot pass to the new file unchanged (see nfs4_acl_carries_over), or
// that the new file cannot take, refuses the data file, as does
// a set-group-ID file whose group changes. The bits an ACL does not carry
// (set-user-ID, set-group-ID, sticky) are set first, as a change of mode
// may rewrite the list on the server.
Failure keep_nfs4_acl(int data, int temp, const FileInfo& info, const char* name,
                      bool owner_changes, bool group_changes, bool* kept) {
    *kept = false;
    if (!info.on_share) return NO_FAILURE; // no local file system holds one
    ssize_t size = fgetxattr(data, NFS4_ACL_ATTRIBUTE, attribute_value, sizeof attribute_value);
    *kept = size >= 0;
    if (size < 0)
        return errno == ENODATA || errno == EOPNOTSUPP ? NO_FAILURE : Failure{name, errno};
    if (!decode_nfs4_acl(attribute_value, static_cast<std::size_t>(size), &data_nfs4_acl) ||
        !nfs4_acl_carries_over(data_nfs4_acl, owner_changes, group_changes))
        return {name, EACCES};
    mode_t mode = static_cast<mode_t>(info.permissions);
    if (group_changes && (mode & S_ISGID) != 0) return {name, EACCES};
    // The former owner's set-user-ID bit is not the runner's to give.
    if (owner_changes) mode &= ~S_ISUID;
    if ((mode & ~ACCESSPERMS) != 0 && fchmod(temp, mode) != 0) return {TEMP_FILE_NAME, errno};
    std::size_t encoded = encode_nfs4_acl(data_nfs4_acl, attribute_value);
    if (fsetxattr(temp, NFS4_ACL_ATTRIBUTE, attribute_value, encoded, 0) != 0)
        return refused_or_failed(errno, name);
    // The server derives the permission bits from the list, but the client
    // keeps the mode it gave the new file until its cached attributes
    // expire: asked once, it shows the converted file as the server has it.
    struct statx synced;
    statx(temp, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_MODE, &synced);
    return NO_FAILURE;
}

enum class Carried { always, where_allowed, never };

// user.* attributes are the file's data as much as its content; trusted.*
// and security.* ones (a security label, file capabilities) are the
// system's to allow, and the new file keeps what the system gives it where
// the runner may not set them. system.* ones are the ACL, kept apart, or a
// file system's own view of what it keeps itself.
Carried how_carried(const char* attribute) {
    auto starts_with = [attribute](const char* prefix) {
        return std::strncmp(attribute, prefix, std::strlen(prefix)) == 0;
    };
    if (starts_with("user.")) return Carried::always;
    if (starts_with("trusted.") || starts_with("security.")) return Carried::where_allowed;
    return Carried::never;
}

Failure copy_attribute(int data, int temp, const char* name, const char* attribute) {
    Carried carried = how_carried(attribute);
    if (carried == Carried::never) return NO_FAILURE;
    ssize_t size = fgetxattr(data, attribute, attribute_value, sizeof attribute_value);
    // One removed meanwhile changed the data file, which the replacement sees.
    if (size < 0 && errno == ENODATA) return NO_FAILURE;
    if (size < 0)
        return carried == Carried::always || !is_refusal(errno) ? Failure{name, errno} : NO_FAILURE;
    if (fsetxattr(temp, attribute, attribute_value, static_cast<std::size_t>(size), 0) == 0)
        return NO_FAILURE;
    if (carried == Carried::where_allowed && is_refusal(errno)) return NO_FAILURE;
    return refused_or_failed(errno, name);
}

// Copies the data file's extended attributes but its ACL. A data file on a
// file system without them has none.
Failure copy_attributes(int data, int temp, const char* name) {
    ssize_t size = flistxattr(data, attribute_names, sizeof attribute_names);
    if (size < 0) return errno == EOPNOTSUPP ? NO_FAILURE : Failure{name, errno};
    const char* end = attribute_names + size;
    for (const char* attribute = attribute_names; attribute < end;
         attribute += std::strlen(attribute) + 1)
        if (Failure failure = copy_attribute(data, temp, name, attribute); !ok(failure))
            return failure;
    return NO_FAILURE;
}

} // namespace

Failure keep_file_attributes(File data, const FileInfo& info, const char* name, File temp) {
    struct stat made;
    if (fstat_without_server(fd_of(temp), &made) != 0) return {TEMP_FILE_NAME, errno};
    bool owner_changes = false, group_changes = false, nfs4_acl_kept = false;
    Failure failure = keep_owner(fd_of(temp), made, info, &owner_changes, &group_changes);
    if (ok(failure))
        failure = keep_nfs4_acl(fd_of(data), fd_of(temp), info, name, owner_changes, group_changes,
                                &nfs4_acl_kept);
    if (ok(failure) && !nfs4_acl_kept)
        failure =
            keep_access(fd_of(data), fd_of(temp), made, info, name, owner_changes, group_changes);
    if (ok(failure)) failure = copy_attributes(fd_of(data), fd_of(temp), name);
    return failure;
}
