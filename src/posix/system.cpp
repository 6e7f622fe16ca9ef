// The process and its system calls: a standard stream the caller left
// closed never hands its number to a file, an interrupting signal removes
// the temporary file under way, this run's alone, before the process ends
// by it, and every error code has one fixed text.
#include "system.h"
#include "platform.h"

#include "format.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// What standard output still holds (`keep_output_for_interruptions`), or
// nothing; console output changes it only while the signals are blocked.
std::atomic<const PendingOutput*> output_held{nullptr};
static_assert(std::atomic<const PendingOutput*>::is_always_lock_free);
sigset_t signals_before_hold;

// Async-signal-safe: removes the temporary file under way, unless another
// run's file has taken its name, writes out what standard output still
// holds, then lets the signal end the process as it would have without a
// handler, so that the parent sees the usual status. The data file is whole
// at every instant, as the replacement is one rename.
extern "C" void end_by_signal(int signal_number) {
    int fd = temp_fd_under_way.load();
    if (fd >= 0) remove_temp_if_named(File{fd});
    if (const PendingOutput* output = output_held.load())
        write_file(File{STDOUT_FILENO}, output->data, output->size.load());
    // Neither fails for the number of a signal that was just caught.
    static_cast<void>(std::signal(signal_number, SIG_DFL));
    static_cast<void>(raise(signal_number));
}

// Async-signal-safe: another program opens the leased data file for writing
// (or truncates it) and waits until the lease is given up, by the system
// after some tens of seconds at the latest; it is given up at once. The
// check before the replacement then finds no lease, and the file is left to
// that program.
extern "C" void give_up_lease(int) {
    int saved_errno = errno;
    if (int fd = lease_under_way.load(); fd >= 0) fcntl(fd, F_SETLEASE, F_UNLCK);
    errno = saved_errno;
}

// SIGIO, which tells of a lease's break, would otherwise end the process.
void install_lease_break_handler() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = give_up_lease;
    action.sa_flags = SA_RESTART;
    sigaction(SIGIO, &action, nullptr);
}

void install_interrupt_handlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = end_by_signal;
    action.sa_mask = interrupting_signals();
    for (int signal_number : INTERRUPTING_SIGNALS) {
        // A signal ignored by whoever started the tool (nohup) stays ignored.
        struct sigaction previous;
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaction(signal_number, &action, nullptr);
    }
}

} // namespace

// The temporary file a conversion has under way, for the signal handler: its
// descriptor, stored once the file is locked and known to be the one its
// name leads to, or -1.
std::atomic<int> temp_fd_under_way{-1};
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<int> lease_under_way{-1};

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

bool is_same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What a stat needs of a statx.
void stat_of_statx(const struct statx& from, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = from.stx_mode;
    st->st_ino = from.stx_ino;
    st->st_dev = makedev(from.stx_dev_major, from.stx_dev_minor);
    st->st_uid = from.stx_uid;
    st->st_gid = from.stx_gid;
}

// fstat of the identity, type, owner and permission bits of an open file as
// the system knows them, without asking a network file system's server: the
// identity never changes, and this run made what else is asked for, which
// only another owner's chown or chmod could change.
int fstat_without_server(int fd, struct stat* st) {
    struct statx known;
    constexpr unsigned MASK = STATX_TYPE | STATX_MODE | STATX_INO | STATX_UID | STATX_GID;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, MASK, &known) != 0) return -1;
    stat_of_statx(known, st);
    return 0;
}

void forget_temp_under_way() {
    temp_fd_under_way.store(-1);
}

sigset_t interrupting_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal_number : INTERRUPTING_SIGNALS)
        sigaddset(&signals, signal_number);
    return signals;
}

void prepare_process() {
    // A standard stream left closed by the caller would hand its number to a
    // data file or to temp.vrx, and console output would land there.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) break;
    // signal fails only for a number that is no signal's.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    install_interrupt_handlers();
    install_lease_break_handler();
}

const char* first_argument(int argc, char** argv) {
    return argc > 1 ? argv[1] : nullptr;
}

SysError rewind_file(File file) {
    return lseek(fd_of(file), 0, SEEK_SET) == 0 ? 0 : errno;
}

long read_file(File file, char* buffer, std::size_t size, SysError* error) {
    ssize_t got = retrying([&] { return read(fd_of(file), buffer, size); });
    if (got < 0) *error = errno;
    return static_cast<long>(got);
}

SysError write_file(File file, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t put = retrying([&] { return write(fd_of(file), data, size); });
        if (put < 0) return errno;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

SysError flush_file(File file) {
    return retrying([&] { return fsync(fd_of(file)); }) == 0 ? 0 : errno;
}

void close_file(File file) {
    close(fd_of(file));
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
    case EEXIST: // temp.vrx taken by another run
    case ESTALE: // on NFS: the file was replaced or removed by another client meanwhile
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

SysError write_stream(Stream stream, const char* data, std::size_t size) {
    File file{stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO};
    SysError error = write_file(file, data, size);
    return error == EPIPE ? 0 : error;
}

void keep_output_for_interruptions(const PendingOutput* output) {
    output_held.store(output);
}

// The signals wait, blocked.
void hold_interruptions() {
    sigset_t interrupting = interrupting_signals();
    sigprocmask(SIG_BLOCK, &interrupting, &signals_before_hold);
}

void allow_interruptions() {
    sigprocmask(SIG_SETMASK, &signals_before_hold, nullptr);
}
