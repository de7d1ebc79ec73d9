// engine_apis: the engine services plugin_host hands plug-ins through
// get_engine_api: Lua (1), allocator (4, see allocator_tracking.h), logging
// (6), profiler (24) and formatting (25). The state they keep (log lines,
// profiler counts, registered module functions) is what the Host table shows
// scripts and what main checks at the end of the run.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/engine/plugin_api.h"

namespace plugin_host {

struct LogLine {
	std::string level, system, text;
};

struct EngineState {
	/// The one Lua state; main sets it before any plug-in loads.
	lua_State *L = nullptr;
	/// Keeps log lines off stdout; they are still recorded.
	bool quiet = false;
	/// API ids get_engine_api answers null for.
	std::set<unsigned> withheld;
	std::vector<LogLine> logs;
	uint64_t scopes_begun = 0, scopes_ended = 0, scope_depth = 0;
	/// Function names each module got through add_module_function.
	std::map<std::string, std::set<std::string>> module_functions;
};

/// The run's one engine.
extern EngineState engine_state;

/// get_engine_api as plug-ins see it: the API with that id, or null for an
/// unknown or withheld id. The tables live for the whole run.
void *get_engine_api(unsigned id);

} // namespace plugin_host
