// run_failures: the run's list of problems, shared by the engine APIs, the
// allocator tracking, the plug-in loader and main.
#include "host/run_failures.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace plugin_host {

namespace {
std::vector<std::string> failures;
} // namespace

void fail(const char *format, ...) {
	char buffer[1024];
	va_list args;
	va_start(args, format);
	vsnprintf(buffer, sizeof buffer, format, args);
	va_end(args);
	failures.push_back(buffer);
	fprintf(stderr, "plugin_host: %s\n", buffer);
}

size_t failure_count() { return failures.size(); }

} // namespace plugin_host
