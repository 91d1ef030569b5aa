/*
 * Turns a nanosecond count into short text by walking a unit table from the largest down and
 * trimming the fraction with integer arithmetic, so no rounding occurs.
 */
#include "managers/translation/duration_format.h"

#include <fmt/format.h>

namespace velmo_app_lib::managers::translation {

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative duration is shown as zero.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "\u00b5s"}, {1, 0, "ns"}};
  for (const auto& u : kUnits) {
    // Size 1 is exempt, so zero still prints as "0ns".
    if (ns < u.size && u.size != 1) continue;
    const std::uint64_t whole = ns / u.size;
    // Padding keeps leading zeros: 1050000 ns leaves 50000, written "050000", trimmed to "05",
    // giving "1.05ms".
    std::string frac = u.digits > 0 ? fmt::format("{:0{}}", ns % u.size, u.digits) : "";
    while (!frac.empty() && frac.back() == '0')
      frac.pop_back();
    return frac.empty() ? fmt::format("{}{}", whole, u.name)
                        : fmt::format("{}.{}{}", whole, frac, u.name);
  }
  return "0ns";
}

}  // namespace velmo_app_lib::managers::translation
