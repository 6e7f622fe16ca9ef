// Loaded into the tool with LD_PRELOAD by the schedule explorer
// (tests/explore/): stops the process before every call that touches
// what other processes can see (names, file contents, attributes, locks)
// and waits there until the explorer lets it go, so that between two such
// points the process runs alone and a schedule is a list of choices. The
// clocks the tool reads are the explorer's: a sleep is a point at which
// the virtual clock may move on.
//
// What it keeps true: without VRXPORT_SCHEDULE_FD every call goes straight
// to the system, with the real clocks; the real calls are made as raw system
// calls and the round trip uses no memory allocation, no stdio and no
// locks, so that a signal handler may make these calls; interrupting signals
// wait during a round trip, so that a handler never starts a second one
// inside the first. x86_64 Linux: the kernel's struct stat is glibc's.
//
// VRXPORT_SCHEDULE_FAULT=skip-locks makes every record lock and flock
// report success without locking anything (a control: the explorer must
// then find runs that mix their work). VRXPORT_SCHEDULE_FAULT=no-file-flock
// refuses flock on anything but a directory (ENOLCK), as a share refuses it
// on a leftover: a run then tells a reader's hold from another run's
// testing of the same leftover only by looking again.
#undef _FILE_OFFSET_BITS
// The checked inline wrappers would clash with the definitions here.
#undef _FORTIFY_SOURCE

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "schedule_protocol.h"

namespace {

int control_fd = -1;                // the socket to the explorer, or -1: no points
std::int64_t virtual_now = 0;       // the explorer's clock, as of the last point
std::int64_t realtime_base = 0;     // CLOCK_REALTIME at virtual time zero
bool skip_locks = false;            // the planted fault
bool no_file_flock = false;         // flock refused on files
const StampTable* stamps = nullptr; // the file system's virtual time, or none
std::int64_t tick_ns = 1;           // its tick
std::int64_t last_result = 0;       // what the call after the last point returned
int last_errno = 0;

// syscall() has set errno already where the call failed.
long raw(long result) {
    return result;
}

std::int64_t number_from(const char* text) {
    std::int64_t value = 0;
    bool negative = text && *text == '-';
    for (const char* at = text + (negative ? 1 : 0); text && *at >= '0' && *at <= '9'; ++at)
        value = value * 10 + (*at - '0');
    return negative ? -value : value;
}

bool whole_transfer(bool sending, void* data, std::size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        long done = sending ? syscall(SYS_write, control_fd, at, size)
                            : syscall(SYS_read, control_fd, at, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        at += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

template <std::size_t SIZE> void copy_name(char (&to)[SIZE], const char* name) {
    std::size_t length = 0;
    if (name)
        for (; name[length] && length + 1 < SIZE; ++length)
            to[length] = name[length];
    to[length] = '\0';
}

// One round trip: tells the explorer what comes next and waits until it
// says go. An explorer that has gone ends the process, which can no longer
// be scheduled.
void point(const char* call, int fd, const char* name, std::int64_t sleep_ns = -1,
           const char* name2 = nullptr) {
    if (control_fd < 0) return;
    Point request;
    std::memset(&request, 0, sizeof request);
    copy_name(request.call, call);
    copy_name(request.name, name);
    copy_name(request.name2, name2);
    request.fd = fd;
    request.sleep_ns = sleep_ns;
    request.last_result = last_result;
    request.last_errno = last_errno;
    sigset_t all, previous;
    sigfillset(&all);
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &previous, sizeof(std::uint64_t));
    int saved_errno = errno;
    Go reply;
    if (!whole_transfer(true, &request, sizeof request) ||
        !whole_transfer(false, &reply, sizeof reply))
        syscall(SYS_exit_group, 125);
    virtual_now = reply.virtual_ns;
    errno = saved_errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof(std::uint64_t));
}

__attribute__((constructor)) void connect_to_explorer() {
    const char* fd = std::getenv(SCHEDULE_FD_VARIABLE);
    if (!fd) return;
    control_fd = static_cast<int>(number_from(fd));
    realtime_base = number_from(std::getenv(SCHEDULE_REALTIME_VARIABLE));
    const char* fault = std::getenv(SCHEDULE_FAULT_VARIABLE);
    skip_locks = fault && std::strcmp(fault, "skip-locks") == 0;
    no_file_flock = fault && std::strcmp(fault, "no-file-flock") == 0;
    if (const char* table = std::getenv(SCHEDULE_STAMPS_VARIABLE)) {
        void* mapped = mmap(nullptr, sizeof(StampTable), PROT_READ, MAP_SHARED,
                            static_cast<int>(number_from(table)), 0);
        if (mapped != MAP_FAILED) stamps = static_cast<const StampTable*>(mapped);
        std::int64_t tick = number_from(std::getenv(SCHEDULE_TICK_VARIABLE));
        tick_ns = tick > 0 ? tick : 1;
    }
    // Every process waits at its start until the explorer lets it go.
    point("start", -1, nullptr);
}

// The calls on standard streams and on the explorer's socket are not
// points: they touch nothing another process looks at.
bool shared_fd(int fd) {
    return fd > STDERR_FILENO && fd != control_fd;
}

long done(long result) {
    last_result = result;
    last_errno = result < 0 ? errno : 0;
    return result;
}

long checked(long result) {
    return done(raw(result));
}

void fill_time(struct timespec* ts, std::int64_t ns) {
    ts->tv_sec = static_cast<time_t>(ns / NANOSECONDS);
    ts->tv_nsec = static_cast<long>(ns % NANOSECONDS);
}

std::int64_t clock_reading(clockid_t clock) {
    // The monotonic clocks start where a machine's would, long after zero.
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE
               ? realtime_base + virtual_now
               : MONOTONIC_START + virtual_now;
}

bool virtual_clock(clockid_t clock) {
    return control_fd >= 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE ||
                               clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_COARSE ||
                               clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_BOOTTIME);
}

