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
// The explorer's exit statuses.
constexpr int HELD = 0;   // every schedule held
constexpr int BROKEN = 1; // a schedule broke the invariant
constexpr int USAGE = 2;  // a wrong command line, or a schedule that cannot be read
// The explorer lost track of a schedule (Outcome::lost_track): its own
// failure, never a broken schedule.
constexpr int LOST_TRACK = 3;

// Prints the explorer's own failure at a schedule it lost track of.
void report_lost_track(const Scenario& s, const Outcome& lost);
// Runs the schedule of --replay once, traced; its status.
int replay(Explorer& x, const Scenario& s, const std::vector<Forms>& forms);

} // namespace explorer
