#include "platform.h"

#include "access.h"
#include "format.h"
#include "nfs4-acl.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t PERMISSION_BITS = 07777;

constexpr int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// A descriptor of the working directory, or -1: it holds the directory's
// lock where the file system allows one, and serves to sync the directory.
int directory_fd = -1;

// True when the working directory is on NFS, whose client may answer a
// lookup of a name, an open included, from the names it has cached (NFSv3
// trusts a cached entry until the directory's cached attributes expire). Set
// once per run.
bool directory_on_nfs = false;

// True when the working directory is on NFS or SMB, whose clients grant the
// directory's lock but keep it to themselves. There a run holds a temporary
// file of its own from the start of its pass, and again right after each
// replacement (`temp_claimed_ahead`, or -1): another run, on any machine,
// that starts meanwhile finds it and stops before it lists anything, as it
// would at the directory's lock. `claim_ahead_error` is what the last claim
// met, and stands for the next conversion: a run that could not claim the
// file never claims it later, as it could then meet another run's pass from
// behind, at a file that run is converting.
bool directory_shared_by_machines = false;
int temp_claimed_ahead = -1;
SysError claim_ahead_error = 0;

// The temporary file a conversion has under way, for the signal handler: its
// descriptor, stored once the file is locked and known to be the one its
// name leads to, or -1.
std::atomic<int> temp_fd_under_way{-1};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int TEMP_CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t TEMP_CREATE_MODE = S_IRUSR | S_IWUSR;

// How often a run tries to make temp.vrx its own before it takes the name
// for another run's: each try past the first means that another run removed
// a file in its way, or that a leftover was removed.
constexpr int TEMP_CLAIM_ATTEMPTS = 4;

constexpr std::int64_t NANOSECONDS_PER_SECOND = 1000000000;

// The coarsest tick a local file system stamps change times with (two
// seconds on vfat, one on ext4 with small inodes), and the tick of the
// kernel's coarse clock by which stamps lag the system clock, with room to
// spare.
constexpr std::int64_t CHANGE_CLOCK_MARGIN = 3 * NANOSECONDS_PER_SECOND;

// How long a run waits for a file system's clock to pass a change time:
// attempts a few milliseconds apart, several seconds in all.
constexpr int CHANGE_CLOCK_ATTEMPTS = 400;
constexpr long CHANGE_CLOCK_PAUSE_NS = 10000000;

// The working directory is read in blocks of this size. Past the limit,
// some 8,000 names, reading the rest would cost more than looking up the
// 225 names one by one.
constexpr std::size_t LISTING_BLOCK_SIZE = 32 * 1024;
constexpr int LISTING_BLOCK_LIMIT = 8;
alignas(struct dirent64) char listing_block[LISTING_BLOCK_SIZE];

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
int fstat_known(int fd, struct stat* st) {
    struct statx known;
    constexpr unsigned MASK = STATX_TYPE | STATX_MODE | STATX_INO | STATX_UID | STATX_GID;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, MASK, &known) != 0) return -1;
    stat_of_statx(known, st);
    return 0;
}

// True when `name` leads to the open file `fd` itself, not through a link.
// Async-signal-safe.
bool names_open_file(const char* name, int fd) {
    struct stat named, opened;
    return lstat(name, &named) == 0 && fstat_known(fd, &opened) == 0 && is_same_file(named, opened);
}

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
    if (fd >= 0 && names_open_file(TEMP_FILE_NAME, fd)) unlink(TEMP_FILE_NAME);
    if (const PendingOutput* output = output_held.load())
        write_file(File{STDOUT_FILENO}, output->data, output->size);
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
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

