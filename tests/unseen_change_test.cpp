// A file changed within a tick of its file system's clock, and where that
// clock stands against its change time.
#include "unseen-change.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(UnseenChangeTest, AFileIsAtRiskUnlessItsChangeTimeLiesBelowTheFloor) {
    struct Case {
        std::int64_t changed, floor;
        bool at_risk;
    };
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
    constexpr std::int64_t SECOND = 1'000'000'000;
    constexpr std::int64_t NOW = 1'700'000'000 * SECOND;
    struct Case {
        const char* what;
        std::int64_t changed, now;
        ChangeClock clock;
    };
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

} // namespace
