// Files past 4 GiB, made cheaply as sparse files. Labelled torture in the
// native build (the conversion writes 4 GiB); run by hand or by the 32-bit
// build's large_file test against a cross-built tool.
#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A file larger than 4 GiB: mostly a hole, with a header at the start, a line
// across the 4 GiB mark and a recognisable end after it. Its sizes and
// offsets overflow 32 bits, and on a 32-bit system 31 bits (EOVERFLOW) unless
// the tool is built with 64-bit file offsets.
constexpr off_t FOUR_GIB = off_t{1} << 32;
constexpr off_t BOUNDARY_AT = FOUR_GIB - 2; // "\nX\n" straddles 2^32
constexpr off_t TAIL_AT = FOUR_GIB + (off_t{1} << 20);
const std::string HEAD = "200\r\n77\r\nstart of the body\n";
const std::string BOUNDARY = "\nX\n";
const std::string TAIL = "end of the large file\n\x1a ignored after the end of the text";

// The converted file as pieces: text, or `zeros` NUL bytes when text is empty.
struct Piece {
    std::string text;
    off_t zeros;
};

std::vector<Piece> converted_large_file() {
    const std::string head = "210 77 0\r\nstart of the body\r\n";
    const off_t body_start = static_cast<off_t>(HEAD.size());
    return {
        {head, 0},
        {"", BOUNDARY_AT - body_start},
        {"\r\nX\r\n", 0},
        {"", TAIL_AT - BOUNDARY_AT - static_cast<off_t>(BOUNDARY.size())},
        {"end of the large file\r\n", 0},
    };
}

// Compares a file with its pieces as a stream, in fixed-size blocks.
::testing::AssertionResult matches_pieces(const std::string& file,
                                          const std::vector<Piece>& pieces) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ::testing::AssertionFailure() << "cannot open " << file;
    std::vector<char> block(1 << 20);
    std::vector<char> expected(block.size());
    off_t offset = 0;
    ::testing::AssertionResult outcome = ::testing::AssertionSuccess();
    for (const Piece& piece : pieces) {
        off_t size = piece.text.empty() ? piece.zeros : static_cast<off_t>(piece.text.size());
        for (off_t done = 0; done < size && outcome;) {
            std::size_t n = static_cast<std::size_t>(
                std::min<off_t>(size - done, static_cast<off_t>(block.size())));
            if (piece.text.empty())
                std::memset(expected.data(), 0, n);
            else
                std::memcpy(expected.data(), piece.text.data() + done, n);
            ssize_t got = pread(fd, block.data(), n, offset);
            if (got != static_cast<ssize_t>(n) || std::memcmp(block.data(), expected.data(), n))
                outcome = ::testing::AssertionFailure() << "differs in the block at " << offset;
            done += static_cast<off_t>(n);
            offset += static_cast<off_t>(n);
        }
    }
    struct stat st;
    if (outcome && (fstat(fd, &st) != 0 || st.st_size != offset))
        outcome = ::testing::AssertionFailure() << "size " << st.st_size << ", not " << offset;
    close(fd);
    return outcome;
}

// Writes `head` at the start of `file`, the boundary line and the tail; the
// rest is a hole.
bool write_large_file(const std::string& file, const std::string& head) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool whole = pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
                 pwrite(fd, BOUNDARY.data(), BOUNDARY.size(), BOUNDARY_AT) ==
                     static_cast<ssize_t>(BOUNDARY.size()) &&
                 pwrite(fd, TAIL.data(), TAIL.size(), TAIL_AT) == static_cast<ssize_t>(TAIL.size());
    return close(fd) == 0 && whole;
}

class LargeFileTest : public ToolTest {};

TEST_F(LargeFileTest, AFileLargerThan4GiBInTheOtherLayoutIsListedAndLeftAlone) {
    const std::string head = "210 77 0\r\nstart of the body\r\n";
    ASSERT_TRUE(write_large_file(path("vuro000.vrx"), head));
    put("vuro001.vrx", HEAD);
    struct stat before;
    ASSERT_EQ(stat(path("vuro000.vrx").c_str(), &before), 0);

    ToolRun result = run();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, listing({"vuro000.vrx", "vuro001.vrx"}));
    EXPECT_EQ(result.err, "");
    struct stat after;
    ASSERT_EQ(stat(path("vuro000.vrx").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the large file was replaced";
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(get("vuro001.vrx"), "210 77 1\r\nstart of the body\r\n");
}

TEST_F(LargeFileTest, AFileLargerThan4GiBConvertsInTheMemoryOfASmallOne) {
    // The converted copy is written out in full, so it needs real space.
    struct statvfs fs;
    ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
    const double free_gib = static_cast<double>(fs.f_bavail) * fs.f_frsize / (1 << 30);
    if (free_gib < 10)
        GTEST_SKIP() << "only " << free_gib << " GiB free in " << dir << ", 10 GiB wanted";

    put("vuro000.vrx", HEAD);
    ToolRun small = run();
    ASSERT_EQ(small.status, 0);

    ASSERT_TRUE(write_large_file(path("vuro000.vrx"), HEAD));

    RunOptions options;
    options.timeout_ms = 10 * 60 * 1000;
    Clock::time_point started_at = Clock::now();
    ToolRun large = run({}, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - started_at).count();
    ASSERT_EQ(large.status, 0) << large.err;
    EXPECT_EQ(large.out, listing({"vuro000.vrx"}));
    EXPECT_TRUE(matches_pieces(path("vuro000.vrx"), converted_large_file()));
    EXPECT_FALSE(exists("temp.vrx"));

    // Memory is reported, and checked against a bound with plenty of room:
    // the same fixed buffers serve every size of file. Under an emulator it
    // is the emulator's and only reported.
    std::printf("peak memory: %ld KiB for a small file, %ld KiB for %.1f GiB (%.1f s)\n",
                small.max_rss_kib, large.max_rss_kib,
                static_cast<double>(TAIL_AT + TAIL.size()) / (1 << 30), seconds);
    RecordProperty("small_file_max_rss_kib", static_cast<int>(small.max_rss_kib));
    RecordProperty("large_file_max_rss_kib", static_cast<int>(large.max_rss_kib));
    if (tool_is_emulated()) return;
    EXPECT_LE(large.max_rss_kib, small.max_rss_kib + 1024);
    EXPECT_LE(large.max_rss_kib, 16 * 1024);
}

} // namespace
