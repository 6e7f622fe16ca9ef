// The write log reader, its replay and the choice of crash states, on a log
// the test writes itself in the format the kernel's log-writes target records.
#include "write_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t IMAGE_SECTORS = 16;

struct Write {
    std::uint64_t sector;
    std::uint64_t sectors;
    std::uint64_t flags;
    char fill; // every byte written, or the text of a mark
    const char* mark = "";
};

// The entries of every test: a span closed by a plain flush; a mark; a span
// with an overwrite, a FUA write, a discard and a write overwritten whole,
// closed by a flush that carries data; then an unflushed write and a mark.
const std::vector<Write> LOG = {
    {1, 2, 0, 'a'},                    // 0
    {4, 1, 0, 'b'},                    // 1
    {0, 0, LOG_FLUSH, 0},              // 2
    {0, 0, LOG_MARK, 0, "start"},      // 3
    {1, 1, 0, 'c'},                    // 4
    {6, 1, LOG_FUA, 'd'},              // 5
    {4, 1, LOG_DISCARD, 0},            // 6
    {8, 1, 0, 'e'},                    // 7
    {8, 1, 0, 'f'},                    // 8
    {10, 1, LOG_FLUSH | LOG_FUA, 'g'}, // 9
    {12, 1, 0, 'h'},                   // 10
    {0, 0, LOG_MARK, 0, "end"},        // 11
};

void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xff);
}

// The log of `writes` with sectors of `sector_size` bytes.
std::string log_bytes(const std::vector<Write>& writes, std::uint32_t sector_size) {
    std::string bytes(sector_size, '\0');
    put_le(bytes, 0, WRITE_LOG_MAGIC, 8);
    put_le(bytes, 8, WRITE_LOG_VERSION, 8);
    put_le(bytes, 16, writes.size(), 8);
    put_le(bytes, 24, sector_size, 4);
    for (const Write& write : writes) {
        std::string entry(sector_size, '\0');
        put_le(entry, 0, write.sector, 8);
        put_le(entry, 8, write.sectors, 8);
        put_le(entry, 16, write.flags, 8);
        put_le(entry, 24, std::string(write.mark).size(), 8);
        entry.replace(32, std::string(write.mark).size(), write.mark);
        bytes += entry;
        if (!(write.flags & (LOG_DISCARD | LOG_MARK)))
            bytes += std::string(write.sectors * sector_size, write.fill);
    }
    return bytes;
}

