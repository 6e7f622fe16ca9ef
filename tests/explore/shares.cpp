// On a share the clients' caches and the server's stamps are real: each
// schedule gets a directory of its own and cold caches, and no two steps'
// changes get the same stamp, so that a schedule runs alike when replayed.
#include "shares.h"

#include "files.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace explorer {

bool on_share(const Options& o) {
    return !o.through.empty();
}

std::string seen_through(const Run& r, const std::string& paths, int index) {
    std::size_t at = 0;
    for (int i = 0; i < index && at != std::string::npos; ++i) {
        at = paths.find(',', at);
        if (at != std::string::npos) ++at;
    }
    if (paths.empty() || at == std::string::npos) return r.dir;
    return paths.substr(at, paths.find(',', at) - at) + r.dir.substr(r.o.scratch.size());
}

// On a share each schedule gets a name of its own: a client may keep a file
// it closed open on the server for a moment (SMB's deferred close, under a
// lease) and answer the next open of the same path from it, and the server
// does not take that lease back when the explorer removes the file on its
// own disk. A new schedule's vuro002.vrx would then read as the last one's
// conversion.
std::string next_directory(Explorer& x) {
    if (!on_share(x.o)) return x.o.scratch + "/dir";
    std::string stem = x.o.scratch + "/dir-" + std::to_string(getpid()) + "-";
    if (x.directories_made > 0) remove_tree(stem + std::to_string(x.directories_made - 1));
    return stem + std::to_string(x.directories_made++);
}

bool stamps_nothing(const char* call) {
    static const char* const LOOKS[] = {
        "start",     "stat",      "lstat",      "fstat",      "fstatat",  "statx",
        "read",      "pread",     "getdents64", "fcntl",      "flock",    "nanosleep",
        "access",    "faccessat", "readlink",   "readlinkat", "getxattr", "lgetxattr",
        "fgetxattr", "listxattr", "llistxattr", "flistxattr"};
    for (const char* look : LOOKS)
        if (std::strcmp(call, look) == 0) return true;
    return false;
}

// The server stamps a change with its own real clock, coarse to a tick of
// the kernel's (a few milliseconds), while the runs' clocks are the
// explorer's: after a step that may have stamped a file (a write, a close
// that flushes writes, a create, a rename), the explorer waits for that
// clock to move on, so that no change of a later step gets the same stamp
// however fast the steps ran, and the tool's comparisons of one stamp with
// another come out alike on every replay.
void let_server_clock_tick() {
    struct timespec then, now;
    clock_gettime(CLOCK_REALTIME_COARSE, &then);
    const struct timespec pause = {0, MILLISECOND};
    do {
        nanosleep(&pause, nullptr);
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec == then.tv_sec && now.tv_nsec == then.tv_nsec);
}

// Every schedule starts from the clients' cold caches, whatever the schedule
// before it left there, so that it runs alike when replayed alone: the
// kernel drops the cached names and attributes of files nobody holds (the
// clients' too; the explorer runs as root). Among them the directory's own,
// which is made anew for each schedule: a client that kept it would go on
// using the handle of the one before, which the server no longer has.
void forget_client_caches() {
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "2", 1) != 1)
        std::fprintf(stderr, "explore: could not drop the clients' caches\n");
    if (fd >= 0) close(fd);
}

} // namespace explorer
