// What the POSIX files of the platform layer share, private to them: the
// temporary file under way for the signal handler, and the system calls
// every file makes.
#pragma once

#include "claim-primitives.h"
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t PERMISSION_BITS = 07777;

constexpr std::int64_t NANOSECONDS_PER_SECOND = 1000000000;

// The temporary file under way, for the signal handler (system.cpp).
extern std::atomic<int> temp_fd_under_way;
void forget_temp_under_way();
sigset_t interrupting_signals();

inline int fd_of(File file) {
    return static_cast<int>(file.handle);
}

// `call`, a system call that returns a negative number on failure, made
// again for as long as a signal interrupts it.
template <typename Call> auto retrying(Call call) {
    decltype(call()) result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

// openat() retried when a signal interrupts it; `directory` AT_FDCWD for a
// name in the working directory.
inline int open_retrying(int directory, const char* name, int flags, mode_t mode = 0) {
    return retrying([&] { return openat(directory, name, flags, mode); });
}

// A time as stat (timespec) or statx (statx_timestamp) gives it.
template <typename Time> std::int64_t nanoseconds(const Time& time) {
    return static_cast<std::int64_t>(time.tv_sec) * NANOSECONDS_PER_SECOND + time.tv_nsec;
}
bool is_same_file(const struct stat& a, const struct stat& b);
void stat_of_statx(const struct statx& from, struct stat* st);
int fstat_without_server(int fd, struct stat* st);

// The data file leased last, for the handler of its break (system.cpp): a
// program that opens it for writing is told by SIGIO, and the lease is given
// up at once, so that it waits no longer than that. -1 until a file is
// leased; once that file is closed its number may name another file, which
// holds no lease to give up.
extern std::atomic<int> lease_under_way;

// Which file an open file is and how its content stands.
inline FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim),
                     nanoseconds(st.st_ctim)};
}

// Whether a data file that could not be looked at or opened, failing with
// `error`, counts as absent (system.cpp).
bool means_absent(int error);

// What shows a later change to a data file (change-evidence.cpp), taken as
// soon as it is open for reading, before it is described: the type of its
// file system and the read lease taken on it. A lease refused for a writer
// means that a program on this machine has the file open for writing: the
// file then counts as absent.
enum class Lease { held, refused_for_writer, none };
struct ChangeEvidence {
    std::uint32_t type;
    Lease lease;
};
ChangeEvidence take_change_evidence(WorkingDirectory& directory, int fd, dev_t device);
// Puts into `info` what the evidence says of a file on `device`.
void describe_change_evidence(WorkingDirectory& directory, const ChangeEvidence& evidence,
                              dev_t device, FileInfo* info);
// Whether the lease on the open data file `data` is unbroken, when it holds
// one: the last look before the rename.
Failure check_lease_unbroken(int data, const FileInfo& info, const char* name);
