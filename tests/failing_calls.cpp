// Loaded into the tool with LD_PRELOAD by the fault tests: makes chosen system
// calls fail with a chosen error, where no real file system can be made to
// fail that one call alone. VRXPORT_FAIL lists the faults, separated by
// commas:
//   flock=EBADF                 every flock fails (as on NFS)
//   fchmod=EIO                  every fchmod fails
//   fsync-directory=EIO         fsync of a directory fails
//   stat:vuro001.vrx=EIO        stat and lstat of that name fail
//   read-past-256k=EIO          reads of a data file past its first 256 KiB fail
//   swap-temp                   after temp.vrx is flushed, another process's
//                               file takes its name (holding "intruder")
//   skip-fsync                  every fsync and fdatasync succeeds at once and
//                               flushes nothing: a control of the power cut test
//   skip-file-fsync             the same for regular files only: a directory is
//                               still synced (another control)
// Both the plain and the 64-bit names of the stat calls are defined here, as
// the tool may call either: the build's 64-bit file offsets would make them one.
#undef _FILE_OFFSET_BITS

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ErrorName {
    const char* name;
    int value;
};

constexpr ErrorName ERROR_NAMES[] = {
    {"EBADF", EBADF},   {"ENOLCK", ENOLCK}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EIO", EIO},
    {"ENOMEM", ENOMEM}, {"EINVAL", EINVAL}, {"EOVERFLOW", EOVERFLOW},   {"EACCES", EACCES},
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

} // namespace

extern "C" {

int flock(int fd, int operation) {
    if (int error = planned_error("flock")) return fail_with(error);
    return next<int (*)(int, int)>("flock")(fd, operation);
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

int lstat(const char* path, struct stat* st) {
    if (int error = stat_error(path)) return fail_with(error);
    return next<int (*)(const char*, struct stat*)>("lstat")(path, st);
}

// With 64-bit file offsets the tool calls these names instead.
int stat64(const char* path, struct stat64* st) {
    if (int error = stat_error(path)) return fail_with(error);
    return next<int (*)(const char*, struct stat64*)>("stat64")(path, st);
}

int lstat64(const char* path, struct stat64* st) {
    if (int error = stat_error(path)) return fail_with(error);
    return next<int (*)(const char*, struct stat64*)>("lstat64")(path, st);
}

} // extern "C"
