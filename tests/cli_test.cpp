// The tool end to end: command line, listing, both conversions, file set.
#include "harness.h"

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Lines joined with CR LF line ends, as the tool writes them.
std::string crlf(const std::vector<std::string>& lines) {
    // The last line gets its CR LF too, so crlf({"200", "42"}) is "200\r\n42\r\n". A case whose
    // text must stop without a line end, or mixes line ends, is written as a plain literal
    // instead.
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

// Lines "record N" ended by a CR alone, as some editors save them.
std::string records_ending_in_cr(int count) {
    // A count of 2 gives "record 0\rrecord 1\r". There is no LF in it, so a reader that ends lines
    // at LF sees a single long line.
    std::string text;
    for (int n = 0; n < count; ++n)
        text += "record " + std::to_string(n) + "\r";
    return text;
}

using CommandLineTest = ToolTest;

TEST_F(CommandLineTest, EmptyDirectoryPrintsOnlyTheBanner) {
    ToolRun result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, BANNER_LINE);
    EXPECT_EQ(result.err, "");
    // The banner alone is expected for the downgrade as well: finding no files is not an error in
    // either direction.
    EXPECT_EQ(run({"-r"}).out, BANNER_LINE);
}

TEST_F(CommandLineTest, AnyOtherFirstArgumentPrintsTheUsageAndTouchesNothing) {
    // One file of each version lies ready, so a conversion in either direction would change one of
    // the two.
    const std::string ver200 = crlf({"200", "42"});
    const std::string ver210 = crlf({"210 42 1"});
    put("vuro000.vrx", ver200);
    put("vuro001.vrx", ver210);
    // Quotes and backslashes inside an argument must come through whole: the
    // Windows build splits its command line itself.
    for (std::string arg :
         {"-x", "", "-R", "-r2", "/r", "r", "--", " -r", "\"-r\"", "-r\\", "-r\""}) {
        // A valid -r follows as the second argument. A tool that looked for the option anywhere on
        // the line would downgrade vuro001.vrx instead of printing the usage.
        ToolRun result = run({arg, "-r"});
        EXPECT_EQ(result.status, 1) << arg;
        EXPECT_EQ(result.out, std::string(BANNER_LINE) + USAGE_LINES) << arg;
        EXPECT_EQ(result.err, "") << arg;
    }
    EXPECT_EQ(get("vuro000.vrx"), ver200);
    EXPECT_EQ(get("vuro001.vrx"), ver210);
    EXPECT_FALSE(exists("temp.vrx"));
}

