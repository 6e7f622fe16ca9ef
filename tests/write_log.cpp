/*
 * Decodes a recorded log of block-device writes, applies ranges of it to a disk image, and picks
 * the prefixes and subsets of it that stand for power cuts. read_write_log must run first: it
 * fills the WriteLog, where each entry keeps only the offset of its data, so replay_entries needs
 * the same log file still open to fetch the bytes. plan_crash_states works on the entries alone
 * and touches no file. Its Planner walks the log flush by flush and drops states already planned.
 * Failures come back as false with a message in `error`.
 */
#include "write_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Three 8-byte fields and one of 4 bytes.
constexpr std::size_t SUPER_SIZE = 28; // magic, version, entry count, sector size
// Four 8-byte fields; a mark's text starts right after them, in the same sector.
constexpr std::size_t ENTRY_SIZE = 32; // sector, sectors, flags, data length
// Also the size of read_entry's stack buffer, so read_write_log must refuse larger sectors before
// any entry is read.
constexpr std::uint32_t LARGEST_SECTOR = 65536;

// Little-endian, whatever the processor.
std::uint64_t little_endian(const unsigned char* bytes, int size) {
    std::uint64_t value = 0;
    // Starts at the highest byte: 34 12 (hex) gives 0x12, then 0x1234.
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

bool read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t got = pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the end of the file, which fails as an error does: a partly filled buffer is
        // never reported as success.
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool write_at(int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (size > 0) {
        ssize_t done = pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        bytes += done;
        size -= static_cast<std::size_t>(done);
        offset += static_cast<std::uint64_t>(done);
    }
    return true;
}

bool failed(std::string& error, const std::string& what) {
    error = what;
    return false;
}

// Reads entry `index`, which begins at byte `offset` of the log.
bool read_entry(int fd, const WriteLog& log, std::uint64_t offset, LogEntry& entry,
                std::string& error) {
    unsigned char sector[LARGEST_SECTOR];
    // The caller appends each entry after reading it, so the size of the list is the index of the
    // entry being read.
    if (!read_at(fd, sector, log.sector_size, offset))
        return failed(error, "the log ends inside entry " + std::to_string(log.entries.size()));
    entry.sector = little_endian(sector, 8);
    entry.sectors = little_endian(sector + 8, 8);
    entry.flags = little_endian(sector + 16, 8);
    entry.data_offset = offset + log.sector_size;
    if (entry.flags & LOG_MARK) {
        // The recorded length is capped at what the sector can hold, 480 bytes for a sector of
        // 512.
        std::uint64_t length =
            std::min<std::uint64_t>(little_endian(sector + 24, 8), log.sector_size - ENTRY_SIZE);
        entry.mark.assign(reinterpret_cast<const char*>(sector + ENTRY_SIZE), length);
        entry.mark.resize(std::strlen(entry.mark.c_str())); // the kernel pads it with NULs
    }
    return true;
}

// Discards count, since they change the disk; marks and flushes without sectors do not.
bool has_data(const LogEntry& entry) {
    return entry.sectors > 0 && !(entry.flags & LOG_MARK);
}

// A write that may reach the disk or not, independently of the others of its span.
bool is_plain_write(const LogEntry& entry) {
    return has_data(entry) && !(entry.flags & (LOG_FLUSH | LOG_FUA));
}

// Disjoint sector ranges, start to end, merged where they meet.
using SectorRanges = std::map<std::uint64_t, std::uint64_t>;

// As the ranges are disjoint and merged, only the last one beginning at or before `start` can hold
// the whole of [start, end). With {4: 8}, 5 to 7 is covered and 5 to 9 is not.
bool covers(const SectorRanges& ranges, std::uint64_t start, std::uint64_t end) {
    auto after = ranges.upper_bound(start);
    return after != ranges.begin() && std::prev(after)->second >= end;
}

// Absorbs the range before if it reaches `start`, then those after that begin by `end`. Adding 3
// to 5 to {1: 3, 5: 6} first grows to 1 to 5, then swallows 5 to 6 and leaves {1: 6}. covers()
// relies on this merging.
void add_range(SectorRanges& ranges, std::uint64_t start, std::uint64_t end) {
    auto at = ranges.upper_bound(start);
    if (at != ranges.begin() && std::prev(at)->second >= start) {
        --at;
        start = at->first;
        end = std::max(end, at->second);
        at = ranges.erase(at);
    }
    while (at != ranges.end() && at->first <= end) {
        end = std::max(end, at->second);
        at = ranges.erase(at);
    }
    ranges.emplace(start, end);
}

// The plain writes of [start, end) that can make a difference when left out
// alone: those that no later entry of the span overwrites whole.
std::vector<std::size_t> writes_that_show(const WriteLog& log, std::size_t start, std::size_t end) {
    std::vector<std::size_t> shown;
    SectorRanges later;
    // Going backwards, `later` holds exactly what the entries after `i` touch. FUA writes,
    // discards and a flush's data within the span hide earlier writes too, though only plain ones
    // are listed.
    for (std::size_t i = end; i-- > start;) {
        const LogEntry& entry = log.entries[i];
        if (!has_data(entry)) continue;
        std::uint64_t last = entry.sector + entry.sectors;
        if (is_plain_write(entry) && !covers(later, entry.sector, last)) shown.push_back(i);
        add_range(later, entry.sector, last);
    }
    std::reverse(shown.begin(), shown.end());
    return shown;
}

struct Planner {
    const WriteLog& log;
    // Element n is the mark in force after the first n entries, so there is one element more than
    // entries.
    std::vector<std::string> last_mark; // for each prefix length
    std::set<std::string> seen;
    std::vector<CrashState> states;

    // The shortest prefix that gives the same disk as the first `end` entries.
    std::size_t trimmed(std::size_t end) const {
        // Trailing marks and empty flushes leave the disk as it was, so prefixes that differ only
        // by them share a key in add().
        while (end > 0 && !has_data(log.entries[end - 1]))
            --end;
        return end;
    }

    void add(const std::string& label, std::size_t span_start, std::size_t end,
             std::vector<std::size_t> skipped = {}) {
        // Disk content and mark together identify a state. If entry 2 is an empty flush, ends 3
        // and 2 both trim to 2, and the second is dropped; the first label added wins.
        std::string key = std::to_string(trimmed(end)) + " " + last_mark[end];
        for (std::size_t index : skipped)
            key.append(" ").append(std::to_string(index));
        if (!seen.insert(key).second) return;
        states.push_back({label, span_start, end, std::move(skipped), last_mark[end]});
    }

    // The states of the span [start, end) with some of its writes lost.
    void add_lost_writes(std::size_t start, std::size_t end, const StateLimits& limits) {
        std::vector<std::size_t> candidates = writes_that_show(log, start, end);
        std::string span = std::to_string(end);
        std::size_t singles = std::min(limits.singles_per_span, candidates.size());
        for (std::size_t n = 0; n < singles; ++n) {
            // Spreads a limited number of picks evenly: 2 out of 5 candidates takes positions 0
            // and 2. With no limit, each candidate is taken once.
            std::size_t index = candidates[n * candidates.size() / singles];
            add("lost-" + std::to_string(index) + "-before-" + span, start, end, {index});
        }
        if (candidates.size() < 2) return;
        // Mixing in `end` gives each span its own sequence, while the same seed and log repeat the
        // same plan.
        std::mt19937_64 random(limits.seed ^ (end * 0x9e3779b97f4a7c15));
        for (std::size_t n = 0; n < limits.subsets_per_span; ++n) {
            std::vector<std::size_t> lost;
            for (std::size_t index : candidates)
                if (random() & 1) lost.push_back(index);
            // Losing nothing is the plain prefix that add_span has already added. Draws passed
            // over here, or found in `seen`, still use up a turn, so fewer subsets than the limit
            // may result.
            if (lost.empty() || lost.size() == candidates.size()) continue;
            add("subset-" + std::to_string(n) + "-before-" + span, start, end, std::move(lost));
        }
    }

    // The states of the span [start, end) that `end` closes: a flush, or the
    // end of the log. The flush's own state comes first, so that it keeps its
    // name where its entry carries no data and the state just before is the same.
    void add_span(std::size_t start, std::size_t end, const StateLimits& limits) {
        std::string at = std::to_string(end);
        // For the span from 3 to 9 this is the prefix ending at 6.
        if (end - start >= 2) add("middle-" + at, start, start + (end - start) / 2);
        // When a flush closes the span it is entry `end`, so its prefix is one longer; at the end
        // of the log there is none.
        if (end < log.entries.size()) add("flush-" + at, start, end + 1);
        add("before-" + at, start, end);
        add_lost_writes(start, end, limits);
    }
};

} // namespace

