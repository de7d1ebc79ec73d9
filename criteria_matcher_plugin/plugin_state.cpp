// The plug-in's process-wide state: engine services taken at setup and
// given back at shutdown, the query item buffers, the "Dialogue" log lines,
// the shared random generator and the record of live stores.
#include "criteria_matcher_plugin/plugin_state.h"

#include <stdarg.h>
#include <stdio.h>

namespace criteria_matcher {

// Keeps the state that outlives a single call and ties it to one engine allocator.
// take_engine_services has to run before allocate_item_buffers, which draws on the allocator made
// there, and release_engine_services undoes both. Without an allocator the buffers stay null and
// live_stores_add returns false, while the random generator works regardless, needing no engine
// service.
const char *const LOG_SYSTEM = "Dialogue";

namespace {

using plugin_foundation::api_registry;

PluginState state;
uint32_t random_generator_state;
plugin_foundation::ApiAllocator live_allocator;
plugin_foundation::Array<CriteriaStore *> live_stores(live_allocator);

// Capacity times the 24 bytes of a QueryItem: 64 * 24 = 1536 for strings and numbers, 128 * 24 =
// 3072 for memories. Change these together with the MAX_*_ITEMS limits.
const uint32_t STRING_BUFFER_BYTES = 1536;
const uint32_t NUMBER_BUFFER_BYTES = 1536;
const uint32_t MEMORY_BUFFER_BYTES = 3072;
const uint32_t BUFFER_ALIGNMENT = 32;

void free_buffer(QueryItem *&buffer) {
	if (buffer && api_registry().allocator)
		api_registry().allocator->deallocate(state.allocator, buffer);
	buffer = nullptr;
}

QueryItem *allocate_buffer(uint32_t bytes) {
	if (!api_registry().allocator || !state.allocator)
		return nullptr;
	return static_cast<QueryItem *>(api_registry().allocator->allocate(state.allocator, bytes, BUFFER_ALIGNMENT));
}

} // namespace

PluginState &plugin_state() { return state; }

void take_engine_services(engine::GetEngineApiFunction get_engine_api) {
	plugin_foundation::load_api_registry(get_engine_api);
	engine::EngineAllocatorApi *allocator_api = api_registry().allocator;
	state.allocator = allocator_api ? allocator_api->make_allocator("criteria_matcher_plugin") : nullptr;
	if (allocator_api && state.allocator)
		live_allocator = plugin_foundation::ApiAllocator(allocator_api, state.allocator);
}

void allocate_item_buffers() {
	state.string_items = allocate_buffer(STRING_BUFFER_BYTES);
	state.number_items = allocate_buffer(NUMBER_BUFFER_BYTES);
	state.memory_items = allocate_buffer(MEMORY_BUFFER_BYTES);
}

void release_engine_services() {
	// Everything taken from the allocator goes back before it is destroyed, and the registry is
	// cleared last because each step above reaches the allocator API through it.
	free_buffer(state.string_items);
	free_buffer(state.number_items);
	free_buffer(state.memory_items);
	if (live_stores.data)
		plugin_foundation::array::free(live_stores);
	live_allocator = plugin_foundation::ApiAllocator();
	if (api_registry().allocator && state.allocator)
		api_registry().allocator->destroy_allocator(state.allocator);
	state.allocator = nullptr;
	state.current_store = nullptr;
	plugin_foundation::clear_api_registry();
}

void log_line(plugin_foundation::LogLevel level, const char *format, ...) {
	char buffer[256];
	va_list args;
	va_start(args, format);
	plugin_foundation::vlogf(level, LOG_SYSTEM, buffer, sizeof buffer, format, args);
	va_end(args);
}

uint32_t random_draw() {
	// Unsigned arithmetic wraps modulo 2^32; from state 0 the first draw is 1013904223.
	random_generator_state = random_generator_state * 1664525u + 1013904223u;
	return random_generator_state;
}

uint32_t random_state() { return random_generator_state; }

void set_random_state(uint32_t s) { random_generator_state = s; }

bool live_stores_add(CriteriaStore *store) {
	if (!live_allocator.handle())
		return false;
	return plugin_foundation::array::push_back(live_stores, store);
}

void live_stores_remove(CriteriaStore *store) {
	for (uint32_t i = 0; i < live_stores.size; ++i) {
		if (live_stores[i] == store) {
			// Fills the gap with the last entry, so removal does not keep the record's order; a
			// store not found changes nothing.
			live_stores[i] = live_stores[live_stores.size - 1];
			plugin_foundation::array::pop_back(live_stores);
			return;
		}
	}
}

bool live_stores_contains(const void *pointer) {
	if (!pointer)
		return false;
	// Compares addresses without reading through the pointer, so a destroyed store's address can
	// be tested.
	for (uint32_t i = 0; i < live_stores.size; ++i)
		if (live_stores[i] == pointer)
			return true;
	return false;
}

} // namespace criteria_matcher