// A file of the test's own, removed afterwards.
struct ScratchFile {
    std::string path;
    int fd = -1;
    explicit ScratchFile(const std::string& bytes) {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/write_log_test.XXXXXX";
        fd = mkstemp(path.data());
        if (fd >= 0 && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            ADD_FAILURE() << "cannot write " << path;
    }
    ~ScratchFile() {
        close(fd);
        unlink(path.c_str());
    }
};

// The image as one character per sector ('.' for the starting content, '0'
// for zeros), after replaying [begin, end) of the log but `skipped`.
std::string replayed(std::uint32_t sector_size, std::size_t begin, std::size_t end,
                     const std::vector<std::size_t>& skipped = {}) {
    ScratchFile log_file(log_bytes(LOG, sector_size));
    ScratchFile image(std::string(IMAGE_SECTORS * sector_size, '.'));
    WriteLog log;
    std::string error;
    EXPECT_TRUE(read_write_log(log_file.fd, log, error)) << error;
    EXPECT_TRUE(replay_entries(log, log_file.fd, image.fd, begin, end, skipped, error)) << error;
    std::string sectors;
    std::string sector(sector_size, '\0');
    for (std::size_t i = 0; i < IMAGE_SECTORS; ++i) {
        EXPECT_EQ(pread(image.fd, sector.data(), sector_size, static_cast<off_t>(i * sector_size)),
                  static_cast<ssize_t>(sector_size));
        bool same = sector.find_first_not_of(sector[0]) == std::string::npos;
        sectors += !same ? '?' : sector[0] == '\0' ? '0' : sector[0];
    }
    return sectors;
}

class WriteLogTest : public ::testing::TestWithParam<std::uint32_t> {};

INSTANTIATE_TEST_SUITE_P(SectorSizes, WriteLogTest, ::testing::Values(512u, 4096u));

TEST_P(WriteLogTest, ReadsEveryEntryWithItsFlagsAndMark) {
    ScratchFile file(log_bytes(LOG, GetParam()));
    WriteLog log;
    std::string error;
    ASSERT_TRUE(read_write_log(file.fd, log, error)) << error;
    EXPECT_EQ(log.sector_size, GetParam());
    ASSERT_EQ(log.entries.size(), LOG.size());
    for (std::size_t i = 0; i < LOG.size(); ++i) {
        EXPECT_EQ(log.entries[i].sector, LOG[i].sector) << i;
        EXPECT_EQ(log.entries[i].sectors, LOG[i].sectors) << i;
        EXPECT_EQ(log.entries[i].flags, LOG[i].flags) << i;
        EXPECT_EQ(log.entries[i].mark, LOG[i].mark) << i;
    }
}

TEST_P(WriteLogTest, ReplaysSpansInLogOrderLeavingOutTheChosenWrites) {
    const struct {
        std::size_t begin, end;
        std::vector<std::size_t> skipped;
        const char* image;
    } CASES[] = {
        {0, 0, {}, "................"},     {0, 2, {}, ".aa.b..........."},
        {0, 3, {0}, "....b..........."},    {0, 12, {}, ".ca.0.d.f.g.h..."},
        {3, 12, {}, ".c..0.d.f.g.h..."}, // from a span's start
        {0, 9, {4, 8}, ".aa.0.d.e......."}, {0, 9, {6}, ".ca.b.d.f......."},
        {0, 99, {}, ".ca.0.d.f.g.h..."}, // past the last entry
    };
    for (const auto& c : CASES)
        EXPECT_EQ(replayed(GetParam(), c.begin, c.end, c.skipped), c.image)
            << c.begin << " to " << c.end;
}

TEST_P(WriteLogTest, RefusesWhatIsNotAWholeLog) {
    std::string whole = log_bytes(LOG, GetParam());
    const struct {
        std::size_t at;
        std::uint64_t value;
        int size;
        const char* error;
    } DAMAGE[] = {
        {0, 0x1234, 8, "not a write log"},
        {8, 2, 8, "unknown log version 2"},
        {24, 1000, 4, "bad log sector size 1000"},
        {16, LOG.size() + 1, 8, "the log ends inside entry 12"},
    };
    for (const auto& damage : DAMAGE) {
        std::string bytes = whole;
        put_le(bytes, damage.at, damage.value, damage.size);
        ScratchFile file(bytes);
        WriteLog log;
        std::string error;
        EXPECT_FALSE(read_write_log(file.fd, log, error));
        EXPECT_EQ(error, damage.error);
    }
    // Cut inside the data of entry 10.
    ScratchFile file(whole.substr(0, whole.size() - 2 * GetParam()));
    WriteLog log;
    std::string error;
    EXPECT_FALSE(read_write_log(file.fd, log, error));
    EXPECT_EQ(error, "the log ends inside the data of entry 10");
}

WriteLog read_test_log(const ScratchFile& file) {
    WriteLog log;
    std::string error;
    EXPECT_TRUE(read_write_log(file.fd, log, error)) << error;
    return log;
}

std::string describe(const CrashState& state) {
    std::string text = state.label + " " + (state.last_mark.empty() ? "-" : state.last_mark) + " " +
                       std::to_string(state.span_start) + " " + std::to_string(state.end);
    for (std::size_t index : state.skipped)
        text.append(" ").append(std::to_string(index));
    return text;
}

TEST(CrashStates, EveryFlushFuaAndMarkEachSpanAndEachWriteThatShowsLost) {
    ScratchFile file(log_bytes(LOG, 512));
    std::vector<std::string> plan;
    for (const CrashState& state : plan_crash_states(read_test_log(file), StateLimits{}))
        plan.push_back(describe(state));
    // The plain flush's state is the state just before it, and the middle of
    // the second span is its FUA write's: each is checked once. Entry 7 is
    // overwritten by entry 8 and never lost alone; the FUA write never is.
    const std::vector<std::string> expected = {
        "middle-2 - 0 1",
        "flush-2 - 0 3",
        "lost-0-before-2 - 0 2 0",
        "lost-1-before-2 - 0 2 1",
        "mark-start start 3 4",
        "fua-5 start 3 6",
        "flush-9 start 3 10",
        "before-9 start 3 9",
        "lost-4-before-9 start 3 9 4",
        "lost-6-before-9 start 3 9 6",
        "lost-8-before-9 start 3 9 8",
        "mark-end end 10 12",
        "middle-12 start 10 11",
        "lost-10-before-12 end 10 12 10",
    };
    EXPECT_EQ(plan, expected);
}

TEST(CrashStates, SubsetsAreBoundedRepeatableAndNeverRepeatAState) {
    ScratchFile file(log_bytes(LOG, 512));
    WriteLog log = read_test_log(file);
    StateLimits limits;
    limits.singles_per_span = 1;
    limits.subsets_per_span = 20;
    std::vector<std::string> first, second;
    for (const CrashState& state : plan_crash_states(log, limits))
        first.push_back(describe(state));
    for (const CrashState& state : plan_crash_states(log, limits))
        second.push_back(describe(state));
    EXPECT_EQ(first, second);
    // The writes each span can lose: entry 7 is overwritten whole, 5 is a FUA write.
    const std::vector<std::size_t> first_span = {0, 1}, second_span = {4, 6, 8};
    std::size_t singles = 0, subsets = 0;
    for (const CrashState& state : plan_crash_states(log, limits)) {
        if (state.label.rfind("lost-", 0) == 0) ++singles;
        if (state.label.rfind("subset-", 0) != 0) continue;
        ++subsets;
        const std::vector<std::size_t>& span = state.span_start == 0 ? first_span : second_span;
        EXPECT_TRUE(state.span_start == 0 || state.span_start == 3) << state.span_start;
        EXPECT_GE(state.skipped.size(), 1u);
        EXPECT_LT(state.skipped.size(), span.size());
        for (std::size_t index : state.skipped)
            EXPECT_NE(std::find(span.begin(), span.end(), index), span.end()) << index;
    }
    EXPECT_EQ(singles, 3u); // one a span
    // The proper subsets, less those lost alone already: {1} of the first
    // span, five of the second. Twenty draws find some of them, and no more.
    EXPECT_GE(subsets, 2u);
    EXPECT_LE(subsets, 6u);
}

} // namespace
