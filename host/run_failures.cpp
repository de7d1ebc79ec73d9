// run_failures: the run's list of problems, shared by the engine APIs, the
// allocator tracking, the plug-in loader and main.
#include "host/run_failures.h"

#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

namespace plugin_host {

namespace {
std::mutex failures_mutex; // an allocator misuse is reported on the thread that made it
std::vector<std::string> failures;
} // namespace

void fail(const char *format, ...) {
	char buffer[1024];
	va_list args;
	va_start(args, format);
	vsnprintf(buffer, sizeof buffer, format, args);
	va_end(args);
	std::lock_guard<std::mutex> lock(failures_mutex);
	failures.push_back(buffer);
	fprintf(stderr, "plugin_host: %s\n", buffer);
}

size_t failure_count() {
	std::lock_guard<std::mutex> lock(failures_mutex);
	return failures.size();
}

} // namespace plugin_host
