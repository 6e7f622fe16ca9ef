// The line of one mount in the mount table, read in pieces as a fixed
// buffer reads it: which is the device's, and whether its own options hold
// `locallease`.
#include "mount-info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

const std::string SMB = "41 29 0:52 / /mnt/share rw,relatime shared:20 - cifs //srv/data ";
const std::string EXT4 =
    "29 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw,errors=remount-ro\n";

// The scan of `table` for device 0:52, in pieces of at most `piece_size`
// bytes, each ending at a line end or where the buffer is full, as fgets
// gives them.
MountScan scanned(const std::string& table, std::size_t piece_size) {
    MountScan scan;
    scan.major = 0;
    scan.minor = 52;
    for (std::size_t at = 0; at < table.size();) {
        std::size_t line_end = table.find('\n', at);
        std::size_t end = std::min(line_end == std::string::npos ? table.size() : line_end + 1,
                                   at + piece_size - 1);
        if (scan_mount_piece(scan, table.substr(at, end - at).c_str(), "locallease")) break;
        at = end;
    }
    return scan;
}

struct Case {
    const char* what;
    std::string table;
    bool found, whole, has_option;
};

TEST(MountInfo, TheDevicesLineAndItsOwnOptions) {
    const std::string padding(5000, 'x');
    const Case cases[] = {
        {"an SMB mount after others", EXT4 + SMB + "rw,vers=3.1.1,cache=strict\n", true, true,
         false},
        {"locallease among its options", SMB + "rw,vers=3.1.1,locallease,cache=strict\n", true,
         true, true},
        {"locallease first", SMB + "locallease,rw\n", true, true, true},
        {"locallease last", SMB + "rw,locallease\n", true, true, true},
        {"another option that starts so", SMB + "rw,locallease=1,nolocallease\n", true, true,
         false},
        {"in the mount point, not among the options",
         "41 29 0:52 / /mnt/,locallease, rw - cifs //srv/data rw\n", true, true, false},
        {"another device's line", EXT4, false, false, false},
        {"a device number that only starts the same",
         "41 29 0:521 / /x rw - cifs //s/d locallease\n", false, false, false},
        // A long line of another mount comes in pieces.
        {"a long line of another mount before it",
         "40 29 0:50 / /a rw - cifs //s/" + padding + "\n" + EXT4 + SMB + "rw\n", true, true,
         false},
        {"the device's own line longer than a piece", SMB + "rw," + padding + ",locallease\n", true,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MountScan scan = scanned(c.table, 4096);
        EXPECT_EQ(scan.found, c.found);
        EXPECT_EQ(scan.whole, c.whole);
        EXPECT_EQ(scan.has_option, c.has_option);
    }
}

// The piece of a long line that starts at the buffer's end is never taken
// for a line: here the line of another device holds, 4095 bytes in, what the
// device's line would.
TEST(MountInfo, ALaterPieceOfALongLineIsNoLine) {
    std::string head = "40 29 0:50 / /a rw - cifs //s/d ";
    std::string table = head + std::string(4095 - head.size(), 'y') + SMB + "rw\n";
    MountScan scan = scanned(table, 4096);
    EXPECT_FALSE(scan.found);
}

} // namespace
