// What a file's stamp cannot show: a change made in place within the tick of
// the clock its file system stamps change times with (a second on ext4 with
// small inodes, two on vfat, a few milliseconds where the kernel stamps with
// its coarse clock). A change shows in the stamp as long as the clock that
// stamps it stands anywhere but at the file's own change time: a file that
// may be changed at that very time is read only once the clock has passed
// it, or converted only while the clock stays below it. Pure code.
#pragma once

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
    behind, // further ahead than any wait: the clock is to stay below it
};

// Where the file system's clock, which stamps a change now with `now`,
// stands against a file's change time `changed`. A change time ahead by more
// than a tick or two is not waited for: a clock set back, a disk written by
// a machine whose clock was fast, vfat's local time read as UTC.
ChangeClock change_clock_against(std::int64_t changed, std::int64_t now);
