#include "format.h"

#include <cstdio>

namespace {

constexpr std::int32_t VER200 = 200;
constexpr std::int32_t VER210 = 210;

// Exactly the six C-locale white space bytes; nothing from 0x80 up.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

enum class Scan { number, no_digits, overflow };

// Reads one integer from `*pos`: white space, an optional sign that must be
// followed directly by a digit, then digits. Advances `*pos` past the digits.
Scan scan_integer(std::string_view line, std::size_t* pos, std::int32_t* value) {
    std::size_t i = *pos;
    while (i < line.size() && is_space(line[i]))
        ++i;
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
    if (i == line.size() || !is_digit(line[i])) return Scan::no_digits;
    // One past INT32_MAX, so that the most negative value still fits.
    constexpr std::int64_t limit = std::int64_t{INT32_MAX} + 1;
    std::int64_t magnitude = 0;
    bool overflow = false;
    for (; i < line.size() && is_digit(line[i]); ++i) {
        magnitude = magnitude * 10 + (line[i] - '0');
        if (magnitude > limit) {
            overflow = true;
            magnitude = limit + 1; // keep consuming digits without growing
        }
    }
    *pos = i;
    if (overflow || (!negative && magnitude == limit)) return Scan::overflow;
    *value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return Scan::number;
}

// True when a CR inside the line is followed by more than white space: the
// file's lines end in CR alone, and what looks like one header line is the
// whole text, body included.
bool has_cr_line_ends(std::string_view line) {
    const std::size_t cr = line.find('\r');
    if (cr == std::string_view::npos) return false;
    for (char c : line.substr(cr + 1))
        if (!is_space(c)) return true;
    return false;
}

bool read_ver200_line(int index, std::string_view line, std::int32_t* value) {
    std::int32_t number = 0;
    if (has_cr_line_ends(line) || !read_leading_integer(line, &number)) return false;
    if (index == 0) return number == VER200;
    *value = number;
    return true;
}

bool read_ver210_line(int, std::string_view line, std::int32_t* value) {
    std::int32_t version = 0;
    return !has_cr_line_ends(line) && read_two_integers(line, &version, value) && version == VER210;
}

std::size_t write_ver200(std::int32_t value, int, char* text) {
    return static_cast<std::size_t>(
        std::snprintf(text, HEADER_TEXT_SIZE, "%d\n%d\n", VER200, value));
}

std::size_t write_ver210(std::int32_t value, int number, char* text) {
    return static_cast<std::size_t>(
        std::snprintf(text, HEADER_TEXT_SIZE, "%d %d %d\n", VER210, value, number));
}

} // namespace

const HeaderLayout VER200_LAYOUT = {2, read_ver200_line, write_ver200};
const HeaderLayout VER210_LAYOUT = {1, read_ver210_line, write_ver210};

void data_file_name(int number, char (&name)[NAME_BUFFER_SIZE]) {
    // The name of any file number fits the buffer: the count is not needed.
    static_cast<void>(std::snprintf(name, sizeof name, NAME_PATTERN, number));
}

int data_file_number(std::string_view name) {
    // The digits stand where the name pattern has its "%03d"; the name built
    // from them must be this one but for the case of its letters.
    const std::size_t DIGITS_AT = std::string_view(NAME_PATTERN).find('%');
    constexpr std::size_t DIGITS = 3;
    if (name.size() < DIGITS_AT + DIGITS) return -1;
    int number = 0;
    for (std::size_t i = DIGITS_AT; i < DIGITS_AT + DIGITS; ++i) {
        if (!is_digit(name[i])) return -1;
        number = number * 10 + (name[i] - '0');
    }
    if (number >= FILE_COUNT) return -1;
    char built[NAME_BUFFER_SIZE];
    data_file_name(number, built);
    const std::string_view expected = built;
    if (name.size() != expected.size()) return -1;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (ascii_lower(name[i]) != expected[i]) return -1;
    return number;
}

bool read_leading_integer(std::string_view line, std::int32_t* value) {
    std::size_t pos = 0;
    *value = 0;
    return scan_integer(line, &pos, value) != Scan::overflow;
}

bool read_two_integers(std::string_view line, std::int32_t* first, std::int32_t* second) {
    std::size_t pos = 0;
    return scan_integer(line, &pos, first) == Scan::number &&
           scan_integer(line, &pos, second) == Scan::number;
}
