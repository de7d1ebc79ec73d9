// LogSink: the client library's printf-style lines into the engine log on
// the system "Larkspur". One buffer for all levels: the library logs only
// from calls on the Lua thread.
#include <stdarg.h>
#include <stdio.h>

#include "larkspur_plugin/backend.h"

namespace larkspur {

namespace {

void format_into(char (&buffer)[8192], const char *format, va_list args) {
	if (vsnprintf(buffer, sizeof buffer, format, args) < 0)
		buffer[0] = '\0';
}

} // namespace

void LogSink::error(const char *format, ...) {
	va_list args;
	va_start(args, format);
	format_into(buffer, format, args);
	va_end(args);
	larkspur_plugin::plugin_state().log_error(larkspur_plugin::LOG_SYSTEM_LIBRARY, buffer);
}

void LogSink::warning(const char *format, ...) {
	va_list args;
	va_start(args, format);
	format_into(buffer, format, args);
	va_end(args);
	larkspur_plugin::plugin_state().log_warning(larkspur_plugin::LOG_SYSTEM_LIBRARY, buffer);
}

void LogSink::info(const char *format, ...) {
	va_list args;
	va_start(args, format);
	format_into(buffer, format, args);
	va_end(args);
	larkspur_plugin::plugin_state().log_info(larkspur_plugin::LOG_SYSTEM_LIBRARY, buffer);
}

} // namespace larkspur
