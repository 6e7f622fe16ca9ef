#include "platform.h"

#include "access.h"
#include "format.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t PERMISSION_BITS = 07777;

constexpr int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// A descriptor of the working directory, or -1: it holds the directory's
// lock where the file system allows one, and serves to sync the directory.
int directory_fd = -1;

// The temporary file a conversion has under way, for the signal handler: its
// name from just before it is created, its descriptor once it is open.
std::atomic<const char*> temp_under_way{nullptr};
std::atomic<int> temp_fd_under_way{-1};
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

constexpr std::int64_t NANOSECONDS_PER_SECOND = 1000000000;

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * NANOSECONDS_PER_SECOND + time.tv_nsec;
}

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim),
                     nanoseconds(st.st_ctim)};
}

bool is_same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `name` leads to the open file `fd` itself, not through a link.
// Async-signal-safe.
bool names_open_file(const char* name, int fd) {
    struct stat named, opened;
    return lstat(name, &named) == 0 && fstat(fd, &opened) == 0 && is_same_file(named, opened);
}

// Async-signal-safe: removes the temporary file under way, unless another
// run's file has taken its name, then lets the signal end the process as it
// would have without a handler, so that the parent sees the usual status.
// The data file is whole at every instant, as the replacement is one rename.
extern "C" void end_by_signal(int signal_number) {
    if (const char* name = temp_under_way.load()) {
        int fd = temp_fd_under_way.load();
        if (fd < 0 || names_open_file(name, fd)) unlink(name);
    }
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void forget_temp_under_way() {
    temp_under_way.store(nullptr);
    temp_fd_under_way.store(-1);
}

void install_interrupt_handlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = end_by_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : INTERRUPTING_SIGNALS)
        sigaddset(&action.sa_mask, signal_number);
    for (int signal_number : INTERRUPTING_SIGNALS) {
        // A signal ignored by whoever started the tool (nohup) stays ignored.
        struct sigaction previous;
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaction(signal_number, &action, nullptr);
    }
}

int fd_of(File file) {
    return static_cast<int>(file.handle);
}

// open() retried when a signal interrupts it.
int open_retrying(const char* name, int flags, mode_t mode = 0) {
    int fd = -1;
    do
        fd = open(name, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Read-only means no write bit at all, for root too; for anybody else the
// system's own access check counts as well.
bool is_writable(const char* name, mode_t mode) {
    return (mode & WRITE_BITS) != 0 && faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0;
}

// Whether a data file that could not be looked at or opened counts as absent:
// it does not exist, or it may not be opened. Anything else (a read error,
// no memory or descriptors left, a size the build cannot represent) is a
// failure, never taken for absence.
bool means_absent(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENXIO:
    case ENODEV:
    case ETXTBSY:
    case EWOULDBLOCK:
    case ENAMETOOLONG: // a link to a name longer than the system allows leads nowhere
        return true;
    default:
        return false;
    }
}

OpenResult absent_or_failed(int error, SysError* reported) {
    *reported = error;
    return means_absent(error) ? OpenResult::absent : OpenResult::failed;
}

int fsync_retrying(int fd) {
    int result = -1;
    do
        result = fsync(fd);
    while (result != 0 && errno == EINTR);
    return result;
}

} // namespace

void prepare_process() {
    // A standard stream left closed by the caller would hand its number to a
    // data file or to temp.vrx, and console output would land there.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) break;
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    install_interrupt_handlers();
}

SysError lock_working_directory() {
    // The lock lasts as long as the descriptor is open: a killed run's lock
    // goes with it. No lock file is ever made, so none can be left behind.
    int fd = open_retrying(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0; // a directory the user may not list: no lock to be had
    int result = -1;
    do
        result = flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0 && errno == EWOULDBLOCK) {
        close(fd);
        return EACCES;
    }
    // Locked, or on a file system that cannot lock a directory (NFS refuses
    // with EBADF or ENOLCK, SMB mounts with EOPNOTSUPP): kept either way, for
    // the directory sync at the end.
    directory_fd = fd;
    return 0;
}