bool read_write_log(int fd, WriteLog& log, std::string& error) {
    unsigned char super[SUPER_SIZE];
    if (!read_at(fd, super, sizeof super, 0)) return failed(error, "no log super block");
    if (little_endian(super, 8) != WRITE_LOG_MAGIC) return failed(error, "not a write log");
    if (little_endian(super + 8, 8) != WRITE_LOG_VERSION)
        return failed(error, "unknown log version " + std::to_string(little_endian(super + 8, 8)));
    std::uint64_t count = little_endian(super + 16, 8);
    log.sector_size = static_cast<std::uint32_t>(little_endian(super + 24, 4));
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1000 & 999 is
    // 992.
    if (log.sector_size < 512 || log.sector_size > LARGEST_SECTOR ||
        (log.sector_size & (log.sector_size - 1)) != 0)
        return failed(error, "bad log sector size " + std::to_string(log.sector_size));
    struct stat st;
    if (fstat(fd, &st) != 0) return failed(error, std::strerror(errno));
    log.entries.clear();
    // The super block fills a whole sector, though only its first bytes are used.
    std::uint64_t offset = log.sector_size;
    for (std::uint64_t i = 0; i < count; ++i) {
        LogEntry entry;
        if (!read_entry(fd, log, offset, entry, error)) return false;
        // A discard names sectors but stores no bytes, so the next entry follows its header at
        // once. A 2-sector write whose entry is at 512, with sectors of 512, has data from 1024 to
        // 2048, where the next entry begins.
        std::uint64_t data = entry.flags & LOG_DISCARD ? 0 : entry.sectors * log.sector_size;
        offset = entry.data_offset + data;
        if (offset > static_cast<std::uint64_t>(st.st_size))
            return failed(error, "the log ends inside the data of entry " + std::to_string(i));
        log.entries.push_back(std::move(entry));
    }
    return true;
}

