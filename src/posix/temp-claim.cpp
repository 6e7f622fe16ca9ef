// The claim of temp.vrx, which keeps runs out of each other on every file
// system: a run writes only into a temp.vrx it created itself and holds
// locked, never takes another run's locked file for a leftover, and renames
// into place only the file it holds. The mark of a pass only orders the runs
// of one machine around a replacement: it keeps nobody out.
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

// Runs keep out of each other by temp.vrx alone, on every file system: a run
// holds a temporary file of its own, locked, from the start of its pass, and
// again right after each replacement (`temp_claimed_ahead`, or -1). Another
// run, on any machine, that starts meanwhile finds it and stops before it
// lists anything; only somebody who may write the directory can make or hold
// that file. `claim_ahead_error` is what the last claim met, and stands for
// the next conversion: a run that could not claim the file never claims it
// later, as it could then meet another run's pass from behind, at a file
// that run is converting.
int temp_claimed_ahead = -1;
SysError claim_ahead_error = 0;

// The name temp.vrx is free for a moment after each replacement, until the
// run claims it again: a run that starts then could take the directory from
// a run in the middle of its pass. The runs of one machine close that gap
// with a lock on the directory's descriptor, held for the whole pass
// (`pass_marked`), which keeps nobody out: a run that has just claimed
// temp.vrx and finds it held gives its file back for a moment, so that a
// run between a replacement and its next claim claims again and goes on,
// and this one then finds that run's temp.vrx and stops before it lists
// anything. Anybody who may read the directory can hold that lock too: a run
// that still finds it held after MARK_WAIT_MS goes on without it.
bool pass_marked = false;
constexpr std::int64_t MARK_WAIT_MS = 500;
constexpr std::int64_t STEP_ASIDE_MS = 5;  // a new run's pause, its file given back
constexpr std::int64_t CLAIM_AGAIN_MS = 1; // a marked run's pause between claims

constexpr int TEMP_CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t TEMP_CREATE_MODE = S_IRUSR | S_IWUSR;

// How often a run tries to make temp.vrx its own before it takes the name
// for another run's: each try past the first means that another run removed
// a file in its way, or that a leftover was removed.
constexpr int TEMP_CLAIM_ATTEMPTS = 4;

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
    int result = retrying([&] { return fcntl(fd, F_OFD_SETLK, &whole); });
    if (result == 0) return Lock::taken;
    return errno == EAGAIN || errno == EACCES ? Lock::held_elsewhere : Lock::unavailable;
}

