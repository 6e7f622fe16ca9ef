// The scenarios: who runs, in what directory, with what leftover or third
// process, and what each may leave; the data files' own contents.
#pragma once

#include "explore.h"

#include <span>
#include <string>

namespace explorer {

std::span<const Scenario> scenarios();

// The runs' outcomes the invariant holds them to: only runs meet (no
// editor, no kill, no leftover a run may not clear).
bool only_runs_meet(const Scenario& s);
// A leftover no run may remove: each run meets it at its first conversion.
bool leftover_refused(const Scenario& s);
bool downgrades(const Scenario& s); // some run of it downgrades

// The threads of a schedule: the runs 0.., then the editor, then the kill of run A.
int editor_thread(const Scenario& s);
int kill_thread(const Scenario& s);
int editor_steps(Editor kind);
std::string thread_token(const Scenario& s, int thread); // "A", "B", "E", "xA"

std::string data_name(int number);
std::string original_content(int number);
std::string edited(const std::string& content); // the editor's edit of a content

// The scenario's directory made afresh: its data files and its leftover.
bool setup_directory(Run& r);
// Whether the scenario's leftover is still there as it was made.
bool leftover_as_it_was(const Run& r);
// The editor's next step.
void editor_step(Run& r);

} // namespace explorer
