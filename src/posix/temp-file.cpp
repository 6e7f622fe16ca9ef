// What the claim of temp.vrx is built on, the POSIX way, and the
// replacement of a data file by it: a run holds its temp.vrx with a write
// lock the file system's server keeps, and takes nothing else for a run's
// hold; temp.vrx is removed by name only while it leads to a file this run
// holds against every other run; and only a file this run holds is renamed
// into place.
#include "claim-primitives.h"
#include "platform.h"
#include "system.h"

#include "format.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

constexpr int TEMP_CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t TEMP_CREATE_MODE = S_IRUSR | S_IWUSR;

// How a leftover is opened, only to be looked at, tested and held: nothing
// is read from it or written to it, a FIFO does not wait for a writer, and
// a link is not followed.
constexpr int LOOK_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The interrupting signals as they stood before a claim blocked them.
sigset_t signals_before_claim;

// Why the runner may not write the file under `name`, or 0. Read-only means
// no write bit at all, for root too; for anybody else the system's own
// access check counts as well. ENOENT: the name has gone meanwhile.
SysError write_refusal(const char* name, mode_t mode) {
    if ((mode & WRITE_BITS) == 0) return EACCES;
    if (faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0) return 0;
    return errno == ENOENT ? ENOENT : EACCES;
}

// Failures that say only that the system could not answer (no descriptors
// or memory left, an I/O error), nothing about the file a name leads to.
bool could_not_tell(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO;
}

enum class Lock { taken, held_elsewhere, unavailable };

// A lock of `type` (F_WRLCK or F_RDLCK) on the whole of an open file, held
// until the descriptor is closed; a read lock of this run's on the same
// file becomes a write lock. An open file description lock: the NFS client
// takes it on the server (NLM for NFSv3, NFSv4's own locks) and the SMB
// client as a byte-range lock on the server, so that runs on other machines
// see it; and closing another descriptor of the same file does not drop
// it, as it would drop a process's lock. `unavailable`: the file system
// keeps no such locks (an NFS client without its lock service).
Lock lock_whole_file(int fd, short type) {
    struct flock whole;
    std::memset(&whole, 0, sizeof whole);
    whole.l_type = type;
    whole.l_whence = SEEK_SET; // start and length 0: the whole file, however long
    int result = retrying([&] { return fcntl(fd, F_OFD_SETLK, &whole); });
    if (result == 0) return Lock::taken;
    return errno == EAGAIN || errno == EACCES ? Lock::held_elsewhere : Lock::unavailable;
}

// An exclusive flock on an open file (the directory, a leftover), held
// until the descriptor is closed: anybody who may open the file for
// reading can take it too. On a local file system it is independent of the
// record locks on the same file.
Lock flock_exclusive(int fd) {
    int result = retrying([&] { return flock(fd, LOCK_EX | LOCK_NB); });
    if (result == 0) return Lock::taken;
    return errno == EWOULDBLOCK ? Lock::held_elsewhere : Lock::unavailable;
}

// lstat of a name as the file system's server has it now, which it is only
// when called right after an exclusive create of that name was refused
// (EEXIST): that create has made an NFS client look the name up on the
// server (it cannot create over a cached entry unchecked), and lstat reads
// the entry it found. An SMB client looks a name up on the server when asked
// to synchronize its attributes, where its lstat may answer from attributes
// cached for a second. A local file system answers from its own tables
// either way.
int lstat_after_refused_create(const WorkingDirectory& directory, const char* name,
                               struct stat* st) {
    if (directory.on_nfs) return lstat(name, st);
    struct statx synced;
    if (statx(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
              STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE, &synced) != 0)
        return -1;
    stat_of_statx(synced, st);
    st->st_size = static_cast<off_t>(synced.stx_size);
    return 0;
}

} // namespace

