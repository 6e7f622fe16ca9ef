#include "unseen-change.h"

namespace {

constexpr std::uint64_t PRIME_1 = 0x9e3779b185ebca87;
constexpr std::uint64_t PRIME_2 = 0xc2b2ae3d27d4eb4f;
constexpr std::uint64_t PRIME_3 = 0x165667b19e3779f9;
constexpr std::uint64_t PRIME_4 = 0x85ebca77c2b2ae63;
constexpr unsigned WORD_SIZE = sizeof(std::uint64_t);
constexpr unsigned BITS_PER_BYTE = 8;

std::uint64_t rotate_left(std::uint64_t value, unsigned bits) {
    return (value << bits) | (value >> (64 - bits));
}

// The same word for the same eight bytes on every processor, whether they
// came in one read or across two.
std::uint64_t little_endian_word(const char* bytes) {
    std::uint64_t word = 0;
    for (unsigned i = 0; i < WORD_SIZE; ++i)
        word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (BITS_PER_BYTE * i);
    return word;
}

// Odd multipliers and a rotation: for a fixed word each lane's step is a
// bijection of the lane, and for a fixed lane a bijection of the word.
void add_word(ContentHash& hash, std::uint64_t word) {
    hash.lanes[0] = rotate_left(hash.lanes[0] + word * PRIME_2, 31) * PRIME_1;
    hash.lanes[1] = rotate_left(hash.lanes[1] ^ (word * PRIME_4), 27) * PRIME_3;
}

} // namespace

bool may_change_unseen(std::int64_t changed, std::int64_t floor) {
    return changed >= floor;
}

ChangeClock change_clock_against(std::int64_t changed, std::int64_t now) {
    if (now > changed) return ChangeClock::past;
    // `changed` is at least `now`: their distance fits an unsigned number.
    std::uint64_t ahead = static_cast<std::uint64_t>(changed) - static_cast<std::uint64_t>(now);
    return ahead > static_cast<std::uint64_t>(CHANGE_CLOCK_MARGIN) ? ChangeClock::behind
                                                                   : ChangeClock::near;
}

void add_content(ContentHash& hash, const char* data, std::size_t size) {
    hash.length += size;
    // Bytes that finish a word begun by an earlier read.
    while (size > 0 && hash.pending_count > 0) {
        hash.pending |= std::uint64_t{static_cast<unsigned char>(*data++)}
                        << (BITS_PER_BYTE * hash.pending_count);
        --size;
        if (++hash.pending_count == WORD_SIZE) {
            add_word(hash, hash.pending);
            hash.pending = 0;
            hash.pending_count = 0;
        }
    }
    for (; size >= WORD_SIZE; data += WORD_SIZE, size -= WORD_SIZE)
        add_word(hash, little_endian_word(data));
    for (; size > 0; --size)
        hash.pending |= std::uint64_t{static_cast<unsigned char>(*data++)}
                        << (BITS_PER_BYTE * hash.pending_count++);
}
