/*
 * Checks the text rules for data files on strings in memory: names to numbers and back, integers
 * at the start of a line, and the VER200 and VER210 headers read and written. Most tests run a
 * table of inputs through one function and print the input when a row fails, so a new rule is
 * usually a new row. The parsers return whether the line was accepted and pass the number out
 * through a pointer, which the tests check after success alone.
 */
#include "format.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(DataFileName, IsZeroPaddedToThreeDigits) {
    char name[NAME_BUFFER_SIZE];
    data_file_name(0, name);
    EXPECT_STREQ(name, "vuro000.vrx");
    data_file_name(7, name);
    EXPECT_STREQ(name, "vuro007.vrx");
    // The literal 224 also pins FILE_COUNT at 225, so changing the count fails here.
    data_file_name(FILE_COUNT - 1, name);
    EXPECT_STREQ(name, "vuro224.vrx");
}

TEST(DataFileNumber, KnowsEveryNameItBuildsAndNoOther) {
    char name[NAME_BUFFER_SIZE];
    for (int number = 0; number < FILE_COUNT; ++number) {
        data_file_name(number, name);
        EXPECT_EQ(data_file_number(name), number);
    }
    // Letter case is ignored, but length, digits and range are exact, and -1 means no data file.
    // 225 is one past the last number. "-07" has the right width, so a parser that took a sign
    // would wrongly read it as -7.
    const std::pair<const char*, int> cases[] = {
        {"VURO007.VRX", 7},
        {"Vuro224.Vrx", 224},
        {"vuro225.vrx", -1},
        {"vuro999.vrx", -1},
        {"vuro07.vrx", -1},
        {"vuro0007.vrx", -1},
        {"vuro-07.vrx", -1},
        {"vuro007.vrx~", -1},
        {"vuro007.txt", -1},
        {"temp.vrx", -1},
        {"", -1},
        {".", -1},
    };
    for (const auto& [entry, number] : cases)
        EXPECT_EQ(data_file_number(entry), number) << entry;
}

struct LeadingCase {
    std::string line;
    bool fits;
    std::int32_t value;
};

