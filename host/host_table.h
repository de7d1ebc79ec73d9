// host_table: the global table Host that scripts run by plugin_host see. It
// reads back what the engine APIs and the allocator tracking recorded (log
// lines, allocator and profiler counts, module functions, loaded plug-ins),
// so a test script can check what a plug-in did to the engine. Tables of
// further host helpers (Host.<name>) are registered from files of their own
// through register_host_subtable.
#pragma once

#include "platform/engine/plugin_api.h"

namespace plugin_host {

/// Makes the global table Host in L. Call once, before any script runs.
void register_host_table(lua_State *L);

/// Adds Host.<name>: a table of the functions listed (the list ends with
/// {nullptr, nullptr} and is read once). Call after register_host_table. A name
/// Host already has is refused with a failure of the run and gives false.
bool register_host_subtable(lua_State *L, const char *name, const luaL_Reg *functions);

} // namespace plugin_host
