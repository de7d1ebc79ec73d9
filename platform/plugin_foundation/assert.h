// The engine SDK's assertion facility. A failed check is reported on the
// system "[Plugin]" through the format and logging APIs that the plug-in
// published; it never stops execution.
#pragma once

#include "platform/engine/plugin_api.h"

namespace plugin_foundation {

/// Publishes the APIs the reports go through (either may be null, which
/// silences the reports). Nothing clears them.
void set_assert_apis(engine::EngineFormatApi *format, engine::EngineLoggingApi *logging);

/// Reports one failed check; does nothing without both published APIs.
void report_assert_failure(const char *expression, const char *file, int line, const char *message);

/// The report names this header's position, not the caller's, as the engine
/// SDK's own checks do.
inline void check(bool condition, const char *expression, const char *message) {
	if (!condition)
		report_assert_failure(expression, __FILE__, __LINE__, message);
}

} // namespace plugin_foundation

/// Evaluates condition once; reports it when false and goes on.
#define PF_ASSERT(condition, message) ::plugin_foundation::check(static_cast<bool>(condition), #condition, message)