std::int64_t nanoseconds_of(const struct timespec* ts) {
    return static_cast<std::int64_t>(ts->tv_sec) * NANOSECONDS + ts->tv_nsec;
}

bool is_lock_command(int command) {
    return command == F_SETLK || command == F_SETLKW || command == F_GETLK ||
           command == F_OFD_SETLK || command == F_OFD_SETLKW || command == F_OFD_GETLK;
}

long openat_point(const char* call, int dirfd, const char* path, int flags, mode_t mode) {
    point(call, dirfd, path);
    return checked(syscall(SYS_openat, dirfd, path, flags, mode));
}

mode_t mode_argument(int flags, va_list arguments) {
    bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return creates ? va_arg(arguments, mode_t) : 0;
}

// The time stamps of the file `inode` as the explorer keeps them.
void virtual_stamps(std::uint64_t inode, std::int64_t* modified, std::int64_t* changed) {
    *modified = *changed = virtual_now;
    for (std::int64_t i = stamps->count; i-- > 0;)
        if (stamps->entries[i].inode == inode) {
            *modified = stamps->entries[i].modified_ns;
            *changed = stamps->entries[i].changed_ns;
            break;
        }
}

template <typename Time> void set_stamp(Time* time, std::int64_t virtual_ns) {
    std::int64_t realtime = realtime_base + virtual_ns;
    realtime -= realtime % tick_ns;
    time->tv_sec = realtime / NANOSECONDS;
    time->tv_nsec = static_cast<decltype(time->tv_nsec)>(realtime % NANOSECONDS);
}

// The times of the file `inode` a stat call reports, as the explorer keeps
// them.
template <typename Time>
void set_stamps(std::uint64_t inode, Time* accessed, Time* modified, Time* changed) {
    std::int64_t modified_ns = 0, changed_ns = 0;
    virtual_stamps(inode, &modified_ns, &changed_ns);
    set_stamp(accessed, modified_ns);
    set_stamp(modified, modified_ns);
    set_stamp(changed, changed_ns);
}

// The stamps of a stat call that succeeded, as the explorer keeps them where
// it keeps the file system's time.
template <typename Stat> long stamped(long result, Stat* st) {
    if (result == 0 && stamps) set_stamps(st->st_ino, &st->st_atim, &st->st_mtim, &st->st_ctim);
    return result;
}

template <typename Stat>
long stat_point(const char* call, int dirfd, const char* path, Stat* st, int flags) {
    point(call, dirfd, path);
    return stamped(checked(syscall(SYS_newfstatat, dirfd, path, st, flags)), st);
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return static_cast<int>(openat_point("open", AT_FDCWD, path, flags, mode));
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return static_cast<int>(openat_point("open", AT_FDCWD, path, flags, mode));
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return static_cast<int>(openat_point("openat", dirfd, path, flags, mode));
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return static_cast<int>(openat_point("openat", dirfd, path, flags, mode));
}

