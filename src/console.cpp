#include "console.h"

#include "platform.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char LINE_END[] = "\r\n";

// The name an error line gives standard output.
constexpr char OUTPUT_NAME[] = "standard output";

// What standard output holds, reached by the interruptions' handlers
// (keep_output_for_interruptions), and the first failure to write it:
// nothing is written after one, so that the listing a reader gets has no
// gap.
struct ConsoleOutput {
    char block[CONSOLE_BLOCK_SIZE];
    PendingOutput pending;
    SysError error;
};
ConsoleOutput output{{}, {output.block, 0}, 0};

// Writes out what standard output holds. Interruptions are held off
// meanwhile: a handler that wrote it out too would write it twice.
void write_out() {
    hold_interruptions();
    std::size_t size = output.pending.size.load();
    if (output.error == 0) output.error = write_stream(Stream::output, output.block, size);
    output.pending.size.store(0);
    allow_interruptions();
}

// Copies bytes in after the `filled` that the block holds, past the size a
// handler reads, writing out each block that fills; returns what the block
// then holds. The caller lets the size take the bytes in once its line is
// whole, so that a handler writes whole lines without being held off.
std::size_t append_output(std::size_t filled, const char* data, std::size_t size) {
    while (size > 0 && output.error == 0) {
        std::size_t n = std::min(size, CONSOLE_BLOCK_SIZE - filled);
        std::memcpy(output.block + filled, data, n);
        filled += n;
        data += n;
        size -= n;
        if (filled == CONSOLE_BLOCK_SIZE) {
            output.pending.size.store(filled);
            write_out();
            filled = 0;
        }
    }
    return filled;
}

} // namespace

void prepare_output() {
    keep_output_for_interruptions(&output.pending);
}

void print_line(const char* text) {
    static const bool terminal = is_terminal(Stream::output);
    std::size_t filled = append_output(output.pending.size.load(), text, std::strlen(text));
    output.pending.size.store(append_output(filled, LINE_END, 2));
    if (terminal) write_out();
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
    write_out();
    if (output.error == 0) return true;
    print_error_line(OUTPUT_NAME, error_text(output.error));
    return false;
}
