#include "lib/lib.h"

#include "desktop/log/log.h"
#include "platform/known_folders.h"

#include <cstdio>

namespace velmo_app_lib {
namespace {
constexpr const char* kTarget = "velmo_app_lib";
}

int run(cli::CliArgs args) {
  desktop::log::Options options;
  options.console = desktop::log::ConsoleFilter::from_env(kLogFilterVariable);
  auto folder = platform::app_log_dir();
  if (!folder) {
    std::fprintf(stderr, "velmo: cannot resolve the log folder: %s\n", folder.error().c_str());
    return 1;
  }
  options.folder = *folder;
  if (auto started = desktop::log::start(options); !started) {
    std::fprintf(stderr, "velmo: %s\n", started.error().c_str());
    return 1;
  }
  auto& log = desktop::log::get(kTarget);
  log.info("Velmo {} starting (start_hidden={}, no_tray={}, debug={})", VELMO_VERSION,
           args.start_hidden, args.no_tray, args.debug);
  desktop::log::flush();
  return 0;
}

}  // namespace velmo_app_lib
