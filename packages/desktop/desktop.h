// The desktop layer: application and main loop, state registry, task runtime, windows with
// WebKitGTK views, embedded pages, the IPC bridge, events, the tray icon and the framework
// services.
#pragma once

#include "desktop/app/app.h"                      // IWYU pragma: export
#include "desktop/app/single_instance_service.h"  // IWYU pragma: export
#include "desktop/assets/asset_table.h"           // IWYU pragma: export
#include "desktop/clipboard/clipboard.h"          // IWYU pragma: export
#include "desktop/core/main_loop.h"               // IWYU pragma: export
#include "desktop/core/runtime.h"                 // IWYU pragma: export
#include "desktop/core/state_registry.h"          // IWYU pragma: export
#include "desktop/ipc/ipc.h"                      // IWYU pragma: export
#include "desktop/permissions/permissions.h"      // IWYU pragma: export
#include "desktop/tray/tray.h"                    // IWYU pragma: export
