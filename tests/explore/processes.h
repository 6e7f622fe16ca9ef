// The runs of a schedule as processes of the real tool under the preload
// library: each is started, stopped at its first point, let go one call at
// a time, and ended; the editor's steps and the kill of run A are steps too.
#pragma once

#include "explore.h"

#include <cstdint>
#include <string>

namespace explorer {

// Starts run `index` and waits for its first point; the runs' real time
// starts at `realtime_base`.
bool start_process(Run& r, int index, std::int64_t realtime_base);
// One step of `step`'s thread (PAUSED: after a long pause), noting what the
// checks need to know of it, and the next point of the run that went.
void go(Run& r, int step);
// Every run still alive is killed; the explorer's own holds are let go.
void end_processes(Run& r);
// "A rename temp.vrx -> vuro001.vrx": the call `thread` is about to make.
std::string describe_point(const Run& r, int thread);
// The name of the file under a process's descriptor.
std::string fd_name(pid_t pid, int fd);

} // namespace explorer
