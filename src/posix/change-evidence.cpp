// What shows that a data file changed between its opening and its
// replacement, the POSIX way: a read lease that a writer's open breaks; the
// file's stamp, once its file system's clock has passed its last change
// (or, where neither can be trusted, a second read the pass compares); and
// the checks before the replacement, that the name still leads to the file
// as it was read, and last of all that the lease is unbroken.
#include "platform.h"
#include "system.h"

#include "mount-info.h"
#include "unseen-change.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// Room for one line of /proc/self/mountinfo: an SMB mount's options take a
// few hundred bytes.
constexpr std::size_t MOUNT_LINE_SIZE = 4096;

// How long a run waits for a file system's clock to pass a change time:
// attempts a few milliseconds apart, several seconds in all.
constexpr int CHANGE_CLOCK_ATTEMPTS = 400;
constexpr long CHANGE_CLOCK_PAUSE_NS = 10000000;

// The type of the file system the open file `fd` lies on, on `device`, as
// statfs gives it (a 32-bit magic number in a field of the system's word
// size), or 0 when it cannot be told. The answer for the last device told
// is kept in `directory`: a set lies on one file system, and on an SMB
// share each fstatfs costs the server an open, a query and a close.
std::uint32_t file_system_type(WorkingDirectory& directory, int fd, dev_t device) {
    if (directory.type != 0 && directory.typed_device == device) return directory.type;
    struct statfs fs;
    directory.type = fstatfs(fd, &fs) == 0 ? static_cast<std::uint32_t>(fs.f_type) : 0;
    directory.typed_device = device;
    return directory.type;
}

bool is_smb(std::uint32_t type) {
    return type == SMB2_SUPER_MAGIC || type == CIFS_SUPER_MAGIC;
}

// Whether a file system of `type` is a network share, or cannot be told.
bool is_share(std::uint32_t type) {
    return type == 0 || type == NFS_SUPER_MAGIC || is_smb(type);
}

// Whether a file on a file system of `type` lies on an SMB share. Its server
// gives the write time as the change time too, and keeps a write time that a
// program set through the writes in place that follow; the suite has also
// seen a save in place soon after a file's previous change leave its whole
// stamp as it was, now and then. A file system that cannot be told is taken
// for one.
bool stamp_may_miss_writes(std::uint32_t type) {
    return type == 0 || is_smb(type);
}

// Takes a read lease on the data file `fd`, open for reading: granted only
// while no program on this machine has the file open for writing, and
// broken when one opens it so, or truncates it, until the file is closed.
// Where none can be had (a file the runner neither owns nor has CAP_LEASE
// for, leases turned off, a file system without them) the file is read
// without one. A share's client grants one only while the server has
// granted it a lease of its own (an NFSv4 delegation, an SMB oplock), and
// refuses it otherwise with the error that elsewhere means a writer.
Lease take_read_lease(int fd, std::uint32_t type) {
    lease_under_way.store(fd);
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return Lease::held;
    int error = errno;
    lease_under_way.store(-1);
    return error == EAGAIN && !is_share(type) ? Lease::refused_for_writer : Lease::none;
}

// Whether a read lease granted on a file of the SMB share with device number
// `device` stands for the server's. The client grants one only while the
// server lets it cache the file's reads, which the server takes back before
// another client writes to the file, and the client then breaks the lease:
// a write in place from any machine shows, as a second read would show it,
// whose bytes come from the same cache until that break. A share mounted
// with `locallease` grants leases the server never gave: there, and where
// the mount cannot be read, the lease shows this machine's writers only.
bool lease_follows_server(dev_t device) {
    std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
    if (!mounts) return false;
    MountScan scan;
    scan.major = major(device);
    scan.minor = minor(device);
    char piece[MOUNT_LINE_SIZE];
    while (!scan.found && std::fgets(piece, sizeof piece, mounts))
        scan_mount_piece(scan, piece, "locallease");
    // Only read: its close has nothing to report.
    static_cast<void>(std::fclose(mounts));
    // A line longer than the piece may hold the option past it.
    return scan.found && scan.whole && !scan.has_option;
}

// The same, with the answer for the last device asked kept in `directory`:
// a set lies on one share.
bool lease_follows_server(WorkingDirectory& directory, dev_t device) {
    if (directory.mount_device != device) {
        directory.mount_device = device;
        directory.lease_follows_server = lease_follows_server(device);
    }
    return directory.lease_follows_server;
}

