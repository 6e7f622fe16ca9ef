// The few operating system services the tool needs, behind one small
// interface. Exactly one implementation is built: the files of src/posix/ or
// of src/win32/, one concern each, each opening with how it does its part.
//
// A pass calls them in this order:
//
//   prepare_process();                              once, before anything else
//   (the claim of temp.vrx opens the directory: temp-claim.h)
//   list_working_directory(directory, ...);
//   for each data file listed:
//       floor = change_time_floor(claimed);
//       open_data_file(directory, name, &data, &info, ...);
//       [wait_for_change_time_past(info.stamp, claimed)] (change-proof.h)
//       read_file(data, ...) ... write_file(temp, ...) ...
//       keep_file_attributes(data, info, name, temp);
//       flush_file(temp);
//       check_data_file_unchanged(data, info, name);
//       [the content read again] (change-proof.h)
//       replace_file(temp, data, info, name);       or discard_temp_file(temp)
//   sync_directory(directory);
//
// The error rule: a call that can fail returns the system's error code
// (SysError, 0 for none) or, where the error concerns one of several files,
// a Failure that names it as the error line does. Every failure leaves every
// data file as it was: nothing but replace_file's one atomic step ever puts
// anything under a data file's name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// An open file: a descriptor on POSIX, a HANDLE on Windows.
struct File {
    std::intptr_t handle;
};

// No open file: -1 is no descriptor on POSIX, and INVALID_HANDLE_VALUE on
// Windows.
constexpr File NO_FILE = {-1};

inline bool is_open(File file) {
    return file.handle != NO_FILE.handle;
}

// The working directory as a pass opened it (open_working_directory in
// claim-primitives.h): what its file system is and what the pass is marked
// on. The pass owns it and hands it to every call that needs it; only the
// platform's own files look inside.
struct WorkingDirectory {
    bool marked = false; // this run holds the mark of its pass (mark_pass)
#ifdef _WIN32
    void* mark = nullptr; // the pass's named mutex, while this run holds it
    wchar_t mark_name[96] = {};
    bool on_share = false; // a drive of a file server
#else
    int fd = -1;         // for the listing, the sync and the mark; -1 where it may not be listed
    bool on_nfs = false; // a lookup may be answered from the client's cached names
    bool shared = false; // NFS or SMB: a listing may be answered from one read earlier
    unsigned long runner = 0; // the runner's effective user, asked once
    // What the data files' file systems cannot hold, asked once per device:
    // a set lies on one file system, and on a share each question costs the
    // server requests (open_data_file).
    std::uint64_t typed_device = 0;    // the device whose file system type is known
    std::uint32_t type = 0;            // its type (statfs), 0 until told
    std::uint64_t mount_device = 0;    // the device whose mount options were read
    bool lease_follows_server = false; // its SMB client grants only leases the server backs
#endif
};

// The system's error code for a failed operation (errno, or the Win32 error);
// 0 means success.
using SysError = long;

// Which file a name led to and how its content stood when the tool opened
// it: a file saved over the name meanwhile, or written in place, shows a
// different stamp.
struct FileStamp {
    std::uint64_t device;
    std::uint64_t id;
    std::uint64_t size;
    std::int64_t modified; // last write, in the system's own units
    std::int64_t changed;  // last change of content or metadata

    bool operator==(const FileStamp&) const = default;
};

// What the tool needs to know of a data file it opened. Each field means one
// thing; one a platform has no use for stays 0.
struct FileInfo {
    unsigned long permissions = 0; // POSIX: the permission bits the converted file keeps
    unsigned long attributes = 0;  // Windows: the file attributes the converted file keeps
    unsigned long owner = 0;       // POSIX: the owner's user and group; Windows reads the
    unsigned long group = 0;       // owner and DACL from the open file itself
    bool writable = false; // false when the runner may not write the file (read-only, or denied it)
    // POSIX: the runner may execute it, ACLs included, as judged at open; asked
    // only where the owner may change (a runner who does not own it)
    bool executable = false;
    FileStamp stamp = {};
    // POSIX: on an SMB share, whose server may keep a file's write time (its
    // change time too) through writes in place, no stamp shows every save
    // that keeps the size.
    bool stamp_may_miss_writes = false;
    // POSIX: a read lease is held on the file: no program on this machine
    // had it open for writing when it was opened, and one that opens it so
    // later breaks the lease, which the replacement looks at.
    bool leased = false;
    // POSIX: the lease is broken by any write from now on, from any machine
    // (an SMB client's, backed by the server's): no stamp or second read is
    // needed to show one.
    bool lease_shows_every_write = false;
    // POSIX: the file lies on a network share (NFS, SMB) or a file system
    // that cannot be told, whose client may answer a look at a name and one
    // at the open file from caches of different ages, and only there may
    // hold an NFSv4 ACL.
    bool on_share = false;
    // What the name itself held: the file, or the first link on the way to
    // it (POSIX).
    std::uint64_t entry_device = 0;
    std::uint64_t entry_id = 0;
};

// An error and the name of the file it concerns, as an error line gives them.
struct Failure {
    const char* name;
    SysError error;
};

// What an operation that failed nowhere returns.
constexpr Failure NO_FAILURE = {nullptr, 0};

constexpr bool ok(const Failure& failure) {
    return failure.name == nullptr;
}

// The name an error line gives the working directory.
constexpr char DIRECTORY_NAME[] = ".";

enum class OpenResult { opened, absent, failed };

// Prepares the process for the run: the standard streams open, the signals
// that would end it where an error return is wanted instead (a closed pipe,
// a file size limit) ignored, and the interruptions of a run (Ctrl-C,
// closing the console, SIGTERM) made to remove a temporary file under way
// before the process ends by them.
void prepare_process();

