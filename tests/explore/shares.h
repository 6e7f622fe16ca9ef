// The runs on a share (--through): each run's path to the scenario's
// directory, a directory of its own for each schedule, and the server's
// clock and the clients' caches made alike for every schedule.
#pragma once

#include "explore.h"

#include <string>

namespace explorer {

// Whether the runs work through a share's client mounts (--through).
bool on_share(const Options& o);
// The scenario's directory through the `index`th scratch path of the
// comma-separated `paths` (--through), or the explorer's own path to it.
std::string seen_through(const Run& r, const std::string& paths, int index);
// The scenario's directory for the next schedule.
std::string next_directory(Explorer& x);
// The calls that stamp nothing on a share's server: looks, locks, sleeps.
bool stamps_nothing(const char* call);
// Waits until the server's clock has moved on from the last step's stamps.
void let_server_clock_tick();
// Drops the clients' cached names and attributes of files nobody holds.
void forget_client_caches();

} // namespace explorer
