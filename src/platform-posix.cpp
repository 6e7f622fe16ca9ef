#include "platform.h"

#include "format.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

OpenResult open_data_file(const char* name, File* file, FileInfo* info, SysError* error) {
    // Only regular files are ever opened, through a link or not: opening a
    // device can have effects of its own. O_NONBLOCK keeps a FIFO put in its
    // place meanwhile from blocking the open; fstat then tells.
    struct stat st;
    if (stat(name, &st) != 0) return absent_or_failed(errno, error);
    if (!S_ISREG(st.st_mode)) return OpenResult::absent;
    int fd = open_retrying(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return absent_or_failed(errno, error);
    if (fstat(fd, &st) != 0) {
        OpenResult result = absent_or_failed(errno, error);
        close(fd);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return OpenResult::absent;
    }
    fcntl(fd, F_SETFL, 0);
    file->handle = fd;
    *info = FileInfo{st.st_mode & PERMISSION_BITS, st.st_uid, st.st_gid,
                     is_writable(name, st.st_mode), stamp_of(st)};
    return OpenResult::opened;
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

Failure keep_file_attributes(File, const FileInfo& info, const char*, File temp) {
    // The owner is kept where the system allows it (as root); otherwise the
    // file belongs to whoever runs the tool and keeps its group where the
    // runner is a member of it. The permission bits stay, except that a new
    // owner may read and write the file: the runner could before, and a
    // conversion back or a leftover to replace must not lock it out.
    constexpr uid_t UNCHANGED_OWNER = static_cast<uid_t>(-1);
    int fd = fd_of(temp);
    mode_t mode = static_cast<mode_t>(info.mode);
    bool owner_kept = fchown(fd, info.owner, info.group) == 0 || info.owner == geteuid();
    if (!owner_kept) {
        // A group the runner is not a member of stays the runner's own.
        [[maybe_unused]] bool group_kept = fchown(fd, UNCHANGED_OWNER, info.group) == 0;
        mode |= S_IRUSR | S_IWUSR;
    }
    if (fchmod(fd, mode) != 0) return {TEMP_FILE_NAME, errno};
    return {nullptr, 0};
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

Failure replace_file(File temp, File data, const FileInfo&, const char* name) {
    close(fd_of(data));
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
