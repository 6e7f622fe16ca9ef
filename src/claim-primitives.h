// The few services the claim of temp.vrx (temp-claim.cpp, written once for
// every platform) is built on, which each platform provides in its own
// temp-file.cpp. Only the claim calls them.
#pragma once

#include "platform.h"

#include <cstdint>

// The working directory, opened for the pass into `*directory`: what its
// file system is, and what the pass is marked on (POSIX: the directory's
// descriptor; Windows: a named mutex for its identity). An error is the
// run's. Closing it lets the mark go.
SysError open_working_directory(WorkingDirectory* directory);
void close_working_directory(WorkingDirectory& directory);

// True where the directory is a network share that other machines may use:
// their runs never step aside for this one's.
bool directory_is_shared(const WorkingDirectory& directory);

enum class Mark { marked, held_elsewhere, not_marked };

// Marks this run's pass on the directory, for the runs of this machine alone;
// `held_elsewhere` when another process holds the mark, `not_marked` where
// it cannot be taken at all; `directory.marked` once it is held. Marking
// again a marked pass changes nothing.
Mark mark_pass(WorkingDirectory& directory);

enum class Made { made, name_taken, failed };

// Makes TEMP_FILE_NAME a new, empty file open as `*temp`, only where the name
// is free. Windows: the handle shares neither writing nor deletion, so that
// nobody else can write, remove or rename the file while it is open.
Made make_temp_file(File* temp, SysError* error);

enum class Hold { held, held_elsewhere, unavailable };

// Holds this run's new file so that every other run sees it held (POSIX: a
// write lock the file system's server keeps; Windows: the handle itself
// already does). `unavailable`: the file system keeps no such locks.
Hold hold_temp_file(File temp);

enum class Named { this_file, another_file, nothing, failed };

// Which file TEMP_FILE_NAME leads to, compared with the open file `file`, as
// the file system's server has it now rather than as a client remembers it,
// making nothing on the way. `failed` (the system could not tell) leaves the
// error in `*error`.
Named temp_name_leads_to(const WorkingDirectory& directory, File file, SysError* error);

enum class Leftover { gone, regular, being_made, read_only, directory, not_a_file, failed };

// What is under TEMP_FILE_NAME, looked at right after an exclusive create of
// it was refused, without opening it: `regular`, a file this run may write;
// `being_made`, another run's new file that its file system shows before it
// has its mode (NFS). The refusals (`read_only`, `directory`, `not_a_file`:
// a symbolic link, FIFO, socket or device) and `failed` leave the error to
// report in `*error`.
Leftover look_at_leftover(const WorkingDirectory& directory, SysError* error);

enum class Holder { nobody, a_run, a_reader, gone, failed };

// Opens the regular file under TEMP_FILE_NAME as `*leftover` and tells who
// holds it. `nobody`: no run does, and now this one holds it so that no
// other run can take it for a leftover at the same time. `a_run`: a run (or
// anybody else who may write it) holds it as a run holds its own. `a_reader`:
// only readers hold it, and the error to report is in `*error`; `*leftover`
// is open where this run may still remove it, as now it holds it against
// every other run that could be removing it (POSIX, on a local file system:
// read-locked, and held with flock, which every run removing a leftover
// under a reader takes; whoever else holds that is taken for a run), and
// NO_FILE where it may not while a reader holds it (on a share; Windows).
// `gone`: the name has come to lead to something else. `failed`: `*error`,
// an access error or the system's.
Holder take_leftover(const WorkingDirectory& directory, File* leftover, SysError* error);

// Removes the name TEMP_FILE_NAME while it leads to the open file `file`,
// never anything another process put under it: 0, or why the file could not
// be removed. POSIX: checked and removed by name, so sound only while this
// run holds `file` against every other run; async-signal-safe. Windows:
// through the handle, which shares no deletion.
SysError remove_temp_if_named(File file);

// The error a run that finds another run at work reports.
SysError another_run_error();

std::int64_t milliseconds_now();
void pause_for(std::int64_t milliseconds);

// The interruptions wait while a claim is made, so that their handler finds
// either no file under way or one known to be this run's; the claimed file,
// or NO_FILE, is recorded for it as they are let through again.
void hold_interruptions_while_claiming();
void allow_interruptions_once_claimed(File claimed);
