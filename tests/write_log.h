// Logs of the writes that reached a block device, in the format the kernel's
// log-writes device-mapper target records (qemu's blklogwrites driver writes
// the same): a super block at byte 0, then one sector per entry, which holds
// the entry and the text of a mark, followed by the sectors written. Reading
// such a log, replaying spans of it onto a copy of the device's starting image,
// and choosing the crash states worth checking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::uint64_t WRITE_LOG_MAGIC = 0x6a736677736872;
constexpr std::uint64_t WRITE_LOG_VERSION = 1;

// Entry flags. A FLUSH entry is logged once the flush completed: every entry
// before it reached stable storage. A FUA write was stable when it completed.
// Plain writes and discards between two flushes may have reached the disk in
// any combination.
constexpr std::uint64_t LOG_FLUSH = 1 << 0;
constexpr std::uint64_t LOG_FUA = 1 << 1;
constexpr std::uint64_t LOG_DISCARD = 1 << 2;
constexpr std::uint64_t LOG_MARK = 1 << 3;
constexpr std::uint64_t LOG_METADATA = 1 << 4;

struct LogEntry {
    std::uint64_t sector = 0;  // first sector written, in the log's sector size
    std::uint64_t sectors = 0; // sectors written or discarded
    std::uint64_t flags = 0;
    std::uint64_t data_offset = 0; // where the data written begins in the log, in bytes
    std::string mark;              // the text of a MARK entry
};

struct WriteLog {
    std::uint32_t sector_size = 0;
    std::vector<LogEntry> entries;
};

// Reads the entries of the log open as `fd`; false with `error` set when it
// is not such a log or ends before its last entry.
bool read_write_log(int fd, WriteLog& log, std::string& error);

// Writes entries [begin, end) of `log` (open as `log_fd`) onto the image open
// as `image_fd`, in log order, except those listed in `skipped`. A discard
// leaves zeros. False with `error` set on a failed read or write.
bool replay_entries(const WriteLog& log, int log_fd, int image_fd, std::size_t begin,
                    std::size_t end, const std::vector<std::size_t>& skipped, std::string& error);

// One state the disk can be found in after a power cut: entries before
// `span_start` all applied, then those of [span_start, end) but `skipped`.
// Every state of one span between flushes shares `span_start`, so that an
// image replayed up to it serves them all.
struct CrashState {
    std::string label;
    std::size_t span_start = 0;
    std::size_t end = 0;
    std::vector<std::size_t> skipped;
    std::string last_mark; // the last mark before `end`, "" if none
};

struct StateLimits {
    std::size_t singles_per_span = SIZE_MAX; // states with one write of a span missing
    std::size_t subsets_per_span = 0;        // states with a random set of them missing
    std::uint64_t seed = 1;
};

// The states to check, ordered by span: every prefix of the log that ends at a
// FLUSH, just before one, at a FUA write or at a mark, one prefix in the middle
// of each span between flushes; then, for each span, the whole span with single
// plain writes left out and with random subsets of them left out. A write that
// later writes of its span overwrite whole is never left out alone, and states
// that give the same disk and follow the same mark are checked once.
std::vector<CrashState> plan_crash_states(const WriteLog& log, const StateLimits& limits);
