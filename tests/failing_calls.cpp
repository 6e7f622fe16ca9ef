// Loaded into the tool with LD_PRELOAD by the fault tests: makes chosen system
// calls fail with a chosen error, where no real file system can be made to
// fail that one call alone. VRXPORT_FAIL lists the faults, separated by
// commas:
//   flock=EBADF                 every flock fails (as on NFS)
//   fchmod=EIO                  every fchmod fails
//   fsync-directory=EIO         fsync of a directory fails
//   stat:vuro001.vrx=EIO        stat, lstat and the O_PATH open of that name fail
//   open:temp.vrx=EMFILE        opening that name for reading or writing fails
//   reopen:temp.vrx=EACCES      the same, but only where the open creates
//                               nothing: the file made is then looked at
//   unlink:temp.vrx=EIO         removing that name fails
//   no-proc                     nothing under /proc can be opened or looked
//                               at, as where /proc is not mounted
//   fsetxattr:user.note=ENOSPC  setting that extended attribute on a file fails
//   read-past-256k=EIO          reads of a data file past its first 256 KiB fail
//   swap-temp                   after temp.vrx is flushed, another process's
//                               file takes its name (holding "intruder")
//   edit-in-place               as the tool first looks up vuro000.vrx,
//                               another program writes its first byte
//                               again just after a second boundary; as the
//                               tool first writes to temp.vrx, some
//                               milliseconds later, it writes "EDITED" over
//                               bytes 100 to 105 of it, keeping its size: on
//                               a file system that stamps whole seconds, both
//                               changes get the same change time
//   edit-at-check               the same first write, and the same save in
//                               place as the tool looks at vuro000.vrx by
//                               its name just before the replacement
//   lease=EACCES                every lease the tool asks for is refused (as
//                               for a file the runner does not own)
//   lock=EAGAIN                 every record lock fails (EAGAIN: held by
//                               another; ENOLCK: none to be had, as from an
//                               NFS client without its lock service)
//   open-directory=EMFILE       opening the working directory fails
//   list-directory=EIO          reading the entries of a directory fails
//   create-temp-once=EIO        the first exclusive create of temp.vrx fails
//   as-nfs                      the working directory and every file are on
//                               NFS, as far as statfs and fstatfs tell
//   skip-fsync                  every fsync and fdatasync succeeds at once and
//                               flushes nothing: a control of the power cut test
//   skip-file-fsync             the same for regular files only: a directory is
//                               still synced (another control)
// Another run at work in the same directory, which holds its own temp.vrx
// (holding "other run") locked from the moment it exists:
//   steal-temp                  just before the tool locks the temp.vrx it
//                               has created, the other run takes it for a
//                               leftover: removes it and puts its own there
//   drop-temp                   the same, but nothing is put in its place
//   race-temp                   just after the tool removes a leftover
//                               temp.vrx, the other run puts its own there
//   move-temp                   as the tool checks that a leftover temp.vrx
//                               may be written, the other run, whose file it
//                               was, renames it into place and makes its next
//   signal-at-temp             as the tool creates temp.vrx, the other run
//                               puts its own there and SIGTERM arrives
// A run held at a chosen call, so that a test can replay an interleaving of
// runs exactly: at its first such call the tool makes the file held-CALL in
// its working directory and waits there until go-CALL appears (or a signal
// comes, or 30 seconds have passed), then makes the call:
//   hold-unlink                 unlink of temp.vrx
//   hold-rename                 rename of temp.vrx
//   hold-list                   reading the entries of a directory
//   hold-fsync                  the flush of temp.vrx, once written: the data
//                               file has been read and is still open
//   hold-lock                   the record lock on the temp.vrx the tool has
//                               created, before it is taken
// Both the plain and the 64-bit names of the stat and open calls are defined
// here, as the tool may call either: the build's 64-bit file offsets would
// make them one.
#undef _FILE_OFFSET_BITS

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