SysError open_working_directory(WorkingDirectory* directory) {
    struct statfs fs;
    // The type is a 32-bit magic number in a field of the system's word size.
    std::uint32_t type = statfs(".", &fs) == 0 ? static_cast<std::uint32_t>(fs.f_type) : 0;
    *directory = WorkingDirectory{};
    directory->on_nfs = type == NFS_SUPER_MAGIC;
    directory->shared = directory->on_nfs || type == SMB2_SUPER_MAGIC || type == CIFS_SUPER_MAGIC;
    directory->runner = geteuid();
    // A directory the user may write but not list cannot be opened: the run
    // goes on without the listing, the directory sync and the mark. Any
    // other failure (no descriptors or memory left) is the run's.
    int fd = open_retrying(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno != EACCES) return errno;
    directory->fd = fd;
    return 0;
}

void close_working_directory(WorkingDirectory& directory) {
    if (directory.fd >= 0) close(directory.fd);
    directory.fd = -1;
    directory.marked = false;
}

bool directory_is_shared(const WorkingDirectory& directory) {
    return directory.shared;
}

// A lock on the directory's descriptor, which anybody who may read the
// directory can take as well. Not marked where the directory could not be
// opened or locked.
Mark mark_pass(WorkingDirectory& directory) {
    if (directory.marked) return Mark::marked;
    if (directory.fd < 0) return Mark::not_marked;
    Lock lock = flock_exclusive(directory.fd);
    directory.marked = lock == Lock::taken;
    if (directory.marked) return Mark::marked;
    return lock == Lock::held_elsewhere ? Mark::held_elsewhere : Mark::not_marked;
}

Made make_temp_file(File* temp, SysError* error) {
    int fd = open_retrying(AT_FDCWD, TEMP_FILE_NAME, TEMP_CREATE_FLAGS, TEMP_CREATE_MODE);
    if (fd >= 0) {
        *temp = File{fd};
        return Made::made;
    }
    *error = errno;
    return errno == EEXIST ? Made::name_taken : Made::failed;
}

Hold hold_temp_file(File temp) {
    Lock lock = lock_whole_file(fd_of(temp), F_WRLCK);
    return lock == Lock::taken            ? Hold::held
           : lock == Lock::held_elsewhere ? Hold::held_elsewhere
                                          : Hold::unavailable;
}

namespace {

// What a look at the name that failed with errno tells: the name leads
// nowhere, or elsewhere (a name that cannot be opened or looked at so, a
// link, a FIFO, another user's file, does not lead to this run's file), or
// the system could not tell (`failed`, the error in `*error`).
Named look_refused(SysError* error) {
    if (errno == ENOENT) return Named::nothing;
    if (!could_not_tell(errno)) return Named::another_file;
    *error = errno;
    return Named::failed;
}

// Where TEMP_FILE_NAME leads as lstat finds it, compared with the open file
// `fd`: as the file system's server has it only right after an exclusive
// create of the name was refused (see lstat_after_refused_create), and
// otherwise as sound as that only while this run holds `fd` against every
// other run, which alone could have changed the name. `failed` (the error
// in `*error`) where the system could not tell. Async-signal-safe.
Named temp_name_as_found(int fd, SysError* error) {
    struct stat named, opened;
    if (lstat(TEMP_FILE_NAME, &named) != 0) {
        if (errno == ENOENT) return Named::nothing;
        *error = errno;
        return Named::failed;
    }
    if (fstat_without_server(fd, &opened) != 0) {
        *error = errno;
        return Named::failed;
    }
    return is_same_file(named, opened) ? Named::this_file : Named::another_file;
}

// Where the name leads now, as the NFS server has it. An NFSv4 client
// answers an open from the open it already holds on the file its cached
// entry leads to, without asking, when the same access is asked for, and
// no run opens a temp.vrx on NFS but for writing alone (see take_leftover).
// An exclusive create makes the client look the name up on the server, and
// lstat then reads what it found. A new file the create makes (the name was
// free) is this run's for a moment: removed while held, or left to the run
// that took it for a leftover.
Named nfs_name_leads_to(int fd, SysError* error) {
    int made = open_retrying(AT_FDCWD, TEMP_FILE_NAME, TEMP_CREATE_FLAGS, TEMP_CREATE_MODE);
    if (made >= 0) {
        if (lock_whole_file(made, F_WRLCK) == Lock::taken) remove_temp_if_named(File{made});
        close(made);
        return Named::nothing;
    }
    return errno == EEXIST ? temp_name_as_found(fd, error) : look_refused(error);
}

} // namespace

