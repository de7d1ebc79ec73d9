// engine_apis: the engine's side of platform/engine/plugin_api.h, minus the
// allocator. The Lua API is the host's own liblua5.1 (exported from the
// executable) so plug-ins and the script share one interpreter; logging is
// recorded for the Host table and printed unless --quiet.
#include "host/engine_apis.h"

#include <stdarg.h>
#include <stdio.h>

extern "C" {
#include <lualib.h>
}

#include "host/allocator_tracking.h"
#include "host/run_failures.h"
#include "platform/engine/api_lookup.h"
#include "platform/engine/liblua_api.h"

namespace plugin_host {

EngineState engine_state;

namespace {

// ---------------------------------------------------------------- Lua API (1)

void add_module_function(const char *module, const char *name, lua_CFunction function) {
	engine_standin::set_module_function(engine_state.L, module, name, function);
	engine_state.module_functions[module].insert(name);
}

void set_module_number(const char *module, const char *name, double value) {
	engine_standin::set_module_number(engine_state.L, module, name, value);
}

// ---------------------------------------------------------------- logging (6), profiler (24), format (25)

void log_line(const char *level, const char *system, const char *text) {
	engine_state.logs.push_back(LogLine{level, system ? system : "", text ? text : ""});
	if (!engine_state.quiet)
		printf("%s [%s] %s\n", level, system ? system : "", text ? text : "");
}
void log_info(const char *system, const char *text) { log_line("info", system, text); }
void log_warning(const char *system, const char *text) { log_line("warning", system, text); }
void log_error(const char *system, const char *text) { log_line("error", system, text); }

void begin_scope(const char *name) {
	(void)name;
	engine_state.scopes_begun++;
	engine_state.scope_depth++;
}

void end_scope() {
	if (engine_state.scope_depth == 0) {
		fail("profiler end_scope without an open scope");
		return;
	}
	engine_state.scope_depth--;
	engine_state.scopes_ended++;
}

// Results rotate through a few buffers, so one stays valid for the next few
// calls, as the API promises.
char format_ring[8][8192];
unsigned format_next = 0;

const char *format_text(const char *format, ...) {
	char *buffer = format_ring[format_next++ % 8];
	va_list args;
	va_start(args, format);
	vsnprintf(buffer, sizeof format_ring[0], format, args);
	va_end(args);
	return buffer;
}

engine::EngineLuaApi lua_api = engine_standin::liblua_lua_api(add_module_function, set_module_number);
engine::EngineLoggingApi logging_api = {log_info, log_warning, log_error};
engine::EngineProfilerApi profiler_api = {begin_scope, end_scope};
engine::EngineFormatApi format_api = {format_text};

} // namespace

void *get_engine_api(unsigned id) {
	static const engine_standin::EngineApis apis = {&lua_api, &tracking_allocator_api, &logging_api, &profiler_api,
	                                                &format_api};
	return engine_standin::lookup_engine_api(apis, engine_state.withheld, id);
}

} // namespace plugin_host