// Whether the lease `lease` on a file on a file system of `type` is broken by
// every write to it from now on, whoever makes it: on an SMB share, where
// the server backs it. Elsewhere the stamp stays the proof, as where no
// lease can be had, and the lease shows this machine's writers beside it.
bool lease_shows_every_write(WorkingDirectory& directory, std::uint32_t type, Lease lease,
                             dev_t device) {
    return is_smb(type) && lease == Lease::held && lease_follows_server(directory, device);
}

} // namespace

ChangeEvidence take_change_evidence(WorkingDirectory& directory, int fd, dev_t device) {
    std::uint32_t type = file_system_type(directory, fd, device);
    return ChangeEvidence{type, take_read_lease(fd, type)};
}

void describe_change_evidence(WorkingDirectory& directory, const ChangeEvidence& evidence,
                              dev_t device, FileInfo* info) {
    info->stamp_may_miss_writes = stamp_may_miss_writes(evidence.type);
    info->on_share = is_share(evidence.type);
    info->leased = evidence.lease == Lease::held;
    info->lease_shows_every_write =
        lease_shows_every_write(directory, evidence.type, evidence.lease, device);
}

// The name must still lead to the data file as it was read: the same entry
// under the name, leading to the same file, of the same size and times.
// Otherwise another program saved a version of its own meanwhile (renamed
// over the name, or written in place), which the converted file must not
// replace: the name is gone (ENOENT) or leads elsewhere (EBUSY).
Failure check_data_file_unchanged(File data, const FileInfo& info, const char* name) {
    struct stat named, followed, opened;
    if (lstat(name, &named) != 0) return {name, errno};
    if (named.st_dev != info.entry_device || named.st_ino != info.entry_id) return {name, EBUSY};
    // A name that is no link is the file itself, still the one opened: its
    // own stat is the open file's, but where a share's client may answer
    // the two from caches of different ages.
    bool link = S_ISLNK(named.st_mode);
    if (!link)
        followed = named;
    else if (stat(name, &followed) != 0)
        return {name, means_absent(errno) ? EBUSY : errno};
    if (!link && !info.on_share)
        opened = named;
    else if (fstat(fd_of(data), &opened) != 0)
        return {name, errno};
    bool unchanged = is_same_file(followed, opened) && stamp_of(opened) == info.stamp;
    return unchanged ? NO_FAILURE : Failure{name, EBUSY};
}

// Looked at last, just before the rename: a program that opened the file for
// writing since it was read, whatever it wrote or will write, broke the lease.
Failure check_lease_unbroken(int data, const FileInfo& info, const char* name) {
    bool unopened = !info.leased || fcntl(data, F_GETLEASE) == F_RDLCK;
    return unopened ? NO_FAILURE : Failure{name, EBUSY};
}

// The system clock less the coarsest tick a file system here stamps with.
std::int64_t change_time_floor(File claimed_ahead) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t floor = nanoseconds(now) - CHANGE_CLOCK_MARGIN;
    // On a share the server stamps with its own clock, which the client's
    // may be behind. The change time the server gave the temp.vrx claimed
    // ahead, before this file was opened, is one of its readings, as the
    // client has it from the server's replies; on a local file system it is
    // this machine's clock as the file system reads it.
    struct statx claimed;
    int temp_claimed_ahead = fd_of(claimed_ahead);
    if (temp_claimed_ahead >= 0 && statx(temp_claimed_ahead, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC,
                                         STATX_CTIME, &claimed) == 0)
        floor = std::min(floor, nanoseconds(claimed.stx_ctime));
    return floor;
}

// temp.vrx is stamped anew by the file system's clock (by the server's on a
// share), a few milliseconds apart, for a few seconds at most. A data file on
// another file system than temp.vrx (a link to another disk, whose clock may
// tick in whole seconds) cannot be waited for so.
bool wait_for_change_time_past(const FileStamp& stamp, File claimed) {
    int temp = fd_of(claimed);
    const struct timespec pause = {0, CHANGE_CLOCK_PAUSE_NS};
    for (int attempt = 0; temp >= 0 && attempt < CHANGE_CLOCK_ATTEMPTS; ++attempt) {
        // temp.vrx is stamped anew, by the server on a share, and its change
        // time read: the time a change gets now. Its times are not the
        // converted file's to keep.
        struct stat now;
        if (futimens(temp, nullptr) != 0 || fstat(temp, &now) != 0) return false;
        if (static_cast<std::uint64_t>(now.st_dev) != stamp.device) return false;
        ChangeClock clock = change_clock_against(stamp.changed, nanoseconds(now.st_ctim));
        if (clock != ChangeClock::near) return clock == ChangeClock::past;
        nanosleep(&pause, nullptr);
    }
    return false;
}
