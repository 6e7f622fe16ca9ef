// The working directory: read once at the start of a pass, as its file
// system's server has it then, and synced after the renames, so that they
// last.
#include "platform.h"
#include "system.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The working directory is read in blocks of this size. Past the limit,
// some 8,000 names, reading the rest would cost more than looking up the
// 225 names one by one.
constexpr std::size_t LISTING_BLOCK_SIZE = std::size_t{32} * 1024;
constexpr int LISTING_BLOCK_LIMIT = 8;
alignas(struct dirent64) char listing_block[LISTING_BLOCK_SIZE];

} // namespace

// A descriptor of the working directory, or -1 where it may not be listed:
// it serves to list the directory, to sync it and to mark the pass (see
// `pass_marked`), never to keep another run out, since anybody who may read
// the directory could lock it.
int directory_fd = -1;

// True when the working directory is on NFS, whose client may answer a
// lookup of a name, an open included, from the names it has cached (NFSv3
// trusts a cached entry until the directory's cached attributes expire). Set
// once per run.
bool directory_on_nfs = false;

// True when the working directory is on NFS or SMB, whose clients may answer
// a listing from one read earlier.
bool directory_shared_by_machines = false;

bool list_working_directory(void (*found)(const char* name, void* context), void* context) {
    // Without its descriptor, the directory may not be listed.
    if (directory_fd < 0) return false;
    // A client may hold a listing read earlier: asked for the directory's
    // attributes by the server, it reads a changed directory afresh.
    struct statx attributes;
    if (directory_shared_by_machines &&
        statx(directory_fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_MTIME, &attributes) != 0)
        return false;
    for (int block = 0; block < LISTING_BLOCK_LIMIT; ++block) {
        ssize_t got =
            retrying([] { return getdents64(directory_fd, listing_block, sizeof listing_block); });
        if (got <= 0) return got == 0;
        for (ssize_t offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(listing_block + offset);
            found(entry->d_name, context);
            offset += entry->d_reclen;
        }
    }
    return false;
}

SysError sync_directory() {
    // Without its descriptor, the directory could not be opened at all (it
    // may not be listed): there is nothing to sync it with.
    if (directory_fd < 0) return 0;
    int error = retrying([] { return fsync(directory_fd); }) == 0 ? 0 : errno;
    // Some file systems cannot sync a directory at all; their renames are
    // as durable as they make them.
    return error == EINVAL || error == EOPNOTSUPP || error == EROFS ? 0 : error;
}