struct ErrorName {
    const char* name;
    int value;
};

constexpr ErrorName ERROR_NAMES[] = {
    {"EBADF", EBADF},   {"ENOLCK", ENOLCK}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EIO", EIO},
    {"ENOMEM", ENOMEM}, {"EINVAL", EINVAL}, {"EOVERFLOW", EOVERFLOW},   {"EACCES", EACCES},
    {"EMFILE", EMFILE}, {"ENOENT", ENOENT}, {"ENOSPC", ENOSPC},         {"EPERM", EPERM},
    {"EAGAIN", EAGAIN},
};

// The error VRXPORT_FAIL names for `fault` ("flock", "stat:NAME"), or 0.
int planned_error(const char* fault) {
    const char* plan = std::getenv("VRXPORT_FAIL");
    std::size_t length = std::strlen(fault);
    for (const char* at = plan ? std::strstr(plan, fault) : nullptr; at;
         at = std::strstr(at + 1, fault)) {
        bool starts = at == plan || at[-1] == ',';
        if (!starts || at[length] != '=') continue;
        for (const ErrorName& error : ERROR_NAMES) {
            std::size_t name_length = std::strlen(error.name);
            const char* name = at + length + 1;
            if (std::strncmp(name, error.name, name_length) == 0 &&
                (name[name_length] == ',' || name[name_length] == '\0'))
                return error.value;
        }
    }
    return 0;
}

bool planned(const char* fault) {
    const char* plan = std::getenv("VRXPORT_FAIL");
    return plan && std::strstr(plan, fault) != nullptr;
}

int fail_with(int error) {
    errno = error;
    return -1;
}

int stat_error(const char* path) {
    char fault[64];
    std::snprintf(fault, sizeof fault, "stat:%s", path);
    return planned_error(fault);
}

// The error an open of `path` with `flags` is to fail with, or 0.
int open_error(const char* path, int flags) {
    if (planned("no-proc") && std::strncmp(path, "/proc/", 6) == 0) return ENOENT;
    if (flags & O_PATH) return stat_error(path);
    char fault[64];
    std::snprintf(fault, sizeof fault, "open:%s", path);
    if (int error = planned_error(fault)) return error;
    if (flags & O_CREAT) return 0;
    std::snprintf(fault, sizeof fault, "reopen:%s", path);
    return planned_error(fault);
}

// The mode argument, which only a file being created has.
mode_t mode_argument(int flags, va_list arguments) {
    bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return creates ? va_arg(arguments, mode_t) : 0;
}

template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The name of the file open as `fd`, without its directory, or "".
const char* file_name_of(int fd, char (&target)[4096]) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    target[length < 0 ? 0 : length] = '\0';
    const char* base = std::strrchr(target, '/');
    return base ? base + 1 : "";
}

bool is_temp_file(int fd) {
    char target[4096];
    return std::strcmp(file_name_of(fd, target), "temp.vrx") == 0;
}

bool is_data_file(int fd) {
    char target[4096];
    return std::strncmp(file_name_of(fd, target), "vuro", 4) == 0;
}

// Another process puts a file of its own in place of the tool's temp.vrx.
void swap_temp_file() {
    int fd = open("temp.vrx.intruder", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, "intruder", 8) != 8) std::abort();
    close(fd);
    rename("temp.vrx.intruder", "temp.vrx");
}

// Another program writes vuro000.vrx just after the next second boundary:
// late enough that the kernel's coarse clock, a tick behind, has passed it.
// It writes its first byte over again, as a save does, rather than set the
// file's times: an SMB server keeps a write time set that way through the
// writes that follow, which then no stamp can show (see the guide).
void write_data_file_after_a_second() {
    constexpr long PAST_THE_BOUNDARY_NS = 50000000;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec rest = {0, 1000000000 - now.tv_nsec + PAST_THE_BOUNDARY_NS};
    nanosleep(&rest, nullptr);
    char first = 0;
    int fd = open("vuro000.vrx", O_RDWR | O_CLOEXEC);
    if (fd < 0 || pread(fd, &first, 1, 0) != 1 || pwrite(fd, &first, 1, 0) != 1) std::abort();
    close(fd);
}

