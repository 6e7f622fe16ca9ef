#include "unseen-change.h"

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
