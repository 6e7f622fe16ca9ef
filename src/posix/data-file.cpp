// Opening a data file: only a regular file is ever opened, and a link is
// followed only where the runner or root made it; what shows a later change
// to it is taken as it is opened (change-evidence.cpp).
#include "platform.h"
#include "system.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

OpenResult absent_or_failed(int error, SysError* reported) {
    *reported = error;
    return means_absent(error) ? OpenResult::absent : OpenResult::failed;
}

// How many links the way to one data file may pass, as the system's own
// limit for one path.
constexpr int LINK_LIMIT = 40;

// Room for "/proc/self/fd/" and a descriptor's number.
constexpr std::size_t PROC_PATH_SIZE = 32;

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
    ChangeEvidence evidence =
        fd >= 0 ? take_change_evidence(directory, fd, st.st_dev) : ChangeEvidence{0, Lease::none};
    if (evidence.lease == Lease::refused_for_writer) {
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
                         .stamp = stamp_of(st)};
        describe_change_evidence(directory, evidence, st.st_dev, info);
        // A read-only file system refuses writing before it looks at the
        // file: there it is temp.vrx, made next, that cannot be written.
        info->writable = (st.st_mode & WRITE_BITS) != 0 &&
                         (runner_may(fd, W_OK, walk.directory, walk.component) || errno == EROFS);
        // Asked only of a file that may be converted and that the runner does
        // not own: an owner change keeps the runner's right to execute it
        // (keep_access).
        info->executable = info->writable && st.st_uid != directory.runner &&
                           runner_may(fd, X_OK, walk.directory, walk.component);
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