// Another program saves vuro000.vrx in place: the same size, new bytes.
void edit_data_file_in_place() {
    int fd = open("vuro000.vrx", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, "EDITED", 6, 100) != 6) std::abort();
    close(fd);
}

// What statfs says of a directory on NFS.
constexpr long NFS_MAGIC = 0x6969;

using OpenFunction = int (*)(const char*, int, ...);
using FcntlFunction = int (*)(int, int, ...);

// The other run's temp.vrx, locked as a run holds it, for as long as this
// process lives.
void put_other_runs_temp_file() {
    int fd =
        next<OpenFunction>("open64")("temp.vrx", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, "other run", 9) != 9) std::abort();
    struct flock whole;
    std::memset(&whole, 0, sizeof whole);
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (next<FcntlFunction>("fcntl64")(fd, F_OFD_SETLK, &whole) != 0) std::abort();
}

// Makes held-CALL and waits for go-CALL, once per call, as the comment at
// the top says.
void hold_at(const char* call) {
    char fault[32], held[32], go[32];
    std::snprintf(fault, sizeof fault, "hold-%s", call);
    if (!planned(fault)) return;
    static char done[8][32];
    for (char(&one)[32] : done) {
        if (std::strcmp(one, call) == 0) return;
        if (one[0] == '\0') {
            std::snprintf(one, sizeof one, "%s", call);
            break;
        }
    }
    std::snprintf(held, sizeof held, "held-%s", call);
    std::snprintf(go, sizeof go, "go-%s", call);
    int fd = next<OpenFunction>("open64")(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    constexpr int WAIT_LIMIT_MS = 30000;
    const struct timespec pause = {0, 1000000};
    for (int waited = 0; waited < WAIT_LIMIT_MS && access(go, F_OK) != 0; ++waited)
        nanosleep(&pause, nullptr);
}

// A record lock about to be taken on `fd`; 0, or the error it fails with.
int before_lock(int fd) {
    if (int error = planned_error("lock")) return error;
    if (planned("hold-lock") && is_temp_file(fd)) hold_at("lock");
    static bool taken = false;
    bool steal = planned("steal-temp");
    if (!taken && (steal || planned("drop-temp")) && is_temp_file(fd)) {
        taken = true;
        next<int (*)(const char*)>("unlink")("temp.vrx");
        if (steal) put_other_runs_temp_file();
    }
    return 0;
}

// The error an open of `path` with `flags` is to fail with, or 0. Plays the
// other run's parts at temp.vrx too. The same for open and openat, which the
// tool may call for the same name.
int open_fault(const char* path, int flags) {
    if ((flags & O_DIRECTORY) != 0 && std::strcmp(path, ".") == 0)
        if (int error = planned_error("open-directory")) return error;
    if (int error = open_error(path, flags)) return error;
    static bool create_failed = false;
    if (!create_failed && (flags & O_EXCL) != 0 && std::strcmp(path, "temp.vrx") == 0)
        if (int error = planned_error("create-temp-once")) {
            create_failed = true;
            return error;
        }
    static bool signalled = false;
    if (!signalled && (flags & O_EXCL) != 0 && planned("signal-at-temp") &&
        std::strcmp(path, "temp.vrx") == 0) {
        signalled = true;
        put_other_runs_temp_file();
        raise(SIGTERM);
    }
    return 0;
}

int open_with(const char* function, const char* path, int flags, va_list arguments) {
    mode_t mode = mode_argument(flags, arguments);
    if (int error = open_fault(path, flags)) return fail_with(error);
    return next<OpenFunction>(function)(path, flags, mode);
}

int fcntl_with(const char* function, int fd, int command, va_list arguments) {
    void* argument = va_arg(arguments, void*);
    if (command == F_OFD_SETLK || command == F_SETLK)
        if (int error = before_lock(fd)) return fail_with(error);
    if (command == F_SETLEASE)
        if (int error = planned_error("lease")) return fail_with(error);
    return next<FcntlFunction>(function)(fd, command, argument);
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    int result = open_with("open", path, flags, arguments);
    va_end(arguments);
    return result;
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    int result = open_with("open64", path, flags, arguments);
    va_end(arguments);
    return result;
}

int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    int result = fcntl_with("fcntl", fd, command, arguments);
    va_end(arguments);
    return result;
}

int fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    int result = fcntl_with("fcntl64", fd, command, arguments);
    va_end(arguments);
    return result;
}

int statfs(const char* path, struct statfs* fs) {
    int result = next<int (*)(const char*, struct statfs*)>("statfs")(path, fs);
    if (result == 0 && planned("as-nfs")) fs->f_type = NFS_MAGIC;
    return result;
}

int statfs64(const char* path, struct statfs64* fs) {
    int result = next<int (*)(const char*, struct statfs64*)>("statfs64")(path, fs);
    if (result == 0 && planned("as-nfs")) fs->f_type = NFS_MAGIC;
    return result;
}

int fstatfs(int fd, struct statfs* fs) {
    int result = next<int (*)(int, struct statfs*)>("fstatfs")(fd, fs);
    if (result == 0 && planned("as-nfs")) fs->f_type = NFS_MAGIC;
    return result;
}

int fstatfs64(int fd, struct statfs64* fs) {
    int result = next<int (*)(int, struct statfs64*)>("fstatfs64")(fd, fs);
    if (result == 0 && planned("as-nfs")) fs->f_type = NFS_MAGIC;
    return result;
}

int unlink(const char* path) {
    if (std::strcmp(path, "temp.vrx") == 0) hold_at("unlink");
    char fault[64];
    std::snprintf(fault, sizeof fault, "unlink:%s", path);
    if (int error = planned_error(fault)) return fail_with(error);
    int result = next<int (*)(const char*)>("unlink")(path);
    static bool raced = false;
    if (result == 0 && !raced && planned("race-temp") && std::strcmp(path, "temp.vrx") == 0) {
        raced = true;
        put_other_runs_temp_file();
    }
    return result;
}

int rename(const char* from, const char* to) {
    if (std::strcmp(from, "temp.vrx") == 0) hold_at("rename");
    return next<int (*)(const char*, const char*)>("rename")(from, to);
}

int flock(int fd, int operation) {
    if (int error = planned_error("flock")) return fail_with(error);
    return next<int (*)(int, int)>("flock")(fd, operation);
}

ssize_t getdents64(int fd, void* buffer, size_t length) {
    hold_at("list");
    if (int error = planned_error("list-directory")) return fail_with(error);
    return next<ssize_t (*)(int, void*, size_t)>("getdents64")(fd, buffer, length);
}

int fchmod(int fd, mode_t mode) {
    if (int error = planned_error("fchmod")) return fail_with(error);
    return next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int fsync(int fd) {
    struct stat st;
    bool known = fstat(fd, &st) == 0;
    bool directory = known && S_ISDIR(st.st_mode);
    bool regular = known && S_ISREG(st.st_mode);
    if (regular && is_temp_file(fd)) hold_at("fsync");
    if (planned("skip-fsync") || (regular && planned("skip-file-fsync"))) return 0;
    if (directory)
        if (int error = planned_error("fsync-directory")) return fail_with(error);
    int result = next<int (*)(int)>("fsync")(fd);
    if (result == 0 && regular && planned("swap-temp") && is_temp_file(fd)) swap_temp_file();
    return result;
}

int fdatasync(int fd) {
    if (planned("skip-fsync") || planned("skip-file-fsync")) return 0;
    return next<int (*)(int)>("fdatasync")(fd);
}

ssize_t write(int fd, const void* data, size_t size) {
    static bool edited = false;
    if (!edited && planned("edit-in-place") && is_temp_file(fd)) {
        edited = true;
        edit_data_file_in_place();
    }
    return next<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, size);
}

