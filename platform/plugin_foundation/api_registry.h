// The engine SDK's record of engine APIs, loaded once at setup from the
// engine's lookup, and the logging routine built on it. One record per
// plug-in binary; nothing guards it against two threads.
#pragma once

#include <stdarg.h>

#include "platform/engine/plugin_api.h"

namespace plugin_foundation {

struct EngineApiRegistry {
	engine::EngineLuaApi *lua;
	engine::EngineAllocatorApi *allocator;
	engine::EngineLoggingApi *logging;
	engine::EngineProfilerApi *profiler;
	engine::EngineFormatApi *format;
};

/// Fetches the APIs this SDK knows through get_engine_api. Missing APIs are
/// recorded as null; nothing is reported.
void load_api_registry(engine::GetEngineApiFunction get_engine_api);
/// Sets every entry back to null.
void clear_api_registry();
/// The record; every entry is null before load_api_registry.
const EngineApiRegistry &api_registry();

enum LogLevel { LOG_INFO, LOG_WARNING, LOG_ERROR };

/// Sends a finished text through the registry's logging API; does nothing
/// when that API is missing.
void log(LogLevel level, const char *system, const char *text);

/// Formats printf-style into a buffer of buffer_size bytes (longer lines are
/// cut) and sends it as log does.
template <unsigned buffer_size> void logf(LogLevel level, const char *system, const char *format, ...)
	__attribute__((format(printf, 3, 4)));

void vlogf(LogLevel level, const char *system, char *buffer, unsigned buffer_size, const char *format,
		   va_list args);

template <unsigned buffer_size> void logf(LogLevel level, const char *system, const char *format, ...) {
	char buffer[buffer_size];
	va_list args;
	va_start(args, format);
	vlogf(level, system, buffer, buffer_size, format, args);
	va_end(args);
}

} // namespace plugin_foundation
