#include "console.h"

#include "platform.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char LINE_END[] = "\r\n";

// The name an error line gives standard output.
constexpr char OUTPUT_NAME[] = "standard output";

// What standard output holds, which an interruption writes out; changed only
// while interruptions are held off.
char output_block[CONSOLE_BLOCK_SIZE];
PendingOutput output{output_block, 0};

// The first failure to write standard output. Nothing is written to it after
// one, so that the listing a reader gets has no gap.
SysError output_error = 0;

// The caller holds off interruptions.
void write_out() {
    if (output_error == 0) output_error = write_stream(Stream::output, output_block, output.size);
    output.size = 0;
}

// The caller holds off interruptions.
void append_output(const char* data, std::size_t size) {
    while (size > 0 && output_error == 0) {
        std::size_t n = std::min(size, CONSOLE_BLOCK_SIZE - output.size);
        std::memcpy(output_block + output.size, data, n);
        output.size += n;
        data += n;
        size -= n;
        if (output.size == CONSOLE_BLOCK_SIZE) write_out();
    }
}

} // namespace

void prepare_output() {
    keep_output_for_interruptions(&output);
}

void print_line(const char* text) {
    static const bool terminal = is_terminal(Stream::output);
    hold_interruptions();
    append_output(text, std::strlen(text));
    append_output(LINE_END, 2);
    if (terminal) write_out();
    allow_interruptions();
}

void print_error_line(const char* name, const char* text) {
    char line[256];
    std::size_t used = 0;
    for (const char* part : {name, ": ", text, LINE_END}) {
        std::size_t n = std::min(std::strlen(part), sizeof line - used);
        // The line is written by its length, never read as a C string.
        std::memcpy(line + used, part, n); // NOLINT(bugprone-not-null-terminated-result)
        used += n;
    }
    write_stream(Stream::error, line, used);
}

bool finish_output() {
    hold_interruptions();
    write_out();
    allow_interruptions();
    if (output_error == 0) return true;
    print_error_line(OUTPUT_NAME, error_text(output_error));
    return false;
}
