// The explorer's own reads and writes of the scratch files, and the tool run
// alone, outside any schedule.
#pragma once

#include "explore.h"

#include <string>
#include <sys/types.h>

namespace explorer {

// The whole file under `path`, not following a link and not waiting on a FIFO.
bool read_file(const std::string& path, std::string* bytes);
bool write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);
void remove_tree(const std::string& path);
// The tool run alone in `dir`, without the preload library, with `option`,
// its output and errors to `output`; its status as std::system gives it.
int run_alone(const Options& o, const std::string& dir, const char* option,
              const std::string& output);

} // namespace explorer
