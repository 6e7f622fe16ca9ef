// Opening a data file and telling whether it changed: only a regular file is
// ever opened, a link is followed only where the runner or root made it, and
// a replacement goes ahead only while the name leads to the file as it was
// read.
#include "claim-primitives.h"
#include "platform.h"
#include "system.h"

#include "unseen-change.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim),
                     nanoseconds(st.st_ctim)};
}

// Whether a data file that could not be looked at or opened counts as absent:
// it does not exist, or it may not be opened. Anything else (a read error,
// no memory or descriptors left, a size the build cannot represent) is a
// failure, never taken for absence. The errors are those of the calls that
// find and open a data file (an O_PATH open of each step, fstat, readlinkat,
// the open for reading) and of the stat by its name before the replacement;
// every open is for reading, which no file in use refuses (ETXTBSY).
bool means_absent(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR: // a link leads through a file as if it were a directory
    case EACCES:  // no search permission on the way, or no read permission
    case EPERM:   // refused by a security module, or a watcher (fanotify)
    case ELOOP:   // too many links, or a link in the name's place meanwhile
    // Where there is no /proc, the name is opened again without waiting: a
    // socket or device in its place meanwhile, or a lease another program
    // holds on the file, refuses the open.
    case ENXIO:
    case ENODEV:
    case EWOULDBLOCK:
    // A link to a name longer than the system or the file system allows
    // leads nowhere.
    case ENAMETOOLONG:
        return true;
    default:
        return false;
    }
}

OpenResult absent_or_failed(int error, SysError* reported) {
    *reported = error;
    return means_absent(error) ? OpenResult::absent : OpenResult::failed;
}

// How many links the way to one data file may pass, as the system's own
// limit for one path.
constexpr int LINK_LIMIT = 40;

// Room for one line of /proc/self/mountinfo: an SMB mount's options take a
// few hundred bytes.
constexpr std::size_t MOUNT_LINE_SIZE = 4096;

// Room for "/proc/self/fd/" and a descriptor's number.
constexpr std::size_t PROC_PATH_SIZE = 32;

// How long a run waits for a file system's clock to pass a change time:
// attempts a few milliseconds apart, several seconds in all.
constexpr int CHANGE_CLOCK_ATTEMPTS = 400;
constexpr long CHANGE_CLOCK_PAUSE_NS = 10000000;

// A data file's name resolved one component at a time from the working
// directory, so that each link on the way is looked at before it is
// followed.
struct Walk {
    char path[PATH_MAX];          // what is left to resolve
    char component[NAME_MAX + 2]; // the component in hand, after a slash where it starts a path
    char target[PATH_MAX];        // the target of the link in hand
    int directory;                // where `path` starts: AT_FDCWD or an owned O_PATH descriptor
    bool from_root;               // `path` is an absolute link target
    int links;                    // links followed so far
};

const char* proc_path_of(int fd, char (&path)[PROC_PATH_SIZE]) {
    // The path of any descriptor fits the buffer: the count is not needed.
    static_cast<void>(std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd));
    return path;
}

// A link is followed only where the runner made it, or root. Anybody else's
// link could lead the runner to a file its maker may not read, and have its
// converted copy land where its maker can read it; root follows root's alone.
bool may_follow_link(uid_t link_owner) {
    return link_owner == 0 || link_owner == geteuid();
}

void walk_into(Walk& walk, int directory) {
    if (walk.directory != AT_FDCWD) close(walk.directory);
    walk.directory = directory;
}

// Moves the first component of the path left into `walk.component`; false
// when there is none (the path ends in a directory) or it is longer than
// the system allows. What is left starts with a slash, or is empty when the
// component was the last. The first component of an absolute target keeps
// its slash and is opened by that absolute name, not from an opened "/": a
// process whose "/" is mapped elsewhere (as under qemu-user's -L) would
// otherwise walk another tree.
bool take_component(Walk& walk) {
    const char* start = walk.path;
    while (*start == '/')
        ++start;
    std::size_t length = std::strcspn(start, "/");
    if (length == 0 || length > NAME_MAX) return false;
    char* component = walk.component;
    if (walk.from_root) *component++ = '/';
    walk.from_root = false;
    std::memcpy(component, start, length);
    component[length] = '\0';
    std::memmove(walk.path, start + length, std::strlen(start + length) + 1);
    return true;
}

