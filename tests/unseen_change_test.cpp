// A file changed within a tick of its file system's clock, where that clock
// stands against its change time, and the hash that shows whether a file's
// content is still what was read.
#include "unseen-change.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

ContentHash hash_of(const std::string& bytes) {
    ContentHash hash;
    add_content(hash, bytes.data(), bytes.size());
    return hash;
}

TEST(UnseenChangeTest, AFileIsAtRiskUnlessItsChangeTimeLiesBelowTheFloor) {
    struct Case {
        std::int64_t changed, floor;
        bool at_risk;
    };
    // The comparison is strict and must hold at both ends of the 64-bit range.
    const Case cases[] = {
        {99, 100, false}, // any later change gets a time of 100 or more
        {100, 100, true}, // a later change may get the very same time
        {101, 100, true},
        {-5, 0, false}, // before 1970
        {INT64_MIN, INT64_MIN + 1, false},
        {INT64_MAX, INT64_MAX, true},
        {0, INT64_MAX, false}, // a floor past every stamp: nothing at risk
    };
    for (const Case& c : cases)
        EXPECT_EQ(may_change_unseen(c.changed, c.floor), c.at_risk)
            << c.changed << " against " << c.floor;
}

TEST(UnseenChangeTest, AChangeTimeIsWaitedForOnlyWithinATickOrTwo) {
    // Times here are in nanoseconds.
    constexpr std::int64_t SECOND = 1'000'000'000;
    constexpr std::int64_t NOW = 1'700'000'000 * SECOND;
    struct Case {
        const char* what;
        std::int64_t changed, now;
        ChangeClock clock;
    };
    // A stamp below the clock is past, one from equal up to and including the margin ahead is
    // near, and one beyond that is behind. INT64_MAX against INT64_MIN is there because a plain
    // difference of the two would overflow.
    const Case cases[] = {
        {"changed before the clock's tick", NOW - 1, NOW, ChangeClock::past},
        {"changed in the clock's tick", NOW, NOW, ChangeClock::near},
        {"a 2 s tick ahead", NOW + 2 * SECOND, NOW, ChangeClock::near},
        {"just within the margin", NOW + CHANGE_CLOCK_MARGIN, NOW, ChangeClock::near},
        {"just past the margin", NOW + CHANGE_CLOCK_MARGIN + 1, NOW, ChangeClock::behind},
        {"an hour ahead (vfat east of UTC)", NOW + 3600 * SECOND, NOW, ChangeClock::behind},
        {"the far future", INT64_MAX, NOW, ChangeClock::behind},
        {"ahead of a clock before 1970", INT64_MAX, INT64_MIN, ChangeClock::behind},
        {"a clock before 1970", -SECOND, -2 * SECOND, ChangeClock::near},
    };
    for (const Case& c : cases)
        EXPECT_EQ(change_clock_against(c.changed, c.now), c.clock) << c.what;
}

TEST(UnseenChangeTest, TheHashIsTheSameHoweverTheBytesAreSplitIntoReads) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(23);
    std::string bytes(1000, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    const ContentHash whole = hash_of(bytes);
    // The sizes lie on and around multiples of eight, so that pieces end inside a word, at its end
    // and just after it. Sizes of 0 and 1000 add empty pieces, which must leave the hash as it
    // was.
    for (std::size_t first : {0, 1, 7, 8, 9, 15, 16, 17, 500, 999, 1000})
        for (std::size_t second : {0, 1, 3, 8, 13, 64}) {
            ContentHash split;
            std::size_t rest = bytes.size() - first;
            // Cut to what is left: after 999 bytes, a second piece of 64 becomes 1 and the third
            // is empty.
            std::size_t middle = second < rest ? second : rest;
            add_content(split, bytes.data(), first);
            add_content(split, bytes.data() + first, middle);
            add_content(split, bytes.data() + first + middle, rest - middle);
            EXPECT_EQ(split, whole) << first << " then " << middle;
        }
}

TEST(UnseenChangeTest, AnyChangedByteChangesTheHash) {
    // 67 bytes make eight words of eight and three bytes over.
    std::string bytes(67, 'a'); // whole words and an unfinished one
    const ContentHash original = hash_of(bytes);
    // The flips change the lowest bit, the highest bit and all eight bits of a byte.
    for (std::size_t at = 0; at < bytes.size(); ++at)
        for (unsigned char flip : {0x01, 0x80, 0xff}) {
            // Copied afresh each time, so exactly one byte differs from the original.
            std::string changed = bytes;
            changed[at] = static_cast<char>(changed[at] ^ flip);
            EXPECT_NE(hash_of(changed), original) << "byte " << at << " ^ " << int{flip};
        }
}

TEST(UnseenChangeTest, TheHashTellsApartWhatAByteSumWouldNot) {
    struct Pair {
        const char* what;
        std::string a, b;
    };
    // Swaps keep the byte sum and added NULs do not raise it, so position and length must both
    // count. In the last pair, x and y trade places at the same offset of two words, which changes
    // both words by the same bits: an XOR of the words would cancel that out.
    const Pair pairs[] = {
        {"words swapped", "AAAAAAAABBBBBBBB", "BBBBBBBBAAAAAAAA"},
        {"bytes swapped in a word", "12345678", "21345678"},
        {"bytes swapped across words", "1234567890", "1234567098"},
        {"a trailing NUL", std::string("abc"), std::string("abc\0", 4)},
        {"a NUL word more", std::string(8, '\0'), std::string(16, '\0')},
        {"empty against a NUL", std::string(), std::string(1, '\0')},
        {"the same change in two places", "x-------y-------", "y-------x-------"},
    };
    for (const Pair& pair : pairs)
        EXPECT_NE(hash_of(pair.a), hash_of(pair.b)) << pair.what;
}

} // namespace
