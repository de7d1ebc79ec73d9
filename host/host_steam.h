// host_steam: the table Host.steam through which scripts run by plugin_host
// drive the Steam stand-in (platform/steam/) that the backend plug-in links:
// the engine's per-frame callback dispatch and the controls of what Steam
// answers.
#pragma once

#include "platform/engine/plugin_api.h"

namespace plugin_host {

/// Adds Host.steam to L; call after register_host_table.
void register_host_steam(lua_State *L);

} // namespace plugin_host