int creat(const char* path, mode_t mode) {
    return static_cast<int>(
        openat_point("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode));
}

int creat64(const char* path, mode_t mode) {
    return creat(path, mode);
}

int close(int fd) {
    if (shared_fd(fd)) point("close", fd, nullptr);
    return static_cast<int>(checked(syscall(SYS_close, fd)));
}

ssize_t read(int fd, void* buffer, size_t size) {
    if (shared_fd(fd)) point("read", fd, nullptr);
    return checked(syscall(SYS_read, fd, buffer, size));
}

ssize_t write(int fd, const void* data, size_t size) {
    if (shared_fd(fd)) point("write", fd, nullptr);
    return checked(syscall(SYS_write, fd, data, size));
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    point("pread", fd, nullptr);
    return checked(syscall(SYS_pread64, fd, buffer, size, offset));
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
    point("pread", fd, nullptr);
    return checked(syscall(SYS_pread64, fd, buffer, size, offset));
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    point("pwrite", fd, nullptr);
    return checked(syscall(SYS_pwrite64, fd, data, size, offset));
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    point("pwrite", fd, nullptr);
    return checked(syscall(SYS_pwrite64, fd, data, size, offset));
}

int ftruncate(int fd, off_t length) {
    point("ftruncate", fd, nullptr);
    return static_cast<int>(checked(syscall(SYS_ftruncate, fd, length)));
}

int ftruncate64(int fd, off64_t length) {
    point("ftruncate", fd, nullptr);
    return static_cast<int>(checked(syscall(SYS_ftruncate, fd, length)));
}

int fstat(int fd, struct stat* st) {
    if (shared_fd(fd)) point("fstat", fd, nullptr);
    return static_cast<int>(stamped(checked(syscall(SYS_fstat, fd, st)), st));
}

int fstat64(int fd, struct stat64* st) {
    if (shared_fd(fd)) point("fstat", fd, nullptr);
    return static_cast<int>(stamped(checked(syscall(SYS_fstat, fd, st)), st));
}

int stat(const char* path, struct stat* st) {
    return static_cast<int>(stat_point("stat", AT_FDCWD, path, st, 0));
}

int stat64(const char* path, struct stat64* st) {
    return static_cast<int>(stat_point("stat", AT_FDCWD, path, st, 0));
}

int lstat(const char* path, struct stat* st) {
    return static_cast<int>(stat_point("lstat", AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW));
}

int lstat64(const char* path, struct stat64* st) {
    return static_cast<int>(stat_point("lstat", AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW));
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    return static_cast<int>(stat_point("fstatat", dirfd, path, st, flags));
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
    return static_cast<int>(stat_point("fstatat", dirfd, path, st, flags));
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st) {
    point("statx", dirfd, path);
    long result = checked(syscall(SYS_statx, dirfd, path, flags, mask, st));
    if (result == 0 && stamps) {
        set_stamps(st->stx_ino, &st->stx_atime, &st->stx_mtime, &st->stx_ctime);
        st->stx_btime = st->stx_mtime;
    }
    return static_cast<int>(result);
}

int rename(const char* from, const char* to) {
    point("rename", AT_FDCWD, from, -1, to);
    return static_cast<int>(checked(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0)));
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    point("renameat", from_dir, from, -1, to);
    return static_cast<int>(checked(syscall(SYS_renameat2, from_dir, from, to_dir, to, 0)));
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    point("renameat2", from_dir, from, -1, to);
    return static_cast<int>(checked(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags)));
}

int unlink(const char* path) {
    point("unlink", AT_FDCWD, path);
    return static_cast<int>(checked(syscall(SYS_unlinkat, AT_FDCWD, path, 0)));
}

int unlinkat(int dirfd, const char* path, int flags) {
    point("unlinkat", dirfd, path);
    return static_cast<int>(checked(syscall(SYS_unlinkat, dirfd, path, flags)));
}

int rmdir(const char* path) {
    point("rmdir", AT_FDCWD, path);
    return static_cast<int>(checked(syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR)));
}

int link(const char* from, const char* to) {
    point("link", AT_FDCWD, from, -1, to);
    return static_cast<int>(checked(syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0)));
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    point("linkat", from_dir, from, -1, to);
    return static_cast<int>(checked(syscall(SYS_linkat, from_dir, from, to_dir, to, flags)));
}

