#pragma once
// Wall-clock services.

#include <cstdint>
#include <ctime>

namespace kobu::platform {

// The system clock in 100-nanosecond ticks since 1970-01-01 00:00:00 UTC.
std::int64_t systemTimeTicks();

// Converts seconds since 1970 to UTC calendar time. False when the value cannot be
// represented as a calendar time.
bool utcCalendarTime(std::int64_t secondsSince1970, std::tm& calendar);

}  // namespace kobu::platform
