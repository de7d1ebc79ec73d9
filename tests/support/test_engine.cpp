// The test engine's state. The Lua API over liblua and the allocator
// tracking are platform/engine's (plugin_host uses them too); what is the
// test engine's own is that each misuse fails the running test, in its own
// words, and that everything is forgotten between tests.
#include "tests/support/test_engine.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <set>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "platform/engine/api_lookup.h"
#include "platform/engine/liblua_api.h"
#include "platform/engine/tracking_allocator.h"

namespace test_engine {

namespace {

// Declared ahead of State because its constructor stores this function's address; the definition
// has to come later, as it reports through fail, which itself needs state().
void report_misuse(const tracking_allocator::MisuseReport &r);

struct State {
	tracking_allocator::Tracker tracker;
	std::vector<LogLine> lines;
	std::vector<std::string> failures;
	std::mutex failures_mutex; // a misuse may be reported on any thread that allocates
	std::vector<std::pair<std::string, std::vector<std::string>>> modules;
	std::set<unsigned> withheld;
	ProfilerStats profiler = {0, 0, 0};
	lua_State *L = nullptr;
	char format_ring[8][4096];
	unsigned format_next = 0;
	State() : tracker(report_misuse) { tracker.poison_new_blocks = true; }
};

// Built on the first call, so code that runs during static initialisation can use it whatever the
// order of the source files.
State &state() {
	static State s;
	return s;
}

void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *format, ...) {
	char buffer[512];
	va_list args;
	va_start(args, format);
	vsnprintf(buffer, sizeof buffer, format, args);
	va_end(args);
	{
		std::lock_guard<std::mutex> lock(state().failures_mutex);
		state().failures.push_back(buffer);
	}
	if (::testing::UnitTest::GetInstance()->current_test_info())
		ADD_FAILURE() << "test engine: " << buffer;
	else
		fprintf(stderr, "test engine: %s\n", buffer);
}

// ---------------------------------------------------------------- allocator API

void report_misuse(const tracking_allocator::MisuseReport &r) {
	using namespace tracking_allocator;
	// Only the name is guarded against null. The leak and never-destroyed cases also read counts
	// from r.through, and the wrong-allocator case reads r.owner, so reports of those kinds must
	// carry them.
	const char *through = r.through ? r.through->name.c_str() : "(no allocator)";
	switch (r.misuse) {
	case MISUSE_DESTROY_NOT_ALIVE:
		fail("destroy_allocator of an allocator that is not alive");
		break;
	case MISUSE_LEAK:
		fail("leak: allocator \"%s\" destroyed with %llu live blocks (%llu bytes)", through,
		     (unsigned long long)r.through->live_blocks, (unsigned long long)r.through->live_bytes);
		break;
	case MISUSE_ALLOCATE_NOT_ALIVE:
		fail("allocate through an allocator that is not alive");
		break;
	case MISUSE_BAD_ALIGNMENT:
		fail("bad alignment %zu asked of allocator \"%s\"", r.alignment, through);
		break;
	case MISUSE_DOUBLE_FREE:
		fail("double free of %p through allocator \"%s\"", r.block, through);
		break;
	case MISUSE_FOREIGN_FREE:
		fail("free of %p, which no allocator handed out", r.block);
		break;
	case MISUSE_WRONG_ALLOCATOR:
		fail("block %p of allocator \"%s\" freed through allocator \"%s\"", r.block, r.owner->name.c_str(), through);
		break;
	case MISUSE_NEVER_DESTROYED:
		fail("allocator \"%s\" never destroyed (%llu live blocks)", through,
		     (unsigned long long)r.through->live_blocks);
		break;
	}
}

// The engine's allocator functions have no tracker parameter, so these four adapters supply the
// shared one.
engine::AllocatorObject *make_allocator(const char *name) {
	return tracking_allocator::make_allocator(state().tracker, name);
}
void destroy_allocator(engine::AllocatorObject *a) { tracking_allocator::destroy_allocator(state().tracker, a); }
void *allocate(engine::AllocatorObject *a, size_t size, size_t alignment) {
	return tracking_allocator::allocate(state().tracker, a, size, alignment);
}
void deallocate(engine::AllocatorObject *a, void *memory) {
	tracking_allocator::deallocate(state().tracker, a, memory);
}

// ---------------------------------------------------------------- Lua API

void add_module_function(const char *module, const char *name, lua_CFunction function) {
	State &s = state();
	std::vector<std::string> *names = nullptr;
	for (auto &m : s.modules)
		if (m.first == module)
			names = &m.second;
	if (!names) {
		s.modules.push_back({module, {}});
		// Taken again after push_back, which may have moved the elements.
		names = &s.modules.back().second;
	}
	names->push_back(name);
	// Without a Lua state only the name is recorded; the function is not installed later when a
	// state is set.
	if (s.L)
		engine_standin::set_module_function(s.L, module, name, function);
}

// Unlike functions, numbers leave no record: with no Lua state set, the call has no effect.
void set_module_number(const char *module, const char *name, double value) {
	if (lua_State *L = state().L)
		engine_standin::set_module_number(L, module, name, value);
}

// ---------------------------------------------------------------- logging, profiler, format

void log_info(const char *system, const char *text) { state().lines.push_back({"info", system, text}); }
void log_warning(const char *system, const char *text) { state().lines.push_back({"warning", system, text}); }
void log_error(const char *system, const char *text) { state().lines.push_back({"error", system, text}); }

void begin_scope(const char *) {
	state().profiler.begun++;
	state().profiler.depth++;
}

void end_scope() {
	ProfilerStats &p = state().profiler;
	// An unmatched end is reported and left uncounted, so depth cannot drop below zero. Begin,
	// begin, end gives begun 2, ended 1, depth 1.
	if (p.depth == 0) {
		fail("profiler end_scope without an open scope");
		return;
	}
	p.depth--;
	p.ended++;
}

// The result lives in a ring of eight buffers, so it stays valid for the next seven calls and the
// eighth overwrites it. Text is cut at 4095 characters.
const char *format_text(const char *format, ...) {
	State &s = state();
	char *buffer = s.format_ring[s.format_next++ % 8];
	va_list args;
	va_start(args, format);
	vsnprintf(buffer, sizeof s.format_ring[0], format, args);
	va_end(args);
	return buffer;
}

engine::EngineLuaApi lua_api = engine_standin::liblua_lua_api(add_module_function, set_module_number);
// These initialisers are positional: the order of the functions must match the order of the
// members in each API struct.
engine::EngineAllocatorApi allocator_api = {make_allocator, destroy_allocator, allocate, deallocate};
engine::EngineLoggingApi logging_api = {log_info, log_warning, log_error};
engine::EngineProfilerApi profiler_api = {begin_scope, end_scope};
engine::EngineFormatApi format_api = {format_text};

} // namespace