int symlink(const char* target, const char* path) {
    point("symlink", AT_FDCWD, path);
    return static_cast<int>(checked(syscall(SYS_symlinkat, target, AT_FDCWD, path)));
}

int mkdir(const char* path, mode_t mode) {
    point("mkdir", AT_FDCWD, path);
    return static_cast<int>(checked(syscall(SYS_mkdirat, AT_FDCWD, path, mode)));
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    point("mkdirat", dirfd, path);
    return static_cast<int>(checked(syscall(SYS_mkdirat, dirfd, path, mode)));
}

int fcntl_call(int fd, int command, unsigned long argument) {
    // No lease is granted, as on a file system without them: a run's lease
    // would make the editor's open wait in the kernel until the run lets go,
    // which it cannot while it waits here, its signals held. So the tool is
    // explored on its way without a lease (another user's files, a share),
    // where the change checks alone keep an edit; the lease is tested by the
    // concurrency suite.
    if (control_fd >= 0 && command == F_SETLEASE && argument != F_UNLCK) {
        errno = EINVAL;
        return -1;
    }
    if (!is_lock_command(command))
        return static_cast<int>(raw(syscall(SYS_fcntl, fd, command, argument)));
    point("fcntl", fd, nullptr);
    if (skip_locks && command != F_GETLK && command != F_OFD_GETLK)
        return static_cast<int>(done(0));
    return static_cast<int>(checked(syscall(SYS_fcntl, fd, command, argument)));
}

int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    unsigned long argument = va_arg(arguments, unsigned long);
    va_end(arguments);
    return fcntl_call(fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    unsigned long argument = va_arg(arguments, unsigned long);
    va_end(arguments);
    return fcntl_call(fd, command, argument);
}

int flock(int fd, int operation) {
    point("flock", fd, nullptr);
    if (skip_locks) return static_cast<int>(done(0));
    struct stat st;
    if (no_file_flock && syscall(SYS_fstat, fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
        errno = ENOLCK;
        return static_cast<int>(done(-1));
    }
    return static_cast<int>(checked(syscall(SYS_flock, fd, operation)));
}

int fsync(int fd) {
    point("fsync", fd, nullptr);
    return static_cast<int>(checked(syscall(SYS_fsync, fd)));
}

int fdatasync(int fd) {
    point("fdatasync", fd, nullptr);
    return static_cast<int>(checked(syscall(SYS_fdatasync, fd)));
}

int futimens(int fd, const struct timespec times[2]) {
    point("futimens", fd, nullptr);
    return static_cast<int>(checked(syscall(SYS_utimensat, fd, nullptr, times, 0)));
}

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
    point("utimensat", dirfd, path);
    return static_cast<int>(checked(syscall(SYS_utimensat, dirfd, path, times, flags)));
}

int fchmod(int fd, mode_t mode) {
    point("fchmod", fd, nullptr);
    return static_cast<int>(checked(syscall(SYS_fchmod, fd, mode)));
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    point("fchmodat", dirfd, path);
    return static_cast<int>(checked(syscall(SYS_fchmodat, dirfd, path, mode, flags)));
}

int chmod(const char* path, mode_t mode) {
    point("chmod", AT_FDCWD, path);
    return static_cast<int>(checked(syscall(SYS_fchmodat, AT_FDCWD, path, mode, 0)));
}

int fchown(int fd, uid_t owner, gid_t group) {
    point("fchown", fd, nullptr);
    return static_cast<int>(checked(syscall(SYS_fchown, fd, owner, group)));
}

int fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags) {
    point("fchownat", dirfd, path);
    return static_cast<int>(checked(syscall(SYS_fchownat, dirfd, path, owner, group, flags)));
}

int lchown(const char* path, uid_t owner, gid_t group) {
    point("lchown", AT_FDCWD, path);
    return static_cast<int>(
        checked(syscall(SYS_fchownat, AT_FDCWD, path, owner, group, AT_SYMLINK_NOFOLLOW)));
}

int chown(const char* path, uid_t owner, gid_t group) {
    point("chown", AT_FDCWD, path);
    return static_cast<int>(checked(syscall(SYS_fchownat, AT_FDCWD, path, owner, group, 0)));
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    point("fsetxattr", fd, name);
    return static_cast<int>(checked(syscall(SYS_fsetxattr, fd, name, value, size, flags)));
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    point("fgetxattr", fd, name);
    return checked(syscall(SYS_fgetxattr, fd, name, value, size));
}

