// Only a line's first piece is looked at, and only where a line starts: a
// later piece of a long line is no line of its own, whatever it holds. A
// device's line that does not end in its first piece may hold the option
// past the piece: `whole` says so, and the caller takes the line's options
// as unknown.
#include "mount-info.h"

#include <cstdlib>
#include <cstring>

namespace {

// Whether `line` is the line of the mount of device MAJOR:MINOR, its third
// field.
bool is_mount_of(const char* line, unsigned long major, unsigned long minor) {
    const char* field = line;
    for (int skipped = 0; skipped < 2 && field; ++skipped)
        if ((field = std::strchr(field, ' '))) ++field;
    if (!field) return false;
    char* end = nullptr;
    unsigned long major_number = std::strtoul(field, &end, 10);
    if (end == field || *end != ':') return false;
    const char* minor_field = end + 1;
    unsigned long minor_number = std::strtoul(minor_field, &end, 10);
    return end != minor_field && *end == ' ' && major_number == major && minor_number == minor;
}

// Whether `option` is one of the comma-separated options that end `line`,
// past " - TYPE SOURCE ".
bool has_own_option(const char* line, const char* option) {
    // The options follow the three blanks of " - TYPE SOURCE ".
    const char* blank = std::strstr(line, " - ");
    for (int skipped = 0; skipped < 3 && blank; ++skipped)
        blank = std::strchr(blank + 1, ' ');
    if (!blank) return false;
    std::size_t length = std::strlen(option);
    for (const char* at = blank + 1; *at != '\0' && *at != '\n';) {
        std::size_t span = std::strcspn(at, ",\n");
        if (span == length && std::strncmp(at, option, length) == 0) return true;
        at += span;
        if (*at == ',') ++at;
    }
    return false;
}

} // namespace

bool scan_mount_piece(MountScan& scan, const char* piece, const char* option) {
    bool ends_line = std::strchr(piece, '\n') != nullptr;
    if (scan.line_start && is_mount_of(piece, scan.major, scan.minor)) {
        scan.found = true;
        scan.whole = ends_line;
        scan.has_option = has_own_option(piece, option);
        return true;
    }
    scan.line_start = ends_line;
    return false;
}
