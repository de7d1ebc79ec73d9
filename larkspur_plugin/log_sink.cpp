// LogSink: the client library's printf-style lines into the engine log on
// the system "Larkspur". One buffer for all levels: the library logs only
// from calls on the Lua thread.
#include <stdarg.h>
#include <stdio.h>

#include "larkspur_plugin/backend.h"

namespace larkspur {

namespace {

using LogLine = void (larkspur_plugin::PluginState::*)(const char *system, const char *text) const;

void send(char (&buffer)[8192], LogLine log, const char *format, va_list args) {
	if (vsnprintf(buffer, sizeof buffer, format, args) < 0)
		buffer[0] = '\0';
	(larkspur_plugin::plugin_state().*log)(larkspur_plugin::LOG_SYSTEM_LIBRARY, buffer);
}

} // namespace

void LogSink::error(const char *format, ...) {
	va_list args;
	va_start(args, format);
	send(buffer, &larkspur_plugin::PluginState::log_error, format, args);
	va_end(args);
}

void LogSink::warning(const char *format, ...) {
	va_list args;
	va_start(args, format);
	send(buffer, &larkspur_plugin::PluginState::log_warning, format, args);
	va_end(args);
}

void LogSink::info(const char *format, ...) {
	va_list args;
	va_start(args, format);
	send(buffer, &larkspur_plugin::PluginState::log_info, format, args);
	va_end(args);
}

} // namespace larkspur
