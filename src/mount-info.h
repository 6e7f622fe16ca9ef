// Reading the line of one mount in /proc/self/mountinfo, as the system
// writes it ("36 35 98:0 /root /mnt rw,noatime - cifs //srv/share rw,..."):
// which line is a device's, and whether its file system's own options, the
// ones after " - TYPE SOURCE ", hold an option. Pure code.
#pragma once

// The mount table is read in pieces of a fixed size (fgets), so that a line
// longer than the piece comes in several: each piece is handed to
// scan_mount_piece in turn until it says the line is found.
struct MountScan {
    unsigned long major = 0, minor = 0; // the device whose line is looked for
    bool line_start = true;             // the next piece starts a line
    bool found = false;                 // the device's line began in a piece
    bool whole = false;                 // ... and ended in it: its options are all there
    bool has_option = false;            // ... and among them is the option asked about
};

// Takes the next piece of the table, `piece`, a NUL-ended string that
// holds at most one line end, at its end. True once the device's line has
// begun: `scan` then tells of it, and no further piece is needed.
bool scan_mount_piece(MountScan& scan, const char* piece, const char* option);
