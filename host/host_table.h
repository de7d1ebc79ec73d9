// host_table: the global table Host that scripts run by plugin_host see. It
// reads back what the engine APIs and the allocator tracking recorded (log
// lines, allocator and profiler counts, module functions, loaded plug-ins),
// so a test script can check what a plug-in did to the engine.
#pragma once

#include "platform/engine/plugin_api.h"

namespace plugin_host {

/// Makes the global table Host in L. Call once, before any script runs.
void register_host_table(lua_State *L);

} // namespace plugin_host