// Why the runner may not write the file under `name`, or 0. Read-only means
// no write bit at all, for root too; for anybody else the system's own
// access check counts as well. ENOENT: the name has gone meanwhile.
SysError write_refusal(const char* name, mode_t mode) {
    if ((mode & WRITE_BITS) == 0) return EACCES;
    if (faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0) return 0;
    return errno == ENOENT ? ENOENT : EACCES;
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

// Failures that say only that the system could not answer (no descriptors
// or memory left, an I/O error), nothing about the file a name leads to.
bool could_not_tell(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO;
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

enum class Lock { taken, held_elsewhere, unavailable };

// A write lock on the whole of an open file, held until the descriptor is
// closed. An open file description lock: the NFS client takes it on the
// server (NLM for NFSv3, NFSv4's own locks) and the SMB client as a
// byte-range lock on the server, so that runs on other machines see it; and
// closing another descriptor of the same file does not drop it, as it would
// drop a process's lock. `unavailable`: the file system keeps no such locks
// (an NFS client without its lock service).
Lock lock_whole_file(int fd) {
    struct flock whole;
    std::memset(&whole, 0, sizeof whole);
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET; // start and length 0: the whole file, however long
    int result = -1;
    do
        result = fcntl(fd, F_OFD_SETLK, &whole);
    while (result != 0 && errno == EINTR);
    if (result == 0) return Lock::taken;
    return errno == EAGAIN || errno == EACCES ? Lock::held_elsewhere : Lock::unavailable;
}

// lstat of a name as the file system's server has it now, when it comes
// right after an exclusive create of that name: refused, that create has
// made an NFS client look the name up on the server (it cannot create over
// a cached entry unchecked), and lstat reads the entry it found. An SMB
// client looks a name up on the server when asked to synchronize its
// attributes, where its lstat may answer from attributes cached for a
// second. A local file system answers from its own tables either way.
int lstat_from_server(const char* name, struct stat* st) {
    if (directory_on_nfs) return lstat(name, st);
    struct statx synced;
    if (statx(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
              STATX_TYPE | STATX_MODE | STATX_INO, &synced) != 0)
        return -1;
    stat_of_statx(synced, st);
    return 0;
}

enum class Named { this_file, another_file, nothing, failed };

// Which file TEMP_FILE_NAME leads to, compared with the open file `fd`, as
// the file system's server has it now rather than as a client remembers it.
// Where the name leads to nothing, a new file is made under it and handed
// back in `*created`: that one is this run's. `failed` leaves the error in
// `*error`.
Named temp_name_leads_to(int fd, int* created, SysError* error) {
    int attempt = open_retrying(TEMP_FILE_NAME, TEMP_CREATE_FLAGS, TEMP_CREATE_MODE);
    if (attempt >= 0) {
        *created = attempt;
        return Named::nothing;
    }
    struct stat named, opened;
    int result = errno == EEXIST ? lstat_from_server(TEMP_FILE_NAME, &named) : -1;
    if (result == 0) result = fstat_known(fd, &opened);
    if (result == 0) return is_same_file(named, opened) ? Named::this_file : Named::another_file;
    // A name that cannot be looked at (gone, or taken by a file the client
    // has not seen yet) does not lead to this run's file.
    if (!could_not_tell(errno)) return Named::another_file;
    *error = errno;
    return Named::failed;
}

// Removes the file open as `fd`, found under TEMP_FILE_NAME, when it is a
// leftover: its lock can be taken, and the name still leads to it once the
// lock is held, so that no other run can have put its own there meanwhile.
SysError remove_if_leftover(int fd, int* created) {
    struct stat opened;
    if (fstat_known(fd, &opened) != 0) return errno;
    if (!S_ISREG(opened.st_mode)) return 0; // something else took its place: looked at again
    if (lock_whole_file(fd) == Lock::held_elsewhere) return EBUSY; // another run's, at work
    SysError error = 0;
    switch (temp_name_leads_to(fd, created, &error)) {
    case Named::this_file:
        return unlink(TEMP_FILE_NAME) == 0 || errno == ENOENT ? 0 : errno;
    case Named::failed:
        return error;
    default:
        return 0; // removed meanwhile: the name is tried again
    }
}

// Makes way for a new temporary file where TEMP_FILE_NAME exists. A leftover
// of an earlier run is removed; a read-only file or a directory is an access
// error, and a file another run holds locked or is creating is EBUSY.
// Returns 0 when the name is to be tried again; `*created` may then hold a
// new file made under it meanwhile, this run's.
SysError remove_leftover(int* created) {
    // Right after the exclusive create that found the name.
    struct stat named;
    if (lstat_from_server(TEMP_FILE_NAME, &named) != 0) return could_not_tell(errno) ? errno : 0;
    if (S_ISDIR(named.st_mode)) return EISDIR;
    // A link or a FIFO cannot be locked, and is removed by name: never
    // written through.
    if (!S_ISREG(named.st_mode)) return unlink(TEMP_FILE_NAME) == 0 || errno == ENOENT ? 0 : errno;
    // An NFS server makes the file of an exclusive create with no permission
    // bits at all, and the client gives it its mode in a second request:
    // until then another run's new temp.vrx looks like a read-only leftover.
    // An empty file without any is taken for that, another run at work.
    if (directory_on_nfs && (named.st_mode & PERMISSION_BITS) == 0 && named.st_size == 0)
        return EBUSY;
    // A file its run renamed or removed meanwhile is no read-only leftover:
    // the name is looked at again. On a share, an access error here would be
    // left for the first conversion, and the run would go on without a
    // temp.vrx of its own.
    SysError refusal = write_refusal(TEMP_FILE_NAME, named.st_mode);
    if (refusal) return refusal == ENOENT ? 0 : refusal;
    // Opened for writing only to be locked: nothing is written to it.
    int fd =
        open_retrying(TEMP_FILE_NAME, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Refused for anything but access or the system's resources, the name
    // has come to lead elsewhere meanwhile: looked at again.
    if (fd < 0) return errno == EACCES || errno == EPERM || could_not_tell(errno) ? errno : 0;
    SysError error = remove_if_leftover(fd, created);
    close(fd);
    return error;
}

// Makes TEMP_FILE_NAME a new, empty file of this run's, open as `*claimed`
// and locked for as long as it stays open, so that no other run, on this
// machine or another, takes it for a leftover or puts its own in its place.
// Another run's file under the name is EBUSY: another run is at work, and
// this one stops, leaving nothing of its own under the name. A new file
// that another run took for a leftover and removed before it was locked is
// made again while the name is free: of two runs meeting here, the one that
// first holds its own file locked under the name goes on, and the other
// stops. Were the run whose file was removed to stop as well, both could.
SysError claim_temp_file(int* claimed) {
    int fd = -1;
    for (int attempt = 0; attempt < TEMP_CLAIM_ATTEMPTS; ++attempt) {
        if (fd < 0) fd = open_retrying(TEMP_FILE_NAME, TEMP_CREATE_FLAGS, TEMP_CREATE_MODE);
        if (fd < 0) {
            if (errno != EEXIST) return errno;
            if (SysError error = remove_leftover(&fd)) return error;
            continue;
        }
        // Until it is locked, the new file looks like a leftover to another
        // run, which may remove it: the name is looked at again once the
        // lock is held.
        if (lock_whole_file(fd) == Lock::held_elsewhere) {
            close(fd);
            return EBUSY;
        }
        int created = -1;
        SysError error = 0;
        Named named = temp_name_leads_to(fd, &created, &error);
        if (named == Named::this_file) {
            *claimed = fd;
            return 0;
        }
        if (named == Named::failed && names_open_file(TEMP_FILE_NAME, fd)) unlink(TEMP_FILE_NAME);
        close(fd);
        if (named == Named::failed) return error;
        if (named == Named::another_file) return EBUSY;
        fd = created; // the name was free again: made anew, and locked next
    }
    // Taken away time and again: what is left under the name is a leftover
    // to the runs in the way. Removing it unlocked, by a name the client
    // may have cached, could remove another run's locked file.
    if (fd >= 0) close(fd);
    return EBUSY;
}

// Takes the lock on the working directory open as `fd`; false when another
// run holds it. A file system that cannot lock a directory grants it, in
// effect: the descriptor is kept all the same, for the directory sync at the
// end.
bool take_directory_lock(int fd) {
    int result = -1;
    do
        result = flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result == 0 || errno != EWOULDBLOCK;
}

// Claims TEMP_FILE_NAME as `*claimed` and records it for the signal handler.
// The interrupting signals wait meanwhile: the handler finds either no file
// under way or one known to be this run's, locked, which it may remove by
// name.
SysError claim_and_record(int* claimed) {
    sigset_t interrupting = interrupting_signals(), previous;
    sigprocmask(SIG_BLOCK, &interrupting, &previous);
    SysError error = claim_temp_file(claimed);
    if (!error) temp_fd_under_way.store(*claimed);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

void claim_ahead() {
    temp_claimed_ahead = -1;
    claim_ahead_error = claim_and_record(&temp_claimed_ahead);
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
    struct statfs fs;
    // The type is a 32-bit magic number in a field of the system's word size.
    std::uint32_t type = statfs(".", &fs) == 0 ? static_cast<std::uint32_t>(fs.f_type) : 0;
    directory_on_nfs = type == NFS_SUPER_MAGIC;
    directory_shared_by_machines =
        directory_on_nfs || type == SMB2_SUPER_MAGIC || type == CIFS_SUPER_MAGIC;
    // The lock lasts as long as the descriptor is open: a killed run's lock
    // goes with it. No lock file is ever made, so none can be left behind.
    int fd = open_retrying(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory the user may write but not list cannot be opened: the run
    // goes on without the lock. Any other failure (no descriptors or memory
    // left) is the run's.
    if (fd < 0 && errno != EACCES) return errno;
    if (fd >= 0 && !take_directory_lock(fd)) {
        close(fd);
        return EACCES;
    }
    directory_fd = fd;
    if (directory_shared_by_machines) {
        claim_ahead();
        // Anything but another run at work (a read-only leftover, a full
        // disk) stands for the first conversion, where it is reported.
        if (claim_ahead_error == EBUSY) {
            unlock_working_directory();
            return EBUSY;
        }
    }
    return 0;
}

void unlock_working_directory() {
    if (temp_claimed_ahead >= 0) discard_temp_file(File{temp_claimed_ahead});
    temp_claimed_ahead = -1;
    claim_ahead_error = 0;
    if (directory_fd >= 0) close(directory_fd);
    directory_fd = -1;
}

bool list_working_directory(void (*found)(const char* name, void* context), void* context) {
    // Without the descriptor the lock opened, the directory may not be listed.
    if (directory_fd < 0) return false;
    // A client may hold a listing read earlier: asked for the directory's
    // attributes by the server, it reads a changed directory afresh.
    struct statx attributes;
    if (directory_shared_by_machines &&
        statx(directory_fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_MTIME, &attributes) != 0)
        return false;
    for (int block = 0; block < LISTING_BLOCK_LIMIT; ++block) {
        ssize_t got = -1;
        do
            got = getdents64(directory_fd, listing_block, sizeof listing_block);
        while (got < 0 && errno == EINTR);
        if (got <= 0) return got == 0;
        for (ssize_t offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(listing_block + offset);
            found(entry->d_name, context);
            offset += entry->d_reclen;
        }
    }
    return false;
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
// the runner is not a member of cannot be kept: the new file keeps the group
// it was made with, which keep_access allows only where nobody's access
// changes by it.
Failure keep_owner(int temp, const struct stat& made, const FileInfo& info, bool* owner_changes,
                   bool* group_changes) {
    // On a share, a change is a round trip to the server: made only if needed.
    if (made.st_uid == info.owner && made.st_gid == info.group) return NO_FAILURE;
    if (fchown(temp, info.owner, info.group) == 0) return NO_FAILURE;
    if (!is_refusal(errno)) return {TEMP_FILE_NAME, errno};
    if (fchown(temp, UNCHANGED_OWNER, info.group) != 0) {
        if (!is_refusal(errno)) return {TEMP_FILE_NAME, errno};
        *group_changes = true;
    }
    *owner_changes = info.owner != geteuid();
    return NO_FAILURE;
}

// Gives `temp` the data file's permission bits without an ACL, where the
// file system takes none from the tool: an ACL the new file took from its
// directory's default would grant what the data file does not.
Failure keep_bits_alone(int temp, const struct stat& made, mode_t mode) {
    if ((made.st_mode & PERMISSION_BITS) != mode && fchmod(temp, mode) != 0)
        return {TEMP_FILE_NAME, errno};
    if (fremovexattr(temp, ACL_ATTRIBUTE) != 0 && errno != ENODATA && errno != EOPNOTSUPP)
        return {TEMP_FILE_NAME, errno};
    return NO_FAILURE;
}

// Gives `temp` the data file's permission bits and access ACL. Where the
// owner changes, the ACL is rewritten so that everybody keeps the access
// they had (see hand_over_acl); a file system that cannot hold it refuses
// the conversion. Where the group changes, the file is refused unless that
// changes nobody's access (see group_change_keeps_access). A data file
// without an ACL has the one its bits make, which the file system stores as
// the bits alone, dropping any ACL the new file took from its directory: one
// call for both, where a share makes each a round trip. Set after the owner
// and group, which would clear set-ID bits, and before the other attributes.
Failure keep_access(int data, int temp, const struct stat& made, const FileInfo& info,
                    const char* name, bool owner_changes, bool group_changes) {
    mode_t mode = static_cast<mode_t>(info.mode);
    ssize_t size = fgetxattr(data, ACL_ATTRIBUTE, attribute_value, sizeof attribute_value);
    // A file without one, or on a file system without them, has the ACL its bits make.
    if (size < 0 && errno != ENODATA && errno != EOPNOTSUPP) return {name, errno};
    const bool has_acl = size >= 0;
    if (!has_acl)
        acl_of_mode(mode, &data_acl);
    else if ((owner_changes || group_changes) &&
             !decode_acl(attribute_value, static_cast<std::size_t>(size), &data_acl))
        return {name, EACCES};
    const Acl* kept = &data_acl;
    if (owner_changes) {
        OwnerChange change{static_cast<std::uint32_t>(info.owner), geteuid(),
                           runner_may(data, X_OK, AT_FDCWD, name)};
        if (!hand_over_acl(data_acl, change, &converted_acl)) return {name, EACCES};
        kept = &converted_acl;
        // The former owner's set-user-ID bit is not the runner's to give.
        mode = (mode & ~(S_ISUID | ACCESSPERMS)) | permission_bits(converted_acl);
    }
    if (group_changes && !group_change_keeps_access(*kept, mode)) return {name, EACCES};
    if (owner_changes || !has_acl) size = static_cast<ssize_t>(encode_acl(*kept, attribute_value));
    if (fsetxattr(temp, ACL_ATTRIBUTE, attribute_value, static_cast<std::size_t>(size), 0) != 0)
        return has_acl || owner_changes ? refused_or_failed(errno, name)
                                        : keep_bits_alone(temp, made, mode);
    // The bits an ACL does not carry: set-user-ID, set-group-ID, sticky.
    if ((mode & ~ACCESSPERMS) != 0 && fchmod(temp, mode) != 0) return {TEMP_FILE_NAME, errno};
    return NO_FAILURE;
}

constexpr char NFS4_ACL_ATTRIBUTE[] = "system.nfs4_acl";
Nfs4Acl data_nfs4_acl;

// Gives `temp` the data file's NFSv4 ACL, where its file system keeps one
// (an NFSv4 mount; `*kept` is false where there is none): the server derives
// the permission bits from it, and a POSIX ACL is no attribute there. The
// list replaces the one the new file took from its directory. A list that
// cannot pass to the new file unchanged (see nfs4_acl_carries_over), or
// that the new file cannot take, refuses the data file, as does
// a set-group-ID file whose group changes. The bits an ACL does not carry
// (set-user-ID, set-group-ID, sticky) are set first, as a change of mode
// may rewrite the list on the server.
Failure keep_nfs4_acl(int data, int temp, const FileInfo& info, const char* name,
                      bool owner_changes, bool group_changes, bool* kept) {
    ssize_t size = fgetxattr(data, NFS4_ACL_ATTRIBUTE, attribute_value, sizeof attribute_value);
    *kept = size >= 0;
    if (size < 0)
        return errno == ENODATA || errno == EOPNOTSUPP ? NO_FAILURE : Failure{name, errno};
    if (!decode_nfs4_acl(attribute_value, static_cast<std::size_t>(size), &data_nfs4_acl) ||
        !nfs4_acl_carries_over(data_nfs4_acl, owner_changes, group_changes))
        return {name, EACCES};
    mode_t mode = static_cast<mode_t>(info.mode);
    if (group_changes && (mode & S_ISGID) != 0) return {name, EACCES};
    // The former owner's set-user-ID bit is not the runner's to give.
    if (owner_changes) mode &= ~S_ISUID;
    if ((mode & ~ACCESSPERMS) != 0 && fchmod(temp, mode) != 0) return {TEMP_FILE_NAME, errno};
    std::size_t encoded = encode_nfs4_acl(data_nfs4_acl, attribute_value);
    if (fsetxattr(temp, NFS4_ACL_ATTRIBUTE, attribute_value, encoded, 0) != 0)
        return refused_or_failed(errno, name);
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
    bool unchanged = is_same_file(followed, opened) && stamp_of(opened) == info.stamp;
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
        // A read-only file system refuses writing before it looks at the
        // file: there it is temp.vrx, made next, that cannot be written.
        bool writable = (st.st_mode & WRITE_BITS) != 0 &&
                        (runner_may(fd, W_OK, walk.directory, walk.component) || errno == EROFS);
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
    int fd = temp_claimed_ahead;
    temp_claimed_ahead = -1;
    SysError error = fd >= 0 ? 0 : claim_ahead_error ? claim_ahead_error : claim_and_record(&fd);
    if (!error) temp->handle = fd;
    return error;
}

Failure keep_file_attributes(File data, const FileInfo& info, const char* name, File temp) {
    struct stat made;
    if (fstat_known(fd_of(temp), &made) != 0) return {TEMP_FILE_NAME, errno};
    bool owner_changes = false, group_changes = false, nfs4_acl_kept = false;
    Failure failure = keep_owner(fd_of(temp), made, info, &owner_changes, &group_changes);
    if (!failure.name)
        failure = keep_nfs4_acl(fd_of(data), fd_of(temp), info, name, owner_changes, group_changes,
                                &nfs4_acl_kept);
    if (!failure.name && !nfs4_acl_kept)
        failure =
            keep_access(fd_of(data), fd_of(temp), made, info, name, owner_changes, group_changes);
    if (!failure.name) failure = copy_attributes(fd_of(data), fd_of(temp), name);
    return failure;
}

std::int64_t change_time_floor() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t floor = nanoseconds(now) - CHANGE_CLOCK_MARGIN;
    // On a share the server stamps with its own clock, which the client's
    // may be behind. The change time the server gave the temp.vrx claimed
    // ahead, before this file was opened, is one of its readings, as the
    // client has it from the server's replies.
    struct statx claimed;
    if (temp_claimed_ahead >= 0 && statx(temp_claimed_ahead, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC,
                                         STATX_CTIME, &claimed) == 0) {
        std::int64_t changed =
            static_cast<std::int64_t>(claimed.stx_ctime.tv_sec) * NANOSECONDS_PER_SECOND +
            claimed.stx_ctime.tv_nsec;
        if (changed < floor) floor = changed;
    }
    return floor;
}

SysError wait_for_change_time_past(File temp, std::int64_t changed) {
    const struct timespec pause = {0, CHANGE_CLOCK_PAUSE_NS};
    for (int attempt = 0;; ++attempt) {
        struct stat st;
        if (fstat(fd_of(temp), &st) != 0) return errno;
        if (nanoseconds(st.st_ctim) > changed) return 0;
        if (attempt == CHANGE_CLOCK_ATTEMPTS) return EBUSY;
        if (attempt > 0) nanosleep(&pause, nullptr);
        // Stamped anew by the file system's clock (by the server's on a
        // share); its times are not the converted file's to keep.
        if (futimens(fd_of(temp), nullptr) != 0) return errno;
    }
}

SysError rewind_file(File file) {
    return lseek(fd_of(file), 0, SEEK_SET) == 0 ? 0 : errno;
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
    // Removed while still locked: no other run can have put its own file
    // under the name. Another program might have, and its file stays.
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
    // The lock on the temporary file keeps every other run, on any machine,
    // from removing it or putting its own under its name: the rename moves
    // this run's file. The check is for programs that take no part in that:
    // a file one of them put under the name is never installed, nor removed.
    // Renamed while still open, right after the check: the moment in which
    // another process could swap the name is as short as it can be.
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
    if (directory_shared_by_machines) claim_ahead();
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

void hold_interruptions() {
    sigset_t interrupting = interrupting_signals();
    sigprocmask(SIG_BLOCK, &interrupting, &signals_before_hold);
}

void allow_interruptions() {
    sigprocmask(SIG_SETMASK, &signals_before_hold, nullptr);
}
