// A small engine for tests that link the rule store directly: a tracking
// allocator API that fails the test on a leak or a foreign pointer, a
// logging API that keeps every line, and setup/teardown of the plug-in's
// process-wide services over them.
#pragma once

#include <stdlib.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "criteria_matcher_plugin/plugin_state.h"
#include "platform/engine/plugin_api.h"

namespace test_engine {

struct Line {
	std::string level, system, text;
};

struct State {
	std::unordered_map<void *, size_t> blocks;
	size_t allocations = 0;
	size_t bad_frees = 0;
	std::vector<Line> lines;
};

inline State &state() {
	static State s;
	return s;
}

inline engine::AllocatorObject *make_allocator(const char *) {
	static int object;
	return reinterpret_cast<engine::AllocatorObject *>(&object);
}
inline void destroy_allocator(engine::AllocatorObject *) {}
inline void *allocate(engine::AllocatorObject *, size_t size, size_t alignment) {
	void *p = aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
	state().blocks[p] = size;
	++state().allocations;
	return p;
}
inline void deallocate(engine::AllocatorObject *, void *p) {
	if (state().blocks.erase(p) == 0)
		++state().bad_frees;
	free(p);
}

inline void log_info(const char *system, const char *text) { state().lines.push_back({"info", system, text}); }
inline void log_warning(const char *system, const char *text) { state().lines.push_back({"warning", system, text}); }
inline void log_error(const char *system, const char *text) { state().lines.push_back({"error", system, text}); }

inline engine::EngineAllocatorApi allocator_api = {make_allocator, destroy_allocator, allocate, deallocate};
inline engine::EngineLoggingApi logging_api = {log_info, log_warning, log_error};

inline void *get_engine_api(unsigned id) {
	switch (id) {
	case engine::ENGINE_ALLOCATOR_API_ID:
		return &allocator_api;
	case engine::ENGINE_LOGGING_API_ID:
		return &logging_api;
	default:
		return nullptr;
	}
}

/// Takes the services and the item buffers as setup does.
inline void start() {
	criteria_matcher::take_engine_services(get_engine_api);
	criteria_matcher::allocate_item_buffers();
	state().lines.clear();
}

/// Gives everything back; the caller then checks blocks is empty.
inline void stop() { criteria_matcher::release_engine_services(); }

inline size_t count_lines(const std::string &level, const std::string &text) {
	size_t n = 0;
	for (const Line &l : state().lines)
		n += l.level == level && l.system == "Dialogue" && l.text == text;
	return n;
}

} // namespace test_engine
