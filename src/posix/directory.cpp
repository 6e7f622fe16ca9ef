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

} // namespace

bool list_working_directory(const WorkingDirectory& directory,
                            void (*found)(const char* name, void* context), void* context) {
    // Without its descriptor, the directory may not be listed.
    if (directory.fd < 0) return false;
    // A client may hold a listing read earlier: asked for the directory's
    // attributes by the server, it reads a changed directory afresh.
    struct statx attributes;
    if (directory.shared &&
        statx(directory.fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_MTIME, &attributes) != 0)
        return false;
    alignas(struct dirent64) char listing_block[LISTING_BLOCK_SIZE];
    for (int block = 0; block < LISTING_BLOCK_LIMIT; ++block) {
        ssize_t got =
            retrying([&] { return getdents64(directory.fd, listing_block, sizeof listing_block); });
        if (got <= 0) return got == 0;
        for (ssize_t offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(listing_block + offset);
            found(entry->d_name, context);
            offset += entry->d_reclen;
        }
    }
    return false;
}

SysError sync_directory(const WorkingDirectory& directory) {
    // Without its descriptor, the directory could not be opened at all (it
    // may not be listed): there is nothing to sync it with.
    if (directory.fd < 0) return 0;
    int error = retrying([&] { return fsync(directory.fd); }) == 0 ? 0 : errno;
    // Some file systems cannot sync a directory at all; their renames are
    // as durable as they make them.
    return error == EINVAL || error == EOPNOTSUPP || error == EROFS ? 0 : error;
}