// Follows the link open as `link` (an O_PATH descriptor, closed here): its
// own target, read from the very link whose owner was looked at, takes its
// place in the path left; a relative target goes on from the link's
// directory.
OpenResult follow_link(Walk& walk, int link, uid_t link_owner, SysError* error) {
    if (!may_follow_link(link_owner) || ++walk.links > LINK_LIMIT) {
        close(link);
        return OpenResult::absent;
    }
    ssize_t length = readlinkat(link, "", walk.target, sizeof walk.target);
    int read_error = errno;
    close(link);
    if (length < 0) return absent_or_failed(read_error, error);
    std::size_t target_length = static_cast<std::size_t>(length);
    std::size_t rest_length = std::strlen(walk.path);
    // Too long a target, or too long a path with it, leads nowhere.
    if (target_length + rest_length >= sizeof walk.path) return OpenResult::absent;
    std::memmove(walk.path + target_length, walk.path, rest_length + 1);
    std::memcpy(walk.path, walk.target, target_length);
    if (walk.path[0] == '/') {
        walk_into(walk, AT_FDCWD);
        walk.from_root = true;
    }
    return OpenResult::opened;
}

// Walks `name` to the regular file it leads to, following the links the
// runner may follow, and opens it as an O_PATH descriptor, which can be
// neither read nor written: whatever it turns out to be, opening it has no
// effect. `entry` describes what the name itself holds. On success
// `walk.directory` and `walk.component` name the file. `walk` is the
// caller's, begun with an empty directory; whatever the outcome, it may hold
// a directory, which the caller's end_walk closes.
OpenResult find_regular_file(Walk& walk, const char* name, int* found, struct stat* st,
                             struct stat* entry, SysError* error) {
    std::size_t length = std::strlen(name);
    if (length >= sizeof walk.path) return OpenResult::absent;
    std::memcpy(walk.path, name, length + 1);
    for (bool first = true;; first = false) {
        if (!take_component(walk)) return OpenResult::absent;
        bool last = walk.path[0] == '\0';
        int fd = open_retrying(walk.directory, walk.component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return absent_or_failed(errno, error);
        if (fstat(fd, st) != 0) {
            OpenResult result = absent_or_failed(errno, error);
            close(fd);
            return result;
        }
        if (first) *entry = *st;
        if (S_ISLNK(st->st_mode)) {
            OpenResult followed = follow_link(walk, fd, st->st_uid, error);
            if (followed != OpenResult::opened) return followed;
        } else if (last && S_ISREG(st->st_mode)) {
            *found = fd;
            return OpenResult::opened;
        } else if (!last && S_ISDIR(st->st_mode)) {
            walk_into(walk, fd);
        } else {
            close(fd);
            return OpenResult::absent;
        }
    }
}

// Opens the regular file found as `found` for reading. Through /proc, the
// open reaches that very file, whatever has happened to its name meanwhile.
// Where there is no /proc, its name is opened again without following a
// link or waiting for a FIFO's writer, and must lead to the same file.
int open_for_reading(const Walk& walk, int found, const struct stat& st) {
    char proc_path[PROC_PATH_SIZE];
    int fd =
        open_retrying(AT_FDCWD, proc_path_of(found, proc_path), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = open_retrying(walk.directory, walk.component,
                       O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fd;
    struct stat opened;
    // Another file in its place meanwhile counts as absent.
    int error = fstat(fd, &opened) != 0 ? errno : is_same_file(opened, st) ? 0 : ENOENT;
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    fcntl(fd, F_SETFL, 0);
    return fd;
}

// Whether the runner may use the open file `fd` as `how` says (W_OK, X_OK),
// by the system's own judgement, ACLs included: asked through /proc, or by
// `name` in `directory` where there is no /proc.
bool runner_may(int fd, int how, int directory, const char* name) {
    char proc_path[PROC_PATH_SIZE];
    if (faccessat(AT_FDCWD, proc_path_of(fd, proc_path), how, AT_EACCESS) == 0) return true;
    return errno == ENOENT && faccessat(directory, name, how, AT_EACCESS) == 0;
}

// The type of the file system the open file `fd` lies on, on `device`, as
// statfs gives it (a 32-bit magic number in a field of the system's word
// size), or 0 when it cannot be told. The answer for the last device told
// is kept in `directory`: a set lies on one file system, and on an SMB
// share each fstatfs costs the server an open, a query and a close.
std::uint32_t file_system_type(WorkingDirectory& directory, int fd, dev_t device) {
    if (directory.type != 0 && directory.typed_device == device) return directory.type;
    struct statfs fs;
    directory.type = fstatfs(fd, &fs) == 0 ? static_cast<std::uint32_t>(fs.f_type) : 0;
    directory.typed_device = device;
    return directory.type;
}

bool is_smb(std::uint32_t type) {
    return type == SMB2_SUPER_MAGIC || type == CIFS_SUPER_MAGIC;
}

// Whether a file on a file system of `type` lies on an SMB share. Its server
// gives the write time as the change time too, and keeps a write time that a
// program set through the writes in place that follow; the suite has also
// seen a save in place soon after a file's previous change leave its whole
// stamp as it was, now and then. A file system that cannot be told is taken
// for one.
bool stamp_may_miss_writes(std::uint32_t type) {
    return type == 0 || is_smb(type);
}

enum class Lease { held, refused_for_writer, none };

// Takes a read lease on the data file `fd`, open for reading: granted only
// while no program on this machine has the file open for writing, and
// broken when one opens it so, or truncates it, until the file is closed.
// Where none can be had (a file the runner neither owns nor has CAP_LEASE
// for, leases turned off, a file system without them) the file is read
// without one. A share's client grants one only while the server has
// granted it a lease of its own (an NFSv4 delegation, an SMB oplock), and
// refuses it otherwise with the error that elsewhere means a writer.
Lease take_read_lease(int fd, std::uint32_t type) {
    lease_under_way.store(fd);
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return Lease::held;
    int error = errno;
    lease_under_way.store(-1);
    bool on_share = type == 0 || type == NFS_SUPER_MAGIC || is_smb(type);
    return error == EAGAIN && !on_share ? Lease::refused_for_writer : Lease::none;
}

// Whether `line`, a line of /proc/self/mountinfo, is the mount of a file
// system with device number `device`.
bool is_mount_of(const char* line, dev_t device) {
    // The third field is the device's "MAJOR:MINOR".
    const char* field = line;
    for (int skipped = 0; skipped < 2 && field; ++skipped)
        if ((field = std::strchr(field, ' '))) ++field;
    if (!field) return false;
    char* end = nullptr;
    unsigned long major_number = std::strtoul(field, &end, 10);
    if (end == field || *end != ':') return false;
    const char* minor_field = end + 1;
    unsigned long minor_number = std::strtoul(minor_field, &end, 10);
    return end != minor_field && *end == ' ' && makedev(major_number, minor_number) == device;
}

// Whether the mount line `line` has `option` among its file system's own
// options, those after " - TYPE SOURCE ".
bool has_own_option(const char* line, const char* option) {
    const char* own = std::strstr(line, " - ");
    std::size_t length = std::strlen(option);
    for (const char* at = own ? std::strstr(own, option) : nullptr; at;
         at = std::strstr(at + length, option))
        if (at[-1] == ',' && std::strchr(",\n", at[length])) return true;
    return false;
}

// Whether a read lease granted on a file of the SMB share with device number
// `device` stands for the server's. The client grants one only while the
// server lets it cache the file's reads, which the server takes back before
// another client writes to the file, and the client then breaks the lease:
// a write in place from any machine shows, as a second read would show it,
// whose bytes come from the same cache until that break. A share mounted
// with `locallease` grants leases the server never gave: there, and where
// the mount cannot be read, the lease shows this machine's writers only.
bool lease_follows_server(dev_t device) {
    std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
    if (!mounts) return false;
    // A line longer than the buffer comes in pieces: only a line's first
    // piece is taken for the start of one, and its options are in it.
    char line[MOUNT_LINE_SIZE];
    bool line_start = true;
    bool follows = false;
    while (std::fgets(line, sizeof line, mounts)) {
        if (line_start && is_mount_of(line, device)) {
            follows = std::strchr(line, '\n') && !has_own_option(line, "locallease");
            break;
        }
        line_start = std::strchr(line, '\n') != nullptr;
    }
    // Only read: its close has nothing to report.
    static_cast<void>(std::fclose(mounts));
    return follows;
}

// The same, with the answer for the last device asked kept in `directory`:
// a set lies on one share.
bool lease_follows_server(WorkingDirectory& directory, dev_t device) {
    if (directory.mount_device != device) {
        directory.mount_device = device;
        directory.lease_follows_server = lease_follows_server(device);
    }
    return directory.lease_follows_server;
}

// Whether the lease `lease` on a file on a file system of `type` is broken by
// every write to it from now on, whoever makes it: on an SMB share, where
// the server backs it. Elsewhere the stamp stays the proof, as where no
// lease can be had, and the lease shows this machine's writers beside it.
bool lease_shows_every_write(WorkingDirectory& directory, std::uint32_t type, Lease lease,
                             dev_t device) {
    return is_smb(type) && lease == Lease::held && lease_follows_server(directory, device);
}

// Ends a walk: its directory, if it holds one, is closed.
void end_walk(Walk& walk) {
    walk_into(walk, AT_FDCWD);
}

// Opens the data file `name`, found by `walk`, for reading, and describes it.
OpenResult open_walked(WorkingDirectory& directory, Walk& walk, const char* name, File* file,
                       FileInfo* info, SysError* error) {
    // Only regular files are ever opened, through a link or not: opening a
    // device or a FIFO can have effects of its own.
    int found = -1;
    struct stat st = {}, entry = {};
    OpenResult result = find_regular_file(walk, name, &found, &st, &entry, error);
    if (result != OpenResult::opened) return result;
    int fd = open_for_reading(walk, found, st);
    if (fd < 0) result = absent_or_failed(errno, error);
    close(found);
    // Taken before the file is described and read: a file another program
    // has open for writing may be written to after the run, and counts as
    // absent, as a file it holds locked does.
    std::uint32_t type = fd >= 0 ? file_system_type(directory, fd, st.st_dev) : 0;
    Lease lease = fd >= 0 ? take_read_lease(fd, type) : Lease::none;
    if (lease == Lease::refused_for_writer) {
        close(fd);
        return OpenResult::absent;
    }
    // Described as opened: a network file system's client asks the server
    // at the open, where the look before may have answered from attributes
    // it had cached (an SMB client for a second), which the check before
    // the replacement would then take for a change.
    if (fd >= 0 && fstat(fd, &st) != 0) {
        result = absent_or_failed(errno, error);
        close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        file->handle = fd;
        *info = FileInfo{.permissions = st.st_mode & PERMISSION_BITS,
                         .owner = st.st_uid,
                         .group = st.st_gid,
                         .stamp = stamp_of(st),
                         .stamp_may_miss_writes = stamp_may_miss_writes(type),
                         .leased = lease == Lease::held,
                         .lease_shows_every_write =
                             lease_shows_every_write(directory, type, lease, st.st_dev)};
        // A read-only file system refuses writing before it looks at the
        // file: there it is temp.vrx, made next, that cannot be written.
        info->writable = (st.st_mode & WRITE_BITS) != 0 &&
                         (runner_may(fd, W_OK, walk.directory, walk.component) || errno == EROFS);
        // Asked only of a file that may be converted: an owner change keeps
        // the runner's right to execute it (keep_access).
        info->executable = info->writable && runner_may(fd, X_OK, walk.directory, walk.component);
        info->entry_device = entry.st_dev;
        info->entry_id = entry.st_ino;
    }
    return result;
}

// Walks `name` from the working directory and opens the data file it leads
// to. The walk is this function's alone: whatever it found, its directory
// is closed here.
OpenResult walk_and_open(WorkingDirectory& directory, const char* name, File* file, FileInfo* info,
                         SysError* error) {
    Walk walk;
    walk.directory = AT_FDCWD;
    walk.from_root = false;
    walk.links = 0;
    OpenResult result = open_walked(directory, walk, name, file, info, error);
    end_walk(walk);
    return result;
}

} // namespace

// Whether the name still leads to the data file as it was read: the same
// entry under the name, leading to the same file, of the same size and
// times. Otherwise another program saved a version of its own meanwhile
// (renamed over the name, or written in place), which the converted file
// must not replace: the name is gone (ENOENT) or leads elsewhere (EBUSY).
Failure check_data_file(int data, const FileInfo& info, const char* name) {
    struct stat named, followed, opened;
    if (lstat(name, &named) != 0) return {name, errno};
    if (named.st_dev != info.entry_device || named.st_ino != info.entry_id) return {name, EBUSY};
    if (stat(name, &followed) != 0) return {name, means_absent(errno) ? EBUSY : errno};
    if (fstat(data, &opened) != 0) return {name, errno};
    bool unchanged = is_same_file(followed, opened) && stamp_of(opened) == info.stamp;
    // Looked at last: a program that opened the file for writing since it
    // was read, whatever it wrote or will write, broke the lease.
    bool unopened = !info.leased || fcntl(data, F_GETLEASE) == F_RDLCK;
    return unchanged && unopened ? NO_FAILURE : Failure{name, EBUSY};
}

OpenResult open_data_file(WorkingDirectory& directory, const char* name, File* file, FileInfo* info,
                          SysError* error) {
    OpenResult result = walk_and_open(directory, name, file, info, error);
    // A network client walks a name through the entries it has cached, and
    // opens what the entry led to then. Where the server has replaced that
    // file since (another machine's run converted it), the server refuses
    // the stale handle and the client drops the entry: the name is walked
    // once more, as the system walks a path again after ESTALE.
    if (result == OpenResult::failed && *error == ESTALE)
        result = walk_and_open(directory, name, file, info, error);
    return result;
}

std::int64_t change_time_floor(File claimed_ahead) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t floor = nanoseconds(now) - CHANGE_CLOCK_MARGIN;
    // On a share the server stamps with its own clock, which the client's
    // may be behind. The change time the server gave the temp.vrx claimed
    // ahead, before this file was opened, is one of its readings, as the
    // client has it from the server's replies.
    struct statx claimed;
    int temp_claimed_ahead = fd_of(claimed_ahead);
    if (temp_claimed_ahead >= 0 && statx(temp_claimed_ahead, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC,
                                         STATX_CTIME, &claimed) == 0)
        floor = std::min(floor, nanoseconds(claimed.stx_ctime));
    return floor;
}

bool wait_for_change_time_past(const FileStamp& stamp, File claimed) {
    int temp = fd_of(claimed);
    const struct timespec pause = {0, CHANGE_CLOCK_PAUSE_NS};
    for (int attempt = 0; temp >= 0 && attempt < CHANGE_CLOCK_ATTEMPTS; ++attempt) {
        // temp.vrx is stamped anew, by the server on a share, and its change
        // time read: the time a change gets now. Its times are not the
        // converted file's to keep.
        struct stat now;
        if (futimens(temp, nullptr) != 0 || fstat(temp, &now) != 0) return false;
        if (static_cast<std::uint64_t>(now.st_dev) != stamp.device) return false;
        ChangeClock clock = change_clock_against(stamp.changed, nanoseconds(now.st_ctim));
        if (clock != ChangeClock::near) return clock == ChangeClock::past;
        nanosleep(&pause, nullptr);
    }
    return false;
}
