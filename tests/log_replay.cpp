// Replays a log of block writes (see write_log.h) onto a copy of the device's
// starting image, to rebuild the disk as a power cut could have left it.
//
//   log_replay list LOG
//       one line per entry: index, flags, first sector, sectors, mark text
//   log_replay plan LOG [--singles N] [--subsets N] [--seed N]
//       the crash states to check, one a line:
//       LABEL LAST-MARK SPAN-START END [LEFT-OUT...]   (LAST-MARK "-" for none)
//   log_replay apply LOG IMAGE BEGIN END [LEFT-OUT...]
//       writes entries BEGIN to END-1 onto IMAGE, but the ones left out
#include "write_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr char USAGE[] = "usage: log_replay list LOG\n"
                         "       log_replay plan LOG [--singles N] [--subsets N] [--seed N]\n"
                         "       log_replay apply LOG IMAGE BEGIN END [LEFT-OUT...]\n";

bool parse_number(const char* text, std::uint64_t& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

std::string flag_names(std::uint64_t flags) {
    constexpr struct {
        std::uint64_t flag;
        const char* name;
    } NAMES[] = {{LOG_FLUSH, "flush"},
                 {LOG_FUA, "fua"},
                 {LOG_DISCARD, "discard"},
                 {LOG_MARK, "mark"},
                 {LOG_METADATA, "metadata"}};
    std::string names;
    for (const auto& name : NAMES)
        if (flags & name.flag) names.append(names.empty() ? "" : ",").append(name.name);
    return names.empty() ? "write" : names;
}

int list(const WriteLog& log) {
    for (std::size_t i = 0; i < log.entries.size(); ++i) {
        const LogEntry& entry = log.entries[i];
        std::printf("%zu %s %llu %llu%s%s\n", i, flag_names(entry.flags).c_str(),
                    static_cast<unsigned long long>(entry.sector),
                    static_cast<unsigned long long>(entry.sectors), entry.mark.empty() ? "" : " ",
                    entry.mark.c_str());
    }
    return 0;
}

int plan(const WriteLog& log, int argc, char** argv) {
    StateLimits limits;
    for (int i = 0; i + 1 < argc; i += 2) {
        std::uint64_t value = 0;
        if (!parse_number(argv[i + 1], value)) return std::fputs(USAGE, stderr), 2;
        if (std::strcmp(argv[i], "--singles") == 0)
            limits.singles_per_span = value;
        else if (std::strcmp(argv[i], "--subsets") == 0)
            limits.subsets_per_span = value;
        else if (std::strcmp(argv[i], "--seed") == 0)
            limits.seed = value;
        else
            return std::fputs(USAGE, stderr), 2;
    }
    if (argc % 2 != 0) return std::fputs(USAGE, stderr), 2;
    for (const CrashState& state : plan_crash_states(log, limits)) {
        std::printf("%s %s %zu %zu", state.label.c_str(),
                    state.last_mark.empty() ? "-" : state.last_mark.c_str(), state.span_start,
                    state.end);
        for (std::size_t index : state.skipped)
            std::printf(" %zu", index);
        std::printf("\n");
    }
    return 0;
}

int apply(const WriteLog& log, int log_fd, int argc, char** argv) {
    std::vector<std::uint64_t> numbers(static_cast<std::size_t>(argc > 1 ? argc - 1 : 0));
    for (std::size_t i = 0; i < numbers.size(); ++i)
        if (!parse_number(argv[i + 1], numbers[i])) return std::fputs(USAGE, stderr), 2;
    if (numbers.size() < 2) return std::fputs(USAGE, stderr), 2;
    int image_fd = open(argv[0], O_WRONLY | O_CLOEXEC);
    if (image_fd < 0) {
        std::fprintf(stderr, "log_replay: %s: %s\n", argv[0], std::strerror(errno));
        return 1;
    }
    std::vector<std::size_t> skipped(numbers.begin() + 2, numbers.end());
    std::string error;
    bool replayed = replay_entries(log, log_fd, image_fd, numbers[0], numbers[1], skipped, error);
    if (close(image_fd) != 0 && replayed) error = std::strerror(errno), replayed = false;
    if (!replayed) std::fprintf(stderr, "log_replay: %s: %s\n", argv[0], error.c_str());
    return replayed ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return std::fputs(USAGE, stderr), 2;
    int log_fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    WriteLog log;
    std::string error = log_fd < 0 ? std::strerror(errno) : "";
    if (log_fd < 0 || !read_write_log(log_fd, log, error)) {
        std::fprintf(stderr, "log_replay: %s: %s\n", argv[2], error.c_str());
        return 1;
    }
    std::string command = argv[1];
    if (command == "list") return list(log);
    if (command == "plan") return plan(log, argc - 3, argv + 3);
    if (command == "apply") return apply(log, log_fd, argc - 3, argv + 3);
    return std::fputs(USAGE, stderr), 2;
}