// Opened by name for the look, as an open is what makes a network file
// system's client ask the server: an NFSv4 client opens by name on the
// server, an NFSv3 client asks the server for the attributes of the file
// its cached entry leads to, and learns there that it was removed, and an
// SMB client opens by name on the server. On NFS the name is looked at by
// an exclusive create instead (see nfs_name_leads_to). Opened for writing,
// as every file compared is one this run opened for writing: nothing is
// written.
Named temp_name_leads_to(const WorkingDirectory& directory, File file, SysError* error) {
    if (directory.on_nfs) return nfs_name_leads_to(fd_of(file), error);
    int named = open_retrying(AT_FDCWD, TEMP_FILE_NAME, O_WRONLY | LOOK_FLAGS);
    if (named < 0) return look_refused(error);
    struct stat at_name, opened;
    int result = fstat_without_server(named, &at_name);
    if (result == 0) result = fstat_without_server(fd_of(file), &opened);
    *error = errno;
    close(named);
    if (result != 0) return Named::failed;
    return is_same_file(at_name, opened) ? Named::this_file : Named::another_file;
}

Leftover look_at_leftover(const WorkingDirectory& directory, SysError* error) {
    struct stat named;
    if (lstat_after_refused_create(directory, TEMP_FILE_NAME, &named) != 0) {
        *error = errno;
        return could_not_tell(errno) ? Leftover::failed : Leftover::gone;
    }
    if (S_ISDIR(named.st_mode)) {
        *error = EISDIR;
        return Leftover::directory;
    }
    if (!S_ISREG(named.st_mode)) {
        *error = EACCES;
        return Leftover::not_a_file;
    }
    // An NFS server makes the file of an exclusive create with no permission
    // bits at all, and the client gives it its mode in a second request:
    // until then another run's new temp.vrx looks like a read-only leftover.
    // An empty file without any is taken for that, another run at work.
    if (directory.on_nfs && (named.st_mode & PERMISSION_BITS) == 0 && named.st_size == 0)
        return Leftover::being_made;
    // A file its run renamed or removed meanwhile is no read-only leftover:
    // the name is looked at again. On a share, an access error here would be
    // left for the first conversion, and the run would go on without a
    // temp.vrx of its own.
    SysError refusal = write_refusal(TEMP_FILE_NAME, named.st_mode);
    if (refusal == ENOENT) return Leftover::gone;
    *error = refusal;
    return refusal ? Leftover::read_only : Leftover::regular;
}

