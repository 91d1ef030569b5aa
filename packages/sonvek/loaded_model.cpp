/*
 * Logs unload text as a format argument, so its braces stay literal.
 */
#include "sonvek/loaded_model.h"

#include "desktop/log/log.h"

namespace sonvek {

void log_unload(std::string_view target, std::string_view message) {
  desktop::log::get(target).debug("{}", message);
}

}  // namespace sonvek
