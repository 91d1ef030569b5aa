// The single-instance service: the first process serves hand-overs; a later one hands its
// arguments to it and ends with code 0 before anything else starts.
#pragma once

#include "desktop/app/app.h"

#include <filesystem>

namespace desktop {

// `folder` empty: the default private folder in $XDG_RUNTIME_DIR.
Service single_instance_service(SecondInstanceHandler handler, std::filesystem::path folder = {});

}  // namespace desktop