// A run holds its temp.vrx with a write lock, which a read lock of this
// run's is refused by and a reader's read lock is not: the read lock tells a
// run from a reader, and the write lock then keeps every other run from
// removing the leftover at the same time. Under a reader's read lock, which
// refuses the write lock, a run removes the leftover only while it holds it
// with flock as well, which every run takes before it removes one under a
// reader: so no other run can be removing it at the same time, and a run
// that finds that flock held has met another run at work, or a program
// that holds the leftover as such a run does. On a share it is refused
// while the reader holds it, as another machine's run could be removing it
// at the same moment (and an NFS client takes flock on the server as a
// record lock, which the reader's refuses). A leftover this run may write
// but not read is held by a write lock at once, and anything holding it is
// taken for a run. On NFS a leftover is never opened for reading: where
// one client has another run's new, empty temp.vrx open while either holds
// it open for reading, that client may go on showing the file as empty
// after the other run has written it and renamed it into place, and a data
// file that looks empty has no header to convert (seen on Linux's client
// and server). There a reader's lock keeps runs out as a run's would, while
// it is held.
Holder take_leftover(const WorkingDirectory& directory, File* leftover, SysError* error) {
    bool readable = !directory.on_nfs;
    int fd = readable ? open_retrying(AT_FDCWD, TEMP_FILE_NAME, O_RDWR | LOOK_FLAGS) : -1;
    if (readable && fd < 0 && (errno == EACCES || errno == EPERM)) readable = false;
    if (!readable) fd = open_retrying(AT_FDCWD, TEMP_FILE_NAME, O_WRONLY | LOOK_FLAGS);
    if (fd < 0) {
        *error = errno;
        // Refused for anything but access or the system's resources, the
        // name has come to lead elsewhere meanwhile: looked at again.
        bool refused = errno == EACCES || errno == EPERM || could_not_tell(errno);
        return refused ? Holder::failed : Holder::gone;
    }
    struct stat opened;
    Holder holder = Holder::nobody;
    Lock removal = Lock::taken;
    if (fstat_without_server(fd, &opened) != 0) {
        *error = errno;
        holder = Holder::failed;
    } else if (!S_ISREG(opened.st_mode)) {
        holder = Holder::gone; // something else took its place: looked at again
    } else if (readable && lock_whole_file(fd, F_RDLCK) == Lock::held_elsewhere) {
        holder = Holder::a_run;
    } else if (lock_whole_file(fd, F_WRLCK) == Lock::held_elsewhere) {
        *error = EACCES;
        removal = !readable          ? Lock::held_elsewhere
                  : directory.shared ? Lock::unavailable
                                     : flock_exclusive(fd);
        holder = removal == Lock::held_elsewhere ? Holder::a_run : Holder::a_reader;
    }
    if (holder == Holder::nobody || (holder == Holder::a_reader && removal == Lock::taken)) {
        *leftover = File{fd};
        return holder;
    }
    close(fd);
    return holder;
}

SysError remove_temp_if_named(File file) {
    SysError error = 0;
    if (temp_name_as_found(fd_of(file), &error) != Named::this_file) return error;
    return unlink(TEMP_FILE_NAME) == 0 || errno == ENOENT ? 0 : errno;
}

SysError another_run_error() {
    return EBUSY;
}

std::int64_t milliseconds_now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return nanoseconds(now) / 1000000;
}

void pause_for(std::int64_t milliseconds) {
    struct timespec pause = {0, static_cast<long>(milliseconds * 1000000)};
    nanosleep(&pause, nullptr);
}

void hold_interruptions_while_claiming() {
    sigset_t interrupting = interrupting_signals();
    sigprocmask(SIG_BLOCK, &interrupting, &signals_before_claim);
}

void allow_interruptions_once_claimed(File claimed) {
    if (is_open(claimed)) temp_fd_under_way.store(fd_of(claimed));
    sigprocmask(SIG_SETMASK, &signals_before_claim, nullptr);
}

SysError discard_temp_file(File temp) {
    // Removed while still held: no other run can have put its own file
    // under the name. Another program might have, and its file stays.
    SysError error = remove_temp_if_named(temp);
    forget_temp_under_way();
    close(fd_of(temp));
    return error;
}

Failure replace_file(File temp, File data, const FileInfo& info, const char* name) {
    // Checked while the data file is open; closed before the rename, as an
    // NFS client would keep an open file renamed over under a name of its own.
    Failure saved_meanwhile = check_lease_unbroken(fd_of(data), info, name);
    close(fd_of(data));
    if (!ok(saved_meanwhile)) {
        discard_temp_file(temp);
        return saved_meanwhile;
    }
    // The lock on the temporary file keeps every other run, on any machine,
    // from removing it or putting its own under its name: the rename moves
    // this run's file. The check is for programs that take no part in that:
    // a file one of them put under the name is never installed, nor removed.
    // Renamed while still open, right after the check: the moment in which
    // another process could swap the name is as short as it can be.
    SysError not_named = EACCES;
    if (temp_name_as_found(fd_of(temp), &not_named) != Named::this_file) {
        discard_temp_file(temp);
        return {TEMP_FILE_NAME, not_named};
    }
    if (rename(TEMP_FILE_NAME, name) != 0) {
        int error = errno;
        discard_temp_file(temp);
        return {name, error};
    }
    // Gone under its own name: a signal from here on has nothing to remove.
    forget_temp_under_way();
    close(fd_of(temp));
    return NO_FAILURE;
}
