/*
 * Checks how header lines are read and text is converted, with input from memory in place of a
 * file. Sources with a set read size and failure point feed read_memory, through which the reader
 * fetches its bytes, and read_lines collects what comes out: the lines, the status that ended them
 * and the bytes left over. Body conversion runs through convert_in_blocks. Both are repeated over
 * several read or block sizes, because a CR, its LF or a Ctrl-Z may fall on either side of a
 * boundary.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A source over memory that hands out at most `chunk` bytes per read and can
// fail once it has given `fail_at` bytes.
struct MemorySource {
    std::string bytes;
    std::size_t chunk;
    // Left at npos, the source does not fail and ends by returning 0.
    std::size_t fail_at = std::string::npos;
    std::size_t pos = 0;
};

long read_memory(void* context, char* buffer, std::size_t size) {
    auto* source = static_cast<MemorySource*>(context);
    // Tested before the minimum below, where fail_at - pos would wrap around if pos were past
    // fail_at.
    if (source->pos >= source->fail_at) return -1;
    std::size_t n = std::min(
        {size, source->chunk, source->bytes.size() - source->pos, source->fail_at - source->pos});
    source->bytes.copy(buffer, n, source->pos);
    source->pos += n;
    return static_cast<long>(n);
}

struct Lines {
    std::vector<std::string> lines;
    // Stays ReadStatus::line when `count` lines were read before anything else stopped the loop.
    ReadStatus last;
    std::string rest; // what the reader leaves for the body, buffered or not
};

// The source is a copy, which the reader uses by address for the whole call, so its position can
// still be read afterwards.
Lines read_lines(MemorySource source, std::size_t capacity = 64, int count = 8) {
    std::vector<char> buffer(capacity);
    TextReader reader = make_reader({read_memory, &source}, buffer.data(), capacity);
    Lines result;
    char line[LINE_BUFFER_SIZE];
    std::size_t length = 0;
    for (int i = 0; i < count; ++i) {
        result.last = read_header_line(reader, line, &length);
        if (result.last != ReadStatus::line) break;
        result.lines.emplace_back(line, length);
    }
    // Buffered bytes come before those still in the source, so joining them in this order restores
    // the input.
    result.rest.assign(reader.buffer + reader.pos, reader.len - reader.pos);
    result.rest += source.bytes.substr(std::min(source.pos, source.bytes.size()));
    return result;
}

struct LineCase {
    std::string bytes;
    std::vector<std::string> lines;
};

TEST(ReadHeaderLine, AppliesTheLineEndAndCtrlZRules) {
    // Literals are split after \x1a because a hex escape swallows every hex digit that follows,
    // and strings with a NUL are given their length. Only the CR right before an LF is dropped:
    // "b\r\r\n" gives "b\r\n".
    const LineCase cases[] = {
        {"200\r\n42\r\n", {"200\n", "42\n"}},
        {"200\n42\n", {"200\n", "42\n"}},
        {"a\rb\r\r\nc", {"a\rb\r\n", "c"}},
        {"ab\r", {"ab\r"}},
        {"\r\r\n\n", {"\r\n", "\n"}},
        {"20\x1a"
         "0\r\n",
         {"20"}},
        {"\x1a"
         "200\r\n",
         {}},
        {"a\r\x1a\n", {"a\r"}},
        {std::string("a\0b\r\n", 5), {std::string("a\0b\n", 4)}},
        {"\x80\xff\r\n", {"\x80\xff\n"}},
        {"", {}},
    };
    for (const LineCase& c : cases) {
        for (std::size_t chunk : {1, 2, 3, 64}) {
            Lines got = read_lines({c.bytes, chunk}, 64);
            EXPECT_EQ(got.lines, c.lines) << "chunk " << chunk << ": " << c.bytes;
            EXPECT_EQ(got.last, ReadStatus::end);
        }
    }
}

TEST(ReadHeaderLine, TakesALineThatDoesNotFitInOnePieceForNoLine) {
    // The longest line that fits, leaving one byte of the line buffer over.
    const std::string piece(LINE_BUFFER_SIZE - 1, 'x');
    for (std::size_t extra : {0, 1, 1023, 3000}) {
        std::string long_line = piece + std::string(extra, 'y');
        for (std::string end : {"\r\n", "\n", "\r\r\n", "\x1a"}) {
            if (extra == 0 && end == "\x1a") continue; // fits: the text ends with it
            for (std::size_t chunk : {1, 7, 4096}) {
                Lines got = read_lines({long_line + end + "42\r\nbody", chunk}, 4096, 2);
                EXPECT_TRUE(got.lines.empty()) << extra << " " << chunk;
                EXPECT_EQ(got.last, ReadStatus::too_long) << extra << " " << chunk;
            }
        }
    }
    // A line end that follows a full piece makes it one character too long.
    std::string fits(LINE_BUFFER_SIZE - 2, 'x');
    // The first CR is content and fills the piece, so the LF finds no room.
    EXPECT_EQ(read_lines({fits + "\r\r\n", 5}, 4096).last, ReadStatus::too_long);
    // One short of a full piece still has room for its line end.
    EXPECT_EQ(read_lines({fits + "\r\nnext\n", 5}, 4096).lines,
              (std::vector<std::string>{fits + "\n", "next\n"}));
    // A full piece that ends the text, at its end or at a Ctrl-Z, fits.
    for (std::string after : {"", "\x1a", "\x1a\r\nmore"}) {
        for (std::size_t chunk : {1, 7, 4096}) {
            Lines got = read_lines({piece + after, chunk}, 4096);
            EXPECT_EQ(got.lines, std::vector<std::string>{piece}) << chunk;
            EXPECT_EQ(got.last, ReadStatus::end) << chunk;
        }
    }
    // Failing where the reader looks past a full piece.
    EXPECT_EQ(read_lines({piece + "\n", 64, piece.size()}, 4096).last, ReadStatus::error);
}

TEST(ReadHeaderLine, LeavesTheBodyBytesUnread) {
    // One read can bring in the whole text, so the body may already sit in the reader's buffer
    // when the second line is done.
    Lines got = read_lines({"200\r\n42\r\nbody\r\nmore", 4096}, 4096, 2);
    EXPECT_EQ(got.rest, "body\r\nmore");
}

TEST(ReadHeaderLine, ReportsAFailedReadAsAnError) {
    // Failing before the line end, and while looking past a CR for its LF.
    for (std::size_t fail_at : {2, 4}) {
        // With 2 the source stops after "20", with 4 after "200\r"; neither may come out as a
        // line.
        MemorySource source{"200\r\n42\r\n", 1, fail_at};
        Lines got = read_lines(source, 64);
        EXPECT_EQ(got.last, ReadStatus::error) << fail_at;
        EXPECT_TRUE(got.lines.empty());
    }
}

TEST(EncodeText, WritesEveryLfAsCrLf) {
    char out[32];
    // The LF after a CR gets a CR of its own too, unlike in convert_body: 10 bytes become 12.
    const std::string text = "210 5 1\n\r\n";
    std::size_t size = encode_text(text.data(), text.size(), out);
    EXPECT_EQ(std::string(out, size), "210 5 1\r\n\r\r\n");
}

std::string convert_in_blocks(const std::string& in, std::size_t block) {
    // Kept across blocks: with blocks of one byte, the LF of "\r\n" comes in a later call than its
    // CR and must not get a second one, and bytes after a Ctrl-Z must still be dropped.
    BodyState state{false, false};
    std::string out;
    // Room for the worst case, a block of LFs alone, which doubles.
    std::vector<char> buffer(2 * block);
    for (std::size_t pos = 0; pos < in.size(); pos += block) {
        std::size_t n = std::min(block, in.size() - pos);
        BodyChunk chunk = convert_body(state, in.data() + pos, n, buffer.data());
        // Copied out at once, as the next block reuses the buffer.
        out.append(chunk.data, chunk.size);
    }
    return out;
}

TEST(ConvertBody, GivesTheSameBytesForEveryBlockSize) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {"a\nb\n", "a\r\nb\r\n"},
        {"\n\n", "\r\n\r\n"},
        {"a\rb\r", "a\rb\r"},
        {"\r\r\n", "\r\r\n"},
        {"\r\n\n\r", "\r\n\r\n\r"},
        {"ab\x1a"
         "cd\n",
         "ab"},
        {"ab\r\x1a\n", "ab\r"},
        {std::string("\0\n\0", 3), std::string("\0\r\n\0", 4)},
        {"\xff\n\x80", "\xff\r\n\x80"},
        {"", ""},
    };
    for (const auto& [in, expected] : cases)
        for (std::size_t block : {1, 2, 3, 5, 64})
            EXPECT_EQ(convert_in_blocks(in, block), expected) << "block " << block << ": " << in;
}

} // namespace
