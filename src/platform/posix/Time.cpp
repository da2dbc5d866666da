/*
 * Reads the system clock as 100 ns ticks and turns seconds since 1970 into a UTC calendar date.
 */
#include "platform/Time.h"

#include <chrono>
#include <ctime>

namespace kobu::platform {

std::int64_t systemTimeTicks() {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    // One second is 10,000,000 ticks; the cast drops any finer resolution the clock has.
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool utcCalendarTime(std::int64_t secondsSince1970, std::tm& calendar) {
    // The calendar conversion this stands in for accepts years 1970 to 3000 only.
    constexpr std::int64_t lastSecondOfYear3000 = 32535215999;
    if (secondsSince1970 < 0 || secondsSince1970 > lastSecondOfYear3000) {
        return false;
    }
    const std::time_t seconds = static_cast<std::time_t>(secondsSince1970);
    // gmtime_r fills the caller's tm rather than shared static storage.
    return ::gmtime_r(&seconds, &calendar) != nullptr;
}

}  // namespace kobu::platform
