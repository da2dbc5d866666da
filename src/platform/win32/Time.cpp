#include "platform/Time.h"

#include <windows.h>

#include <ctime>

namespace kobu::platform {

std::int64_t systemTimeTicks() {
    // FILETIME counts 100-ns ticks since 1601-01-01; this many lie between then and 1970.
    constexpr std::int64_t ticksFrom1601To1970 = 116444736000000000LL;
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    ULARGE_INTEGER ticks{};
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    return static_cast<std::int64_t>(ticks.QuadPart) - ticksFrom1601To1970;
}

bool utcCalendarTime(std::int64_t secondsSince1970, std::tm& calendar) {
    // _gmtime64_s refuses values before 1970 and after the year 3000 with EINVAL on
    // Windows; not every runtime that stands in for it does, so the bound is kept here too.
    constexpr std::int64_t lastSecondOfYear3000 = 32535215999;
    if (secondsSince1970 < 0 || secondsSince1970 > lastSecondOfYear3000) {
        return false;
    }
    const __time64_t seconds = secondsSince1970;
    return ::_gmtime64_s(&calendar, &seconds) == 0;
}

}  // namespace kobu::platform
