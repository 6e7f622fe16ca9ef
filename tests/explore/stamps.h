// The file system's time in a scenario with a tick: the explorer stamps each
// file a step changed with the virtual time of that step, in a table the
// preload library reads (StampTable), so that two changes in one tick look
// alike whatever the real clock did.
#pragma once

#include "explore.h"

#include <cstdint>
#include <string>

namespace explorer {

// The table, in a file at `path` that the explorer and each run map.
bool map_stamp_table(Explorer& x, const std::string& path);
// Stamps the file `inode` with the virtual time now: its change time, and
// its modification time too where its content changed.
void stamp(const Run& r, std::uint64_t inode, bool modified);
// Every file of the directory not stamped yet was made now.
void stamp_new_files(const Run& r);
// The file a run's next call changes, and whether its content: its
// descriptor's file, or the file under the name it is about.
bool changed_by(const Run& r, int thread, std::uint64_t* inode, bool* content);

} // namespace explorer
