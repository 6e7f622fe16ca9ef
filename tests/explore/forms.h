// What each data file may hold after any schedule: its content, the
// editor's version of it, and every conversion of either that the runs'
// options reach, as the tool makes them alone.
#pragma once

#include "explore.h"

#include <string>
#include <vector>

namespace explorer {

// The tool's conversion of one file's content with `option`, run alone
// without the preload library (each asked once a search: x.conversions).
std::string converted(Explorer& x, int number, const std::string& content, const char* option);
std::vector<Forms> forms_of(Explorer& x, const Scenario& s);
// "original", "upgraded" or "converted", "edited-" before it where the edit is kept.
std::string form_label(const Forms& f, const std::string& content);

} // namespace explorer