// lstat of a name as the file system's server has it now, which it is only
// when called right after an exclusive create of that name was refused
// (EEXIST): that create has made an NFS client look the name up on the
// server (it cannot create over a cached entry unchecked), and lstat reads
// the entry it found. An SMB client looks a name up on the server when asked
// to synchronize its attributes, where its lstat may answer from attributes
// cached for a second. A local file system answers from its own tables
// either way.
int lstat_after_refused_create(const char* name, struct stat* st) {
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
    int attempt = open_retrying(AT_FDCWD, TEMP_FILE_NAME, TEMP_CREATE_FLAGS, TEMP_CREATE_MODE);
    if (attempt >= 0) {
        *created = attempt;
        return Named::nothing;
    }
    struct stat named, opened;
    int result = errno == EEXIST ? lstat_after_refused_create(TEMP_FILE_NAME, &named) : -1;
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

// Makes way for a new temporary file where an exclusive create of
// TEMP_FILE_NAME has just been refused. A leftover of an earlier run is
// removed; a read-only file or a directory is an access error, and a file
// another run holds locked or is creating is EBUSY. Returns 0 when the name
// is to be tried again; `*created` may then hold a new file made under it
// meanwhile, this run's.
SysError remove_leftover(int* created) {
    struct stat named;
    if (lstat_after_refused_create(TEMP_FILE_NAME, &named) != 0)
        return could_not_tell(errno) ? errno : 0;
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
    int fd = open_retrying(AT_FDCWD, TEMP_FILE_NAME,
                           O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
        if (fd < 0)
            fd = open_retrying(AT_FDCWD, TEMP_FILE_NAME, TEMP_CREATE_FLAGS, TEMP_CREATE_MODE);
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

std::int64_t milliseconds_now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return nanoseconds(now) / 1000000;
}

void pause_for(std::int64_t milliseconds) {
    struct timespec pause = {0, static_cast<long>(milliseconds * 1000000)};
    nanosleep(&pause, nullptr);
}

// Marks this run's pass on the directory; false when another process holds
// the mark. A directory that cannot be opened or locked is not marked.
bool mark_pass() {
    if (directory_fd < 0) return true;
    int result = retrying([] { return flock(directory_fd, LOCK_EX | LOCK_NB); });
    pass_marked = result == 0;
    return result == 0 || errno != EWOULDBLOCK;
}

// Claims temp.vrx at the start of the pass. A run of this machine between a
// replacement and its next claim holds the mark: this run gives its file
// back until that run has claimed again, or until a reader's mark has been
// waited for long enough.
void claim_at_start() {
    std::int64_t deadline = milliseconds_now() + MARK_WAIT_MS;
    for (;;) {
        claim_ahead();
        if (temp_claimed_ahead < 0) {
            // A temp.vrx this run may not write, under a mark another
            // process holds, is another user's run at work.
            if (claim_ahead_error == EACCES && !mark_pass()) claim_ahead_error = EBUSY;
            return;
        }
        if (mark_pass() || milliseconds_now() >= deadline) return;
        discard_temp_file(File{temp_claimed_ahead});
        temp_claimed_ahead = -1;
        pause_for(STEP_ASIDE_MS);
    }
}

// Claims temp.vrx right after a replacement. Where another run took it in
// the moment it was free, a run of this machine that started meanwhile gives
// it back shortly. On a share the run may be another machine's, which does
// not, and which trying again could meet between two of its conversions:
// there the first answer stands.
void claim_after_replacement() {
    std::int64_t deadline = milliseconds_now() + MARK_WAIT_MS;
    claim_ahead();
    bool others_step_aside = pass_marked && !directory_shared_by_machines;
    while (claim_ahead_error == EBUSY && others_step_aside && milliseconds_now() < deadline) {
        pause_for(CLAIM_AGAIN_MS);
        claim_ahead();
    }
}

} // namespace

int claimed_temp_file() {
    return temp_claimed_ahead;
}

SysError claim_working_directory() {
    struct statfs fs;
    // The type is a 32-bit magic number in a field of the system's word size.
    std::uint32_t type = statfs(".", &fs) == 0 ? static_cast<std::uint32_t>(fs.f_type) : 0;
    directory_on_nfs = type == NFS_SUPER_MAGIC;
    directory_shared_by_machines =
        directory_on_nfs || type == SMB2_SUPER_MAGIC || type == CIFS_SUPER_MAGIC;
    // A directory the user may write but not list cannot be opened: the run
    // goes on without the listing and the directory sync. Any other failure
    // (no descriptors or memory left) is the run's.
    int fd = open_retrying(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno != EACCES) return errno;
    directory_fd = fd;
    claim_at_start();
    // Anything but another run at work (a read-only leftover, a full disk)
    // stands for the first conversion, where it is reported.
    if (claim_ahead_error == EBUSY) {
        release_working_directory();
        return EBUSY;
    }
    return 0;
}

void give_back_claimed_temp_file() {
    if (temp_claimed_ahead >= 0) discard_temp_file(File{temp_claimed_ahead});
    temp_claimed_ahead = -1;
}

void release_working_directory() {
    give_back_claimed_temp_file();
    claim_ahead_error = 0;
    if (directory_fd >= 0) close(directory_fd);
    directory_fd = -1;
    pass_marked = false;
}

SysError create_temp_file(File* temp) {
    // Claimed at the start of the pass or right after the last replacement;
    // a conversion that failed ended the pass.
    if (temp_claimed_ahead < 0) return claim_ahead_error ? claim_ahead_error : EBUSY;
    temp->handle = temp_claimed_ahead;
    temp_claimed_ahead = -1;
    return 0;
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
    claim_after_replacement();
    return NO_FAILURE;
}
