// The Lua module CriteriaMatcher: the only way game scripts reach the rule
// plug-in. No function raises a Lua error; a bad argument gets no value (or
// a refused rule) and an error line on "Dialogue".
#pragma once

#include "platform/engine/plugin_api.h"

namespace criteria_matcher {

/// Adds the module's functions through the engine's add_module_function, in
/// the module's order (dev builds add debug_rule and set_debug). The
/// functions themselves call the Lua 5.1 library the plug-in links, on the
/// state they are called with.
void register_lua_criteria_matcher(const engine::EngineLuaApi &lua);

} // namespace criteria_matcher