// The first argument after the program's name, or nullptr when there is none,
// by the same rules on every platform and with every C runtime.
const char* first_argument(int argc, char** argv);

// Hands each name in the working directory to `found`, from one reading of
// it, as its file system's server has it now: where that is a network
// share, each name looked up on its own costs a round trip, and most of
// the 225 names of a set do not exist. False when the directory could not
// be read to its end (it may not be listed, or holds so many names that
// reading them costs more than looking up the 225): every name is then to
// be looked up on its own.
bool list_working_directory(const WorkingDirectory& directory,
                            void (*found)(const char* name, void* context), void* context);

// Opens a data file for reading, through a symbolic link if it is one. A name
// that does not exist, is not a regular file (or a link to one) or may not be
// opened counts as absent; so does a link made by anybody but the runner or
// root (root follows its own alone), anywhere on the way. `failed` means
// the system could not tell or could not open it for another reason (a read
// error, no descriptors or memory left), in `*error`. `info` describes the
// file a link leads to. The file stays open until it is replaced or the
// tool is done with it.
OpenResult open_data_file(WorkingDirectory& directory, const char* name, File* file, FileInfo* info,
                          SysError* error);

// A change time below every change time a file in the working directory can
// be given from now on, in the units of FileStamp::changed (see
// may_change_unseen), taken before a data file is opened. `claimed` is the
// temp.vrx claimed for the next conversion, or NO_FILE: on a share it tells
// the server's clock.
std::int64_t change_time_floor(File claimed);

// Waits, before the data file stamped `stamp` is read, until its file
// system stamps a change later than the file's last one, for a few seconds
// at most: a change made before the wait ends is then in what is read, and
// any later one shows in the file's stamp. False when that cannot be shown
// (another file system's clock, a change time far ahead, a clock that does
// not move, no `claimed` temp.vrx to stamp): the content is compared then.
bool wait_for_change_time_past(const FileStamp& stamp, File claimed);

// Goes back to the start of an open file, to read it again.
SysError rewind_file(File file);

// Reads up to `size` bytes (a block: the count always fits a long); returns
// how many, 0 at the end, -1 on failure.
long read_file(File file, char* buffer, std::size_t size, SysError* error);

// Writes all `size` bytes.
SysError write_file(File file, const char* data, std::size_t size);

// Flushes a written file to stable storage.
SysError flush_file(File file);

void close_file(File file);

// Gives the written temporary file `temp` what the converted file keeps of
// the data file `data` (named `name`, described by `info`) besides its
// content, so that nobody gains or loses access by the conversion: owner,
// group, permissions and what else the system keeps of a file. Where that
// cannot be done the data file is refused with an access error for `name`.
// Called once the content is written, since writing clears some of it. On
// failure the caller discards `temp`.
Failure keep_file_attributes(File data, const FileInfo& info, const char* name, File temp);

// Closes the temporary file and removes it, unless its name has come to lead
// to another file meanwhile: 0, or why it could not be removed.
SysError discard_temp_file(File temp);

// Whether the name still leads to the data file `data`, named `name`, as
// `info` describes it, unchanged: another program saved a version of its own
// meanwhile where it does not (an access error for `name`, or ENOENT where
// the name is gone). Called once the converted file is flushed, before the
// content is read again, so that the last look is as late as can be.
Failure check_data_file_unchanged(File data, const FileInfo& info, const char* name);

// Puts the flushed temporary file `temp` in place of the data file `data`,
// named `name`, in one atomic step (at every instant the name holds either
// the old or the new content; a link named `name` is replaced, not written
// through), and closes both; the name TEMP_FILE_NAME is then free, for the
// pass to claim again. Refused for `name` when another program opened the
// data file for writing since it was read (POSIX: its lease broken; Windows:
// its stamp checked again while it is held). Refused with an access error for TEMP_FILE_NAME
// when that name no longer leads to `temp`: a process that takes no part in
// the claim put a file of its own there. On failure the temporary file is
// discarded and the data file closed, whole.
Failure replace_file(File temp, File data, const FileInfo& info, const char* name);

// Makes the renames in the working directory durable, at the end of a pass,
// and the removal of the temporary file with them. A directory that cannot
// be opened for that (one the user may not list) is left as it is.
SysError sync_directory(const WorkingDirectory& directory);

// The error code the tool reports for a read-only file.
SysError access_denied_error();

// The fixed text printed for an error code.
const char* error_text(SysError error);

enum class Stream { output, error };

bool is_terminal(Stream stream);

// Writes to standard output or standard error, and returns the error that
// stopped it, if any: the caller decides what a failure means, since nothing
// the tool prints is worth stopping a conversion for. A reader that has
// closed its end of a pipe is no failure: it wants nothing more.
SysError write_stream(Stream stream, const char* data, std::size_t size);

// Bytes meant for standard output and not yet written: the first `size` of
// `data`. Bytes are added past `size` before it grows, so that a handler that
// reads it at any moment writes whole lines.
struct PendingOutput {
    const char* data;
    std::atomic<std::size_t> size;
};
static_assert(std::atomic<std::size_t>::is_always_lock_free);

// Names what standard output still holds, which the handlers of the
// interruptions `prepare_process` sets up write out before the process ends,
// so that a log shows every name listed up to then.
void keep_output_for_interruptions(const PendingOutput* output);

// Hold off the interruptions while console output writes out what it holds,
// and let them through again, so that a handler never writes it twice.
void hold_interruptions();
void allow_interruptions();