ssize_t flistxattr(int fd, char* list, size_t size) {
    point("flistxattr", fd, nullptr);
    return checked(syscall(SYS_flistxattr, fd, list, size));
}

int fremovexattr(int fd, const char* name) {
    point("fremovexattr", fd, name);
    return static_cast<int>(checked(syscall(SYS_fremovexattr, fd, name)));
}

int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    point("setxattr", AT_FDCWD, path);
    return static_cast<int>(checked(syscall(SYS_setxattr, path, name, value, size, flags)));
}

int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    point("lsetxattr", AT_FDCWD, path);
    return static_cast<int>(checked(syscall(SYS_lsetxattr, path, name, value, size, flags)));
}

ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
    point("getxattr", AT_FDCWD, path);
    return checked(syscall(SYS_getxattr, path, name, value, size));
}

ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
    point("lgetxattr", AT_FDCWD, path);
    return checked(syscall(SYS_lgetxattr, path, name, value, size));
}

ssize_t listxattr(const char* path, char* list, size_t size) {
    point("listxattr", AT_FDCWD, path);
    return checked(syscall(SYS_listxattr, path, list, size));
}

ssize_t llistxattr(const char* path, char* list, size_t size) {
    point("llistxattr", AT_FDCWD, path);
    return checked(syscall(SYS_llistxattr, path, list, size));
}

int removexattr(const char* path, const char* name) {
    point("removexattr", AT_FDCWD, path);
    return static_cast<int>(checked(syscall(SYS_removexattr, path, name)));
}

int lremovexattr(const char* path, const char* name) {
    point("lremovexattr", AT_FDCWD, path);
    return static_cast<int>(checked(syscall(SYS_lremovexattr, path, name)));
}

ssize_t getdents64(int fd, void* buffer, size_t size) {
    point("getdents64", fd, nullptr);
    return checked(syscall(SYS_getdents64, fd, buffer, size));
}

int faccessat(int dirfd, const char* path, int mode, int flags) {
    point("faccessat", dirfd, path);
    return static_cast<int>(checked(syscall(SYS_faccessat2, dirfd, path, mode, flags)));
}

int access(const char* path, int mode) {
    point("access", AT_FDCWD, path);
    return static_cast<int>(checked(syscall(SYS_faccessat, AT_FDCWD, path, mode)));
}

ssize_t readlinkat(int dirfd, const char* path, char* buffer, size_t size) {
    point("readlinkat", dirfd, path);
    return checked(syscall(SYS_readlinkat, dirfd, path, buffer, size));
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
    point("readlink", AT_FDCWD, path);
    return checked(syscall(SYS_readlinkat, AT_FDCWD, path, buffer, size));
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    if (!virtual_clock(clock)) return static_cast<int>(raw(syscall(SYS_clock_gettime, clock, ts)));
    fill_time(ts, clock_reading(clock));
    return 0;
}

time_t time(time_t* result) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (result) *result = now.tv_sec;
    return now.tv_sec;
}

int gettimeofday(struct timeval* tv, void* zone) {
    if (control_fd < 0) return static_cast<int>(raw(syscall(SYS_gettimeofday, tv, zone)));
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
    if (control_fd < 0) return static_cast<int>(raw(syscall(SYS_nanosleep, request, remaining)));
    point("nanosleep", -1, nullptr, nanoseconds_of(request));
    if (remaining) fill_time(remaining, 0);
    return static_cast<int>(done(0));
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                    struct timespec* remaining) {
    if (!virtual_clock(clock)) {
        long result = syscall(SYS_clock_nanosleep, clock, flags, request, remaining);
        return result < 0 ? errno : 0;
    }
    std::int64_t length = nanoseconds_of(request);
    if (flags & TIMER_ABSTIME) length -= clock_reading(clock);
    point("nanosleep", -1, nullptr, length < 0 ? 0 : length);
    if (remaining) fill_time(remaining, 0);
    done(0);
    return 0;
}

unsigned sleep(unsigned seconds) {
    struct timespec request = {static_cast<time_t>(seconds), 0};
    nanosleep(&request, nullptr);
    return 0;
}

int usleep(useconds_t microseconds) {
    struct timespec request = {static_cast<time_t>(microseconds / 1000000),
                               static_cast<long>(microseconds % 1000000) * 1000};
    return nanosleep(&request, nullptr);
}

} // extern "C"