ssize_t read(int fd, void* buffer, size_t size) {
    constexpr off_t LIMIT = 256 << 10;
    if (int error = planned_error("read-past-256k"))
        if (lseek(fd, 0, SEEK_CUR) >= LIMIT && is_data_file(fd)) return fail_with(error);
    return next<ssize_t (*)(int, void*, size_t)>("read")(fd, buffer, size);
}

int stat(const char* path, struct stat* st) {
    if (int error = stat_error(path)) return fail_with(error);
    return next<int (*)(const char*, struct stat*)>("stat")(path, st);
}

// The tool looks at a data file's name by lstat only just before its
// replacement.
void before_name_check(const char* path) {
    static bool edited = false;
    if (!edited && planned("edit-at-check") && std::strcmp(path, "vuro000.vrx") == 0) {
        edited = true;
        edit_data_file_in_place();
    }
}

int lstat(const char* path, struct stat* st) {
    before_name_check(path);
    if (int error = stat_error(path)) return fail_with(error);
    return next<int (*)(const char*, struct stat*)>("lstat")(path, st);
}

// With 64-bit file offsets the tool calls these names instead.
int stat64(const char* path, struct stat64* st) {
    if (int error = stat_error(path)) return fail_with(error);
    return next<int (*)(const char*, struct stat64*)>("stat64")(path, st);
}

int lstat64(const char* path, struct stat64* st) {
    before_name_check(path);
    if (int error = stat_error(path)) return fail_with(error);
    return next<int (*)(const char*, struct stat64*)>("lstat64")(path, st);
}

// Each open wrapper reads the mode its caller passed, and hands it on.
#define MODE_ARGUMENT(flags, mode)                                                                 \
    va_list arguments;                                                                             \
    va_start(arguments, flags);                                                                    \
    mode_t mode = mode_argument(flags, arguments);                                                 \
    va_end(arguments)

// The first lookup of vuro000.vrx, where the tool takes its stamp.
void before_lookup(const char* path) {
    static bool written = false;
    if (!written && (planned("edit-in-place") || planned("edit-at-check")) &&
        std::strcmp(path, "vuro000.vrx") == 0) {
        written = true;
        write_data_file_after_a_second();
    }
}

int openat(int directory, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, mode);
    before_lookup(path);
    if (int error = open_fault(path, flags)) return fail_with(error);
    return next<int (*)(int, const char*, int, ...)>("openat")(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, mode);
    before_lookup(path);
    if (int error = open_fault(path, flags)) return fail_with(error);
    return next<int (*)(int, const char*, int, ...)>("openat64")(directory, path, flags, mode);
}

int faccessat(int directory, const char* path, int how, int flags) {
    if (planned("no-proc") && std::strncmp(path, "/proc/", 6) == 0) return fail_with(ENOENT);
    auto real_faccessat = next<int (*)(int, const char*, int, int)>("faccessat");
    static bool moved = false;
    if (!moved && planned("move-temp") && std::strcmp(path, "temp.vrx") == 0) {
        moved = true;
        next<int (*)(const char*)>("unlink")("temp.vrx");
        int result = real_faccessat(directory, path, how, flags);
        put_other_runs_temp_file();
        return result;
    }
    return real_faccessat(directory, path, how, flags);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    char fault[64];
    std::snprintf(fault, sizeof fault, "fsetxattr:%s", name);
    if (int error = planned_error(fault)) return fail_with(error);
    return next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(fd, name, value,
                                                                                  size, flags);
}

} // extern "C"
