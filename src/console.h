// Console output. Every line ends in CR LF. Standard output is written
// through on a terminal and in blocks of CONSOLE_BLOCK_SIZE bytes otherwise,
// and what it still holds is written out when the run is interrupted; the
// error line is written at once, in one piece.
#pragma once

#include <cstddef>

inline constexpr std::size_t CONSOLE_BLOCK_SIZE = 4096;

// Hands what standard output holds to the handlers of the run's
// interruptions, once the process is prepared for them.
void prepare_output();

void print_line(const char* text);
void print_error_line(const char* name, const char* text);

// Writes out whatever standard output still holds, at the end of the run.
// False when some of the listing could not be written, after an error line
// that names standard output and gives the reason.
bool finish_output();
