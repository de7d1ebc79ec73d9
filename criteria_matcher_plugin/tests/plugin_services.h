// The rule plug-in's process-wide services over the shared test engine, for
// tests and benchmarks that link the store directly: start takes them as
// setup does, stop gives them back, and the test engine then fails the test
// on anything left behind.
#pragma once

#include <string>

#include "criteria_matcher_plugin/plugin_state.h"
#include "tests/support/test_engine.h"

namespace plugin_services {

/// A fresh test engine, the engine services and the item buffers.
inline void start() {
	test_engine::reset();
	criteria_matcher::take_engine_services(test_engine::get_engine_api);
	criteria_matcher::allocate_item_buffers();
	test_engine::clear_logs();
}

/// Releases the services; a block still live fails the test there.
inline void stop() {
	criteria_matcher::release_engine_services();
	test_engine::check_clean();
}

/// Lines of the "Dialogue" system with this level and text.
inline size_t count_lines(const std::string &level, const std::string &text) {
	return test_engine::count_logs(level, "Dialogue", text);
}

} // namespace plugin_services