void *get_engine_api(unsigned id) {
	static const engine_standin::EngineApis apis = {&lua_api, &allocator_api, &logging_api, &profiler_api, &format_api};
	// The withheld set is read at each lookup, so a change affects later lookups but not a table
	// pointer a plug-in already holds.
	return engine_standin::lookup_engine_api(apis, state().withheld, id);
}

// Replaces the earlier set instead of adding to it: withholding {1, 2} and then {3} leaves only 3,
// and an empty list withholds nothing.
void withhold(const std::vector<unsigned> &api_ids) {
	state().withheld = std::set<unsigned>(api_ids.begin(), api_ids.end());
}

// Only the pointer is kept. Set it to null before closing the Lua state, or later registrations
// would use a closed one.
void set_lua_state(lua_State *L) { state().L = L; }

// The reference points into the live records, so registering another module or calling reset can
// invalidate it. An unknown module yields a shared empty list.
const std::vector<std::string> &module_functions(const std::string &module) {
	static const std::vector<std::string> none;
	for (auto &m : state().modules)
		if (m.first == module)
			return m.second;
	return none;
}

void check_clean() {
	State &s = state();
	tracking_allocator::close_tracker(s.tracker);
	if (s.profiler.depth)
		fail("%llu profiler scopes left open", (unsigned long long)s.profiler.depth);
	// Zeroed so that a second check, such as the one in reset, does not report the same scopes
	// again.
	s.profiler.depth = 0;
}

void reset() {
	check_clean();
	State &s = state();
	tracking_allocator::forget_allocators(s.tracker);
	s.lines.clear();
	s.modules.clear();
	s.withheld.clear();
	s.profiler = ProfilerStats{0, 0, 0};
}

const std::vector<LogLine> &logs() { return state().lines; }

void clear_logs() { state().lines.clear(); }

// All three strings must match exactly; a message that merely contains the text is not counted.
size_t count_logs(const std::string &level, const std::string &system, const std::string &text) {
	size_t n = 0;
	for (const LogLine &l : state().lines)
		n += l.level == level && l.system == system && l.text == text;
	return n;
}

AllocatorStats allocator_stats(const std::string &name) {
	AllocatorStats stats = {0, 0, 0, false};
	tracking_allocator::AllocatorRecord a;
	for (size_t i = 0; tracking_allocator::read_allocator(state().tracker, i, &a); ++i)
		if (a.name == name)
			stats = AllocatorStats{a.live_blocks, a.live_bytes, a.allocations, a.alive};
	return stats;
}

ProfilerStats profiler_stats() { return state().profiler; }

const std::vector<std::string> &failures() { return state().failures; }

void set_allocation_budget(long budget) { tracking_allocator::set_budget(state().tracker, budget); }

} // namespace test_engine
