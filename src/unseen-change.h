// What a file's stamp cannot show: a change made in place within the tick of
// the clock its file system stamps change times with (a second on ext4 with
// small inodes, two on vfat, a few milliseconds where the kernel stamps with
// its coarse clock). Such a file's content is compared instead. Pure code.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether a file whose last change was stamped `changed` may be written in
// place from now on without its stamp showing it: `floor` lies below every
// change time its file system can give from now on, in the same units.
bool may_change_unseen(std::int64_t changed, std::int64_t floor);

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
