// Durations written as a decimal number directly followed by s, ms, µs or ns.
#pragma once

#include <chrono>
#include <string>

namespace velmo_app_lib::managers::translation {

// The largest unit whose value is at least 1, the fraction down to the nanosecond without
// trailing zeros: 12.5s, 850.25ms, 3s.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace velmo_app_lib::managers::translation
