// A schedule as text, "A12 B3 +A40 xA B9" (run lengths; "+" a step taken
// after a long pause, "xA" the kill of run A), run again step for step:
// alone (--replay), or to report a broken schedule found by the search.
#pragma once

#include "explore.h"

#include <string>
#include <vector>

namespace explorer {

std::string schedule_text(const Scenario& s, const std::vector<int>& threads);
bool parse_schedule(const Scenario& s, const std::string& text, std::vector<int>* threads);
// Prints the broken schedule `found`: what broke, the command that replays
// it, each run's output and its steps.
void report(Explorer& x, const Scenario& s, const std::vector<Forms>& forms, const Outcome& found);
// Runs the schedule of --replay once, traced; true when every check held.
bool replay(Explorer& x, const Scenario& s, const std::vector<Forms>& forms);

} // namespace explorer