bool replay_entries(const WriteLog& log, int log_fd, int image_fd, std::size_t begin,
                    std::size_t end, const std::vector<std::size_t>& skipped, std::string& error) {
    // Shared by all calls, so two replays must not run at the same time in different threads.
    static unsigned char buffer[1 << 20];
    struct stat st;
    if (fstat(image_fd, &st) != 0) return failed(error, std::strerror(errno));
    std::set<std::size_t> left_out(skipped.begin(), skipped.end());
    // An `end` past the last entry is accepted and means the whole log. On failure, the entries
    // already applied stay in the image.
    for (std::size_t i = begin; i < end && i < log.entries.size(); ++i) {
        const LogEntry& entry = log.entries[i];
        if (!has_data(entry) || left_out.count(i)) continue;
        std::uint64_t offset = entry.sector * log.sector_size;
        std::uint64_t size = entry.sectors * log.sector_size;
        if (offset + size > static_cast<std::uint64_t>(st.st_size))
            return failed(error, "entry " + std::to_string(i) + " lies past the image's end");
        if (entry.flags & LOG_DISCARD) {
            // Punching a hole makes the range read as zeros without writing them; KEEP_SIZE must
            // go with it. Where the call fails, the loop below writes zeros instead.
            if (fallocate(image_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          static_cast<off_t>(offset), static_cast<off_t>(size)) == 0)
                continue;
            std::memset(buffer, 0, sizeof buffer);
        }
        for (std::uint64_t done = 0; done < size;) {
            std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size - done));
            // For a discard the buffer must stay as zeroed above, so nothing is read into it.
            if (!(entry.flags & LOG_DISCARD) &&
                !read_at(log_fd, buffer, part, entry.data_offset + done))
                return failed(error, "cannot read the data of entry " + std::to_string(i));
            if (!write_at(image_fd, buffer, part, offset + done))
                return failed(error, "cannot write entry " + std::to_string(i) + ": " +
                                         std::strerror(errno));
            done += part;
        }
    }
    return true;
}

std::vector<CrashState> plan_crash_states(const WriteLog& log, const StateLimits& limits) {
    Planner planner{log, {""}, {}, {}};
    // Relies on the initial "" in `last_mark`. With a mark at entry 3, elements 0 to 3 are "" and
    // element 4 holds its text.
    for (const LogEntry& entry : log.entries)
        planner.last_mark.push_back(entry.flags & LOG_MARK ? entry.mark : planner.last_mark.back());
    std::size_t span_start = 0;
    for (std::size_t i = 0; i < log.entries.size(); ++i) {
        const LogEntry& entry = log.entries[i];
        std::string at = std::to_string(i);
        // Tested before FUA, so an entry with both flags closes the span. A FUA write or mark
        // alone adds a prefix but leaves `span_start` where it is.
        if (entry.flags & LOG_FLUSH) {
            planner.add_span(span_start, i, limits);
            span_start = i + 1;
        } else if (entry.flags & LOG_FUA) {
            planner.add("fua-" + at, span_start, i + 1);
        } else if (entry.flags & LOG_MARK) {
            planner.add("mark-" + entry.mark, span_start, i + 1);
        }
    }
    // Entries after the last flush form a span of their own; a log that ends in a flush has none.
    if (span_start < log.entries.size()) planner.add_span(span_start, log.entries.size(), limits);
    return planner.states;
}
