// The promises checked after every schedule, each a function named for
// what it holds the runs to (invariants.cpp); `check` is the list of them.
#pragma once

#include "explore.h"

#include <string>

namespace explorer {

// Checks what the schedule left against every promise; "" when each held,
// else one line a broken promise ("  ...\n"). Sets outcome->summary, the
// final state, by which distinct outcomes are counted.
std::string check(const Run& r, Outcome* outcome);
// The scenario's later run, alone and without the preload library, through
// the last run's path: it must convert each file as the tool alone converts
// what the server holds. "" when it did, or when the scenario has none.
std::string a_later_run_converts_what_the_server_holds(const Run& r);

} // namespace explorer