TEST(LeadingInteger, ReadsLikeTheLayoutTables) {
    // A line without digits succeeds with 0, so "abc" and "0" look alike to the caller; overflow
    // alone is refused. Leading zeros do not count towards overflow: 22 digits ending in 42 still
    // give 42.
    const LeadingCase cases[] = {
        {"200\n", true, 200},
        {" \t200\n", true, 200},
        {"+200\n", true, 200},
        {"0200\n", true, 200},
        {"200abc\n", true, 200},
        {"200 more text\n", true, 200},
        {"VER200\n", true, 0},
        {"- 200\n", true, 0},
        {"+-200\n", true, 0},
        {"\n", true, 0},
        {"", true, 0},
        {"-3\n", true, -3},
        {"007x\n", true, 7},
        {"abc\n", true, 0},
        {"\v\f\r200", true, 200},
        {"\xA0"
         "200",
         true, 0}, // bytes from 0x80 up are not white space
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999999", false, 0},
        {"0000000000000000000042", true, 42},
    };
    for (const LeadingCase& c : cases) {
        // No row expects -99, so a success that stores nothing is caught even where 0 is expected.
        std::int32_t value = -99;
        EXPECT_EQ(read_leading_integer(c.line, &value), c.fits) << c.line;
        if (c.fits) {
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

struct TwoCase {
    std::string line;
    bool found;
    std::int32_t first, second;
};

TEST(TwoIntegers, NeedDigitsInBoth) {
    // Unlike the single integer, a missing number is a failure here. In "210-5" the first number
    // ends at the minus, which then becomes the sign of the second; in "210 + 5" the sign has no
    // digit right behind it. Overflow in either number refuses the pair.
    const TwoCase cases[] = {
        {"210 42 99\n", true, 210, 42},
        {"210 -3 1\n", true, 210, -3},
        {"210\t5\n", true, 210, 5},
        {"+210 +8 1\n", true, 210, 8},
        {"  210\n\n 7", true, 210, 7},
        {"210-5", true, 210, -5}, // the second may follow without white space
        {"210\n", false, 0, 0},
        {"210abc\n", false, 0, 0},
        {"210,5\n", false, 0, 0},
        {"210 + 5\n", false, 0, 0},
        {"", false, 0, 0},
        {"210 2147483648 1", false, 0, 0},
        {"21000000000000 5", false, 0, 0},
    };
    for (const TwoCase& c : cases) {
        std::int32_t first = 0, second = 0;
        EXPECT_EQ(read_two_integers(c.line, &first, &second), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(first, c.first) << c.line;
            EXPECT_EQ(second, c.second) << c.line;
        }
    }
}

bool accepts_ver200(const std::string& line1, const std::string& line2, std::int32_t* value) {
    return VER200_LAYOUT.read_line(0, line1, value) && VER200_LAYOUT.read_line(1, line2, value);
}

TEST(Ver200Layout, FirstLineMustBe200AndSecondGivesTheValue) {
    std::int32_t value = -1;
    EXPECT_TRUE(accepts_ver200("200\n", "42\n", &value));
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(accepts_ver200("200\n", "abc\n", &value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(accepts_ver200("210\n", "42\n", &value));
    EXPECT_FALSE(accepts_ver200("\n", "42\n", &value));
    // 4294967296 is 2^32 and would wrap to 0, which is a valid value, so it has to be refused as
    // overflow.
    EXPECT_FALSE(accepts_ver200("200\n", "4294967296\n", &value));
    EXPECT_FALSE(accepts_ver200("4294967496\n", "42\n", &value)); // not 200 after wrapping
}

TEST(Ver210Layout, FirstIntegerMustBe210) {
    std::int32_t value = -1;
    EXPECT_TRUE(VER210_LAYOUT.read_line(0, "210 42 99\n", &value));
    EXPECT_EQ(value, 42);
    EXPECT_FALSE(VER210_LAYOUT.read_line(0, "200 42\n", &value));
    EXPECT_FALSE(VER210_LAYOUT.read_line(0, "210\n", &value));
}

// Lines that end in CR alone make the whole text one line: the header and
// the body behind it. A CR followed by white space alone is not that.
TEST(HeaderLayouts, TakeALoneCrFollowedByTextForLinesThatEndInCr) {
    // `line` is the tail put behind the numbers, not a whole line.
    struct CrCase {
        std::string line;
        bool header; // taken as line 1 of VER200 (with 200) or of VER210 (with 210 5)
    };
    const CrCase cases[] = {
        {"\rline a\rline b\r", false},
        {"\rx", false},
        {" \r x\n", false},
        {"\r\rx\n", false},
        {"\r\n", true}, // CR CR LF
        {"\r", true},   // at the end of the text
        {"\r \t\v\f\r\n", true},
        {"", true},
        {" tail\n", true},
    };
    for (const CrCase& c : cases) {
        std::int32_t value = -1;
        EXPECT_EQ(VER200_LAYOUT.read_line(0, "200" + c.line, &value), c.header) << c.line;
        EXPECT_EQ(VER200_LAYOUT.read_line(1, "42" + c.line, &value), c.header) << c.line;
        EXPECT_EQ(VER210_LAYOUT.read_line(0, "210 5" + c.line, &value), c.header) << c.line;
        // A third integer before the tail must not change the verdict: "210 5 1\rx" is refused
        // just as "210 5\rx" is.
        EXPECT_EQ(VER210_LAYOUT.read_line(0, "210 5 1" + c.line, &value), c.header) << c.line;
    }
}

TEST(HeaderWriting, UsesPlainDecimal) {
    char text[HEADER_TEXT_SIZE];
    std::size_t size = VER210_LAYOUT.write(-3, 12, text);
    EXPECT_EQ(std::string(text, size), "210 -3 12\n");
    // The lowest 32-bit value is the longest to print, so this also exercises the buffer size. It
    // is written as a subtraction because 2147483648 does not fit an int before the minus applies.
    size = VER210_LAYOUT.write(-2147483647 - 1, 224, text);
    EXPECT_EQ(std::string(text, size), "210 -2147483648 224\n");
    // VER200 has no place for the file number, so the 5 does not appear in the text.
    size = VER200_LAYOUT.write(42, 5, text);
    EXPECT_EQ(std::string(text, size), "200\n42\n");
}

} // namespace
