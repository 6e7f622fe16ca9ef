// What a file's stamp cannot show: a change made in place within the tick of
// the clock its file system stamps change times with (a second on ext4 with
// small inodes, two on vfat, a few milliseconds where the kernel stamps with
// its coarse clock). A change shows in the stamp as long as the clock that
// stamps it stands anywhere but at the file's own change time: a file that
// may be changed at that very time is read only once the clock has passed
// it. Where that cannot be shown (a change time far ahead, the clock of
// another file system), or no stamp can be trusted to show a write in place
// (an SMB share), what is read of a file is hashed and compared before its
// replacement instead. Pure code.
#pragma once

#include <cstddef>
#include <cstdint>

// The coarsest tick a local file system stamps change times with (two
// seconds on vfat, one on ext4 with small inodes), and the tick of the
// kernel's coarse clock by which stamps lag the system clock, with room to
// spare, in nanoseconds.
inline constexpr std::int64_t CHANGE_CLOCK_MARGIN = 3'000'000'000;

// Whether a file whose last change was stamped `changed` may be written in
// place from now on without its stamp showing it: `floor` lies below every
// change time its file system can give from now on, in the same units.
bool may_change_unseen(std::int64_t changed, std::int64_t floor);

enum class ChangeClock {
    past,   // a change from now on gets a later time than `changed`
    near,   // the clock will pass `changed` within a tick or two: worth a wait
    behind, // further ahead than any wait: the content is compared instead
};

// Where the file system's clock, which stamps a change now with `now`,
// stands against a file's change time `changed`. A change time ahead by more
// than a tick or two is not waited for: a clock set back, a disk written by
// a machine whose clock was fast, vfat's local time read as UTC.
ChangeClock change_clock_against(std::int64_t changed, std::int64_t now);

// A running hash of the bytes read from a file, which comes out the same for
// the same bytes however they are split into reads. Two 64-bit lanes, each
// a bijection of its state for every word and of every word for its state:
// a change to one word always changes the hash, and any other change leaves
// it the same by chance alone (about one in 2^128).
struct ContentHash {
    std::uint64_t lanes[2] = {0x9e3779b97f4a7c15, 0xc2b2ae3d27d4eb4f};
    std::uint64_t pending = 0; // the bytes of an unfinished word
    unsigned pending_count = 0;
    std::uint64_t length = 0; // every byte added

    bool operator==(const ContentHash&) const = default;
};

void add_content(ContentHash& hash, const char* data, std::size_t size);