TEST_F(CommandLineTest, ArgumentsAfterTheFirstAreIgnored) {
    // The third number, 99, differs from the file's own number, 5. The downgrade drops it either
    // way, so it must not decide whether the file converts.
    put("vuro005.vrx", crlf({"210 42 99", "a"}));
    ToolRun result = run({"-r", "extra", "-x"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("vuro005.vrx"), crlf({"200", "42", "a"}));
}

// One file before and after a run. The number makes the file's name and, on an upgrade, is also
// the third number of the new header: 5 gives vuro005.vrx and "210 42 5". Since an empty `after`
// means unchanged, a case cannot expect a file to become empty.
struct Conversion {
    const char* what;
    int number;
    std::string before;
    std::string after; // empty: the file is left as it was
};

class ConversionTest : public ToolTest {
  protected:
    // Converts each case alone and checks listing, status and bytes.
    void check(const std::vector<Conversion>& cases, const std::vector<std::string>& args) {
        for (const Conversion& c : cases) {
            char name[16];
            std::snprintf(name, sizeof name, "vuro%03d.vrx", c.number);
            put(name, c.before);
            ToolRun result = run(args);
            EXPECT_EQ(result.status, 0) << c.what;
            // The name is expected in the listing even where the file stays as it was, because the
            // tool lists the files it finds, not just those it converts.
            EXPECT_EQ(result.out, listing({name})) << c.what;
            EXPECT_EQ(result.err, "") << c.what;
            EXPECT_EQ(get(name), c.after.empty() ? c.before : c.after) << c.what;
            // The directory must hold this one file and nothing else, which also catches a
            // temp.vrx left behind.
            EXPECT_EQ(list(), std::vector<std::string>{name}) << c.what;
            // Without this the next case would find two files, and both its listing and its
            // directory check would fail.
            std::remove(path(name).c_str());
        }
    }
};

TEST_F(ConversionTest, UpgradeRewritesVer200Headers) {
    // 3,069 characters, three times the longest header line accepted, to show that the limit does
    // not apply to the body.
    const std::string long_line(3 * 1023, 'L');
    // The limit of 1023 counts the CR but not the LF: "200", 1018 spaces and "x" make 1022, and
    // the CR makes 1023. The last line without a line end needs 1022 "y" after its "6" to get
    // there. The literals around \x1a are split because a hex escape would swallow the "c" that
    // follows, and the s suffix keeps the text from ending at its first NUL.
    check(
        {
            {"lines 200, 42, a, b", 5, crlf({"200", "42", "a", "b"}), crlf({"210 42 5", "a", "b"})},
            {"negative value", 12, crlf({"200", "-3", "x"}), crlf({"210 -3 12", "x"})},
            {"header only", 1, crlf({"200", "42"}), crlf({"210 42 1"})},
            {"no final line end", 2, "200\r\n42", crlf({"210 42 2"})},
            {"bare LF ends", 3, "200\n42\na\nb\n", crlf({"210 42 3", "a", "b"})},
            {"long body line", 4, crlf({"200", "7", long_line, "z"}),
             crlf({"210 7 4", long_line, "z"})},
            {"Ctrl-Z ends the text", 6,
             "200\r\n1\r\nab\x1a"
             "cd\r\n",
             "210 1 6\r\nab"},
            {"NUL bytes survive", 7, "200\r\n1\r\na\0b\r\n\0\0\r\n"s,
             "210 1 7\r\na\0b\r\n\0\0\r\n"s},
            {"lone CRs stay", 8, "200\r\n1\r\na\rb\r\r\n\r", "210 1 8\r\na\rb\r\r\n\r"},
            {"sign, zeros and text", 9, crlf({" \t+0200 text", "007x", "b"}),
             crlf({"210 7 9", "b"})},
            {"value without digits", 10, crlf({"200abc", "abc"}), crlf({"210 0 10"})},
            {"empty second line", 11, crlf({"200", "", "b"}), crlf({"210 0 11", "b"})},
            {"high file number", 224, crlf({"200", "2147483647"}), crlf({"210 2147483647 224"})},
            {"first line of 1023 characters", 13,
             crlf({std::string("200") + std::string(1018, ' ') + "x", "5", "b"}),
             crlf({"210 5 13", "b"})},
            {"last line of 1023 characters", 14, "200\r\n6" + std::string(1022, 'y'),
             crlf({"210 6 14"})},
            {"CR CR LF and CR before white space", 16, "200\r\r\n42\r \r\nb\r\n",
             crlf({"210 42 16", "b"})},
            {"bytes from 0x80 up", 15, crlf({"200", "9", "\x80\xff\xfe"}),
             crlf({"210 9 15", "\x80\xff\xfe"})},
        },
        {});
}

TEST_F(ConversionTest, UpgradeLeavesOtherFilesAlone) {
    // Several cases sit one step past one that converts: 2147483648 is one above the largest
    // 32-bit int, and 1019 spaces bring the first line to 1024 with its CR. 4294967496 is 2^32 +
    // 200, which would pass for version 200 if it wrapped to 32 bits.
    check(
        {
            {"only the first line", 1, crlf({"200"}), ""},
            {"empty file", 2, "", ""},
            {"VER200 spelled out", 3, crlf({"VER200", "42"}), ""},
            {"sign apart from digits", 4, crlf({"- 200", "42"}), ""},
            {"empty first line", 5, crlf({"", "200", "42"}), ""},
            {"already VER210", 6, crlf({"210 42 6"}), ""},
            {"Ctrl-Z before line 2", 7,
             "200\r\n\x1a"
             "42\r\n",
             ""},
            {"value out of range", 8, crlf({"200", "2147483648"}), ""},
            {"version out of range", 9, crlf({"4294967496", "42"}), ""},
            {"first line of 1024 characters", 10,
             crlf({std::string("200") + std::string(1019, ' ') + "x", "5", "b"}), ""},
            {"long second line", 11, crlf({"200", std::string("6") + std::string(1500, 'y'), "b"}),
             ""},
            {"lines end in CR", 12, "200\r5\rline a\rline b\r", ""},
            {"second line ends in CR", 13, "200\r\n5\rline a\r", ""},
        },
        {});
}

TEST_F(ConversionTest, DowngradeRewritesVer210Headers) {
    // The value is the second integer of the first line, and the rest of that line is dropped
    // unread: a third number of 1016 digits is no range error. The value is written anew, so "+8"
    // comes back as "8".
    check(
        {
            {"lines 210 42 99, a", 5, crlf({"210 42 99", "a"}), crlf({"200", "42", "a"})},
            {"negative value", 1, crlf({"210 -3 1"}), crlf({"200", "-3"})},
            {"tab separated", 2, crlf({"210\t5"}), crlf({"200", "5"})},
            {"signs", 3, crlf({"+210 +8 1", "b"}), crlf({"200", "8", "b"})},
            {"bare LF ends", 4, "210 1 4\nb\n", crlf({"200", "1", "b"})},
            {"first line of 1023 characters", 6,
             crlf({std::string("210 4 ") + std::string(1016, '9'), "b"}), crlf({"200", "4", "b"})},
            {"CR CR LF", 7, "210 5 7\r\r\nb\r\n", crlf({"200", "5", "b"})},
        },
        {"-r"});
}

TEST_F(ConversionTest, DowngradeLeavesOtherFilesAlone) {
    // In "210 alone" the 5 stands on the second line, where a VER210 value is not looked for. The
    // short text with CR ends starts like a valid header, so its length cannot be what stops it.
    // Were it converted, "line a" and "line b" would be dropped with the rest of the first line.
    check(
        {
            {"210 alone", 1, crlf({"210", "5"}), ""},
            {"210abc", 2, crlf({"210abc"}), ""},
            {"210,5", 3, crlf({"210,5"}), ""},
            {"first integer not 210", 4, crlf({"200 42"}), ""},
            {"VER200 file", 5, crlf({"200", "42"}), ""},
            {"empty file", 6, "", ""},
            {"value out of range", 7, crlf({"210 2147483648 7"}), ""},
            {"long first line", 8, crlf({std::string("210 4 ") + std::string(3000, '9'), "b"}), ""},
            {"first line of 1024 characters", 9,
             crlf({std::string("210 4 ") + std::string(1017, '9'), "b"}), ""},
            {"lines end in CR", 10, "210 5 1\rline a\rline b\r", ""},
            {"2,000 lines end in CR", 11, "210 7 2\r" + records_ending_in_cr(2000), ""},
        },
        {"-r"});
}

TEST_F(ConversionTest, FilesAreListedInOrderAndOnlyTheSourceVersionChanges) {
    put("vuro010.vrx", crlf({"210 1 10"}));
    put("vuro003.vrx", crlf({"200", "42", "body"}));
    // Neither this name nor the next belongs to the set: the numbers end at 224, and a number has
    // three digits. Both hold a VER200 header that would convert if they were picked up.
    put("vuro225.vrx", crlf({"200", "1"}));
    put("vuro7.vrx", crlf({"200", "1"}));
    put("temp.vrx", "left over from an earlier run");
    ToolRun first = run();
    EXPECT_EQ(first.status, 0);
    // The files were made in the opposite order, so the listing must follow the numbers and not
    // the order of creation.
    EXPECT_EQ(first.out, listing({"vuro003.vrx", "vuro010.vrx"}));
    EXPECT_EQ(get("vuro003.vrx"), crlf({"210 42 3", "body"}));
    EXPECT_EQ(get("vuro010.vrx"), crlf({"210 1 10"}));
    EXPECT_EQ(get("vuro225.vrx"), crlf({"200", "1"}));
    EXPECT_EQ(get("vuro7.vrx"), crlf({"200", "1"}));
    EXPECT_FALSE(exists("temp.vrx"));

    // After the first run both files are VER210. A second upgrade must list them again and change
    // nothing.
    ToolRun second = run();
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(get("vuro003.vrx"), crlf({"210 42 3", "body"}));
}

TEST_F(ConversionTest, DowngradeTakesEachValueFromItsOwnFile) {
    put("vuro001.vrx", crlf({"210 5 1"}));
    // This header has no value. If the 5 read from vuro001.vrx were carried over, the file would
    // turn into "200" and "5".
    put("vuro002.vrx", crlf({"210"}));
    ToolRun result = run({"-r"});
    EXPECT_EQ(result.out, listing({"vuro001.vrx", "vuro002.vrx"}));
    EXPECT_EQ(get("vuro001.vrx"), crlf({"200", "5"}));
    EXPECT_EQ(get("vuro002.vrx"), crlf({"210"}));
}

TEST_F(ConversionTest, AFullSetGoesUpAndBackDownByteForByte) {
    std::vector<std::string> names;
    std::vector<std::string> originals;
    // The originals are in the form the tool itself writes, with plain decimal values and CR LF
    // ends, as otherwise the way back could not restore each byte. Values run from -500000 and
    // turn positive at file 64 (6816). The last line grows by 37 characters a file, from empty to
    // 8,288, and passes 1023 at file 28.
    for (int n = 0; n < 225; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "vuro%03d.vrx", n);
        names.push_back(name);
        originals.push_back(
            crlf({"200", std::to_string(n * 7919 - 500000), std::string("line ") + names.back(),
                  std::string(n * 37, 'a' + n % 26)}));
        put(name, originals.back());
    }
    ToolRun up = run();
    EXPECT_EQ(up.status, 0);
    EXPECT_EQ(up.out, listing(names));
    // This proves the upgrade took place, since a tool that changed nothing in either direction
    // would also return the originals. For file 123 the value is 123 * 7919 - 500000 = 474037.
    EXPECT_EQ(get("vuro123.vrx").substr(0, 18), "210 474037 123\r\nli");
    ToolRun down = run({"-r"});
    EXPECT_EQ(down.status, 0);
    EXPECT_EQ(down.out, listing(names));
    for (int n = 0; n < 225; ++n)
        EXPECT_EQ(get(names[n]), originals[n]) << names[n];
    EXPECT_EQ(list(), names);
}

} // namespace
