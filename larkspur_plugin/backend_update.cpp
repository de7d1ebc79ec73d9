// larkspur::Backend::update, the scripts' pump: the one operation whose build
// differs between the configurations (the dev one runs it inside a profiler
// scope), so it is compiled once per configuration.
#include <new>

#include "larkspur_plugin/backend.h"

namespace larkspur {

ResultCode Backend::update() {
	larkspur_plugin::ProfilerScope scope(larkspur_plugin::plugin_state().profiler, "larkspur::Backend::update");
	if (!m_hub)
		return RES_OK;
	// The library's containers throw when the engine allocator runs dry; the
	// exception must not reach the Lua function that pumps.
	try {
		return m_hub->update();
	} catch (const std::bad_alloc &) {
		larkspur_plugin::plugin_state().log_error(larkspur_plugin::LOG_SYSTEM_PLUGIN,
		                                          "Out of memory in larkspur::Backend::update");
		return RES_UNKNOWN_ERR;
	}
}

} // namespace larkspur