void unlock_working_directory() {
    if (directory_fd >= 0) close(directory_fd);
    directory_fd = -1;
}

const char* first_argument(int argc, char** argv) {
    return argc > 1 ? argv[1] : nullptr;
}

namespace {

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

Walk walk;

int openat_retrying(int directory, const char* name, int flags) {
    int fd = -1;
    do
        fd = openat(directory, name, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

const char* proc_path_of(int fd, char (&path)[PROC_PATH_SIZE]) {
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return path;
}

// Whether the runner may use the open file `fd` as `how` says (W_OK, X_OK),
// by the system's own judgement, ACLs included: asked through /proc, or by
// `name` in `directory` where there is no /proc.
bool runner_may(int fd, int how, int directory, const char* name) {
    char proc_path[PROC_PATH_SIZE];
    if (faccessat(AT_FDCWD, proc_path_of(fd, proc_path), how, AT_EACCESS) == 0) return true;
    return errno == ENOENT && faccessat(directory, name, how, AT_EACCESS) == 0;
}

// A link is followed only where the runner made it, or root. Anybody else's
// link could lead the runner to a file its maker may not read, and have its
// converted copy land where its maker can read it; root follows root's alone.
bool may_follow_link(uid_t link_owner) {
    return link_owner == 0 || link_owner == geteuid();
}

void walk_into(int directory) {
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
bool take_component() {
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
OpenResult follow_link(int link, uid_t link_owner, SysError* error) {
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
        walk_into(AT_FDCWD);
        walk.from_root = true;
    }
    return OpenResult::opened;
}

// Walks `name` to the regular file it leads to, following the links the
// runner may follow, and opens it as an O_PATH descriptor, which can be
// neither read nor written: whatever it turns out to be, opening it has no
// effect. `entry` describes what the name itself holds. On success
// `walk.directory` and `walk.component` name the file; the caller closes
// `walk.directory`.
OpenResult find_regular_file(const char* name, int* found, struct stat* st, struct stat* entry,
                             SysError* error) {
    walk.directory = AT_FDCWD;
    walk.from_root = false;
    walk.links = 0;
    if (std::strlen(name) >= sizeof walk.path) return OpenResult::absent;
    std::strcpy(walk.path, name);
    for (bool first = true;; first = false) {
        if (!take_component()) return OpenResult::absent;
        bool last = walk.path[0] == '\0';
        int fd = openat_retrying(walk.directory, walk.component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return absent_or_failed(errno, error);
        if (fstat(fd, st) != 0) {
            OpenResult result = absent_or_failed(errno, error);
            close(fd);
            return result;
        }
        if (first) *entry = *st;
        if (S_ISLNK(st->st_mode)) {
            OpenResult followed = follow_link(fd, st->st_uid, error);
            if (followed != OpenResult::opened) return followed;
        } else if (last && S_ISREG(st->st_mode)) {
            *found = fd;
            return OpenResult::opened;
        } else if (!last && S_ISDIR(st->st_mode)) {
            walk_into(fd);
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
int open_for_reading(int found, const struct stat& st) {
    char proc_path[PROC_PATH_SIZE];
    int fd = open_retrying(proc_path_of(found, proc_path), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = openat_retrying(walk.directory, walk.component,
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

constexpr char ACL_ATTRIBUTE[] = "system.posix_acl_access";
constexpr uid_t UNCHANGED_OWNER = static_cast<uid_t>(-1);
constexpr Failure NO_FAILURE = {nullptr, 0};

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
// the runner is not a member of cannot be kept, and without it members of
// the runner's own group would gain or lose access: refused.
Failure keep_owner(int temp, const FileInfo& info, const char* name, bool* owner_changes) {
    if (fchown(temp, info.owner, info.group) == 0) return NO_FAILURE;
    if (!is_refusal(errno)) return {TEMP_FILE_NAME, errno};
    if (fchown(temp, UNCHANGED_OWNER, info.group) != 0) return refused_or_failed(errno, name);
    *owner_changes = info.owner != geteuid();
    return NO_FAILURE;
}

// Gives `temp` the data file's permission bits and access ACL. Where the
// owner changes, the ACL is rewritten so that everybody keeps the access
// they had (see hand_over_acl); a file system that cannot hold it refuses
// the conversion. Set after the owner and group, which would clear set-ID
// bits, and before the other attributes.
Failure keep_access(int data, int temp, const FileInfo& info, const char* name,
                    bool owner_changes) {
    mode_t mode = static_cast<mode_t>(info.mode);
    ssize_t size = fgetxattr(data, ACL_ATTRIBUTE, attribute_value, sizeof attribute_value);
    // A file without one, or on a file system without them, has the ACL its bits make.
    if (size < 0 && errno != ENODATA && errno != EOPNOTSUPP) return {name, errno};
    if (owner_changes) {
        if (size < 0)
            acl_of_mode(mode, &data_acl);
        else if (!decode_acl(attribute_value, static_cast<std::size_t>(size), &data_acl))
            return {name, EACCES};
        OwnerChange change{static_cast<std::uint32_t>(info.owner), geteuid(),
                           runner_may(data, X_OK, AT_FDCWD, name)};
        if (!hand_over_acl(data_acl, change, &converted_acl)) return {name, EACCES};
        size = static_cast<ssize_t>(encode_acl(converted_acl, attribute_value));
        // The former owner's set-user-ID bit is not the runner's to give.
        mode = (mode & ~(S_ISUID | ACCESSPERMS)) | permission_bits(converted_acl);
    }
    if (fchmod(temp, mode) != 0) return {TEMP_FILE_NAME, errno};
    if (size >= 0) {
        if (fsetxattr(temp, ACL_ATTRIBUTE, attribute_value, static_cast<std::size_t>(size), 0) != 0)
            return refused_or_failed(errno, name);
    } else if (fremovexattr(temp, ACL_ATTRIBUTE) != 0 && errno != ENODATA && errno != EOPNOTSUPP) {
        // An ACL the new file took from its directory's default would grant
        // what the data file does not.
        return {TEMP_FILE_NAME, errno};
    }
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
        if (Failure failure = copy_attribute(data, temp, name, attribute); failure.name)
            return failure;
    return NO_FAILURE;
}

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
    FileStamp now = stamp_of(opened);
    const FileStamp& then = info.stamp;
    bool unchanged = is_same_file(followed, opened) && now.device == then.device &&
                     now.id == then.id && now.size == then.size && now.modified == then.modified &&
                     now.changed == then.changed;
    return unchanged ? NO_FAILURE : Failure{name, EBUSY};
}

} // namespace

OpenResult open_data_file(const char* name, File* file, FileInfo* info, SysError* error) {
    // Only regular files are ever opened, through a link or not: opening a
    // device or a FIFO can have effects of its own.
    int found = -1;
    struct stat st = {}, entry = {};
    OpenResult result = find_regular_file(name, &found, &st, &entry, error);
    if (result != OpenResult::opened) {
        walk_into(AT_FDCWD);
        return result;
    }
    int fd = open_for_reading(found, st);
    if (fd < 0) result = absent_or_failed(errno, error);
    close(found);
    if (fd >= 0) {
        bool writable =
            (st.st_mode & WRITE_BITS) != 0 && runner_may(fd, W_OK, walk.directory, walk.component);
        file->handle = fd;
        *info =
            FileInfo{st.st_mode & PERMISSION_BITS, st.st_uid, st.st_gid, writable, stamp_of(st)};
        info->entry_device = entry.st_dev;
        info->entry_id = entry.st_ino;
    }
    walk_into(AT_FDCWD);
    return result;
}

SysError create_temp_file(File* temp) {
    const char* name = TEMP_FILE_NAME;
    struct stat st;
    if (lstat(name, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (S_ISREG(st.st_mode) && !is_writable(name, st.st_mode)) return EACCES;
        if (unlink(name) != 0) return errno;
    } else if (errno != ENOENT) {
        return errno;
    }
    // Guarded before it exists, so that no signal can leave it behind.
    temp_under_way.store(name);
    int fd = open_retrying(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           S_IRUSR | S_IWUSR);
    if (fd < 0) {
        int error = errno;
        forget_temp_under_way();
        return error;
    }
    temp_fd_under_way.store(fd);
    temp->handle = fd;
    return 0;
}

Failure keep_file_attributes(File data, const FileInfo& info, const char* name, File temp) {
    bool owner_changes = false;
    Failure failure = keep_owner(fd_of(temp), info, name, &owner_changes);
    if (!failure.name) failure = keep_access(fd_of(data), fd_of(temp), info, name, owner_changes);
    if (!failure.name) failure = copy_attributes(fd_of(data), fd_of(temp), name);
    return failure;
}

long read_file(File file, char* buffer, std::size_t size, SysError* error) {
    for (;;) {
        ssize_t got = read(fd_of(file), buffer, size);
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) {
            *error = errno;
            return -1;
        }
    }
}

SysError write_file(File file, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t put = write(fd_of(file), data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

SysError flush_file(File file) {
    return fsync_retrying(fd_of(file)) == 0 ? 0 : errno;
}

void close_file(File file) {
    close(fd_of(file));
}

void discard_temp_file(File temp) {
    if (names_open_file(TEMP_FILE_NAME, fd_of(temp))) unlink(TEMP_FILE_NAME);
    forget_temp_under_way();
    close(fd_of(temp));
}

Failure replace_file(File temp, File data, const FileInfo& info, const char* name) {
    // Checked while the data file is open; closed before the rename, as an
    // NFS client would keep an open file renamed over under a name of its own.
    Failure saved_meanwhile = check_data_file(fd_of(data), info, name);
    close(fd_of(data));
    if (saved_meanwhile.name) {
        discard_temp_file(temp);
        return saved_meanwhile;
    }
    // Where the directory could not be locked, another run may have put its
    // own temporary file under the name meanwhile: that one is never
    // installed, nor removed. Renamed while still open, right after the
    // check: the moment in which another process could swap the name is as
    // short as it can be.
    if (!names_open_file(TEMP_FILE_NAME, fd_of(temp))) {
        discard_temp_file(temp);
        return {TEMP_FILE_NAME, EACCES};
    }
    if (rename(TEMP_FILE_NAME, name) != 0) {
        int error = errno;
        discard_temp_file(temp);
        return {name, error};
    }
    // Gone under its own name: a signal from here on has nothing to remove.
    forget_temp_under_way();
    close(fd_of(temp));
    return {nullptr, 0};
}

SysError sync_directory() {
    // Without the descriptor the lock opened, the directory could not be
    // opened at all (it may not be listed): there is nothing to sync it with.
    if (directory_fd < 0) return 0;
    int error = fsync_retrying(directory_fd) == 0 ? 0 : errno;
    // Some file systems cannot sync a directory at all; their renames are
    // as durable as they make them.
    return error == EINVAL || error == EOPNOTSUPP || error == EROFS ? 0 : error;
}

SysError access_denied_error() {
    return EACCES;
}

const char* error_text(SysError error) {
    switch (error) {
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
    case EBUSY:
        return "Permission denied";
    case EMFILE:
    case ENFILE:
        return "Too many open files";
    case ENOSPC:
    case EDQUOT:
        return "No space left on device";
    case ENOMEM:
        return "Not enough space";
    case EFBIG:
    case EOVERFLOW: // a file larger than the build can represent
        return "File too large";
    case EIO:
        return "Input/output error";
    case ENOENT:
    case ENOTDIR:
        return "No such file or directory";
    default:
        return "Invalid argument";
    }
}

bool is_terminal(Stream stream) {
    return isatty(stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

void write_stream(Stream stream, const char* data, std::size_t size) {
    File file{stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO};
    write_file(file, data, size);
}
