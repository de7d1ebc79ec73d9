// run_failures: how every part of plugin_host fails the run. Each problem is
// printed at once as a "plugin_host: " line and counted; main turns a non-zero
// count into a failed exit once the plug-ins are gone.
#pragma once

#include <stddef.h>

namespace plugin_host {

/// Records one problem of the run and prints it to stderr; the text is copied
/// (and cut at 1023 bytes).
void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

/// The number of problems recorded so far.
size_t failure_count();

} // namespace plugin_host
