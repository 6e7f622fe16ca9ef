// Who goes next: at each point the options (each run that can go, the
// editor, the kill of run A) and what each costs in preemptions, and one
// schedule run from scratch to its end along a given path.
#pragma once

#include "explore.h"

#include <cstddef>
#include <random>
#include <vector>

namespace explorer {

// The path a schedule takes: the threads of `forced` first, one a step (a
// schedule replayed); then, at each point with more than one option, the
// option of `prefix` (a schedule of the search, taken up to its last
// choice); then the first option within the bound, or one drawn by `draw`.
struct Path {
    const std::vector<int>& forced;
    const std::vector<std::size_t>& prefix;
    std::mt19937* draw = nullptr;
};

// Runs one schedule from scratch and checks it.
Outcome run_schedule(Explorer& x, const Scenario& s, const std::vector<Forms>& forms,
                     const Path& path, bool trace);
// The next schedule depth first: the deepest choice with an option left
// within the bound takes it. False when every schedule has been run.
bool next_prefix(const Options& o, const Outcome& done, std::vector<std::size_t>* prefix);

} // namespace explorer
